#!/usr/bin/env bash
# Builds the module and tours the kelp2 command-line tool: encode a generated photo-like
# image, inspect the container, decode it whole and in part, compare, then a lossy encode and
# a check of the files.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

scripts_dir=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
if [ -x "$scripts_dir/kelp2" ]; then kelp2=("$scripts_dir/kelp2"); else kelp2=("$PYTHON" -m kelp_v2); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The generated images of the Python demo, written as PPM (8-bit RGB) and PGM (16-bit grey).
"$PYTHON" - "$work" <<'PY'
import pathlib, sys
sys.path.insert(0, "scripts")
from demo import photo_like

work = pathlib.Path(sys.argv[1])
rgb8, grey16 = photo_like(1024, 768)
(work / "photo.ppm").write_bytes(b"P6\n1024 768\n255\n" + rgb8.tobytes())
(work / "depth.pgm").write_bytes(b"P5\n1024 768\n65535\n" + grey16.astype(">u2").tobytes())
PY

cd "$work"
step() {
  echo
  echo "\$ kelp2 $*"
  "${kelp2[@]}" "$@"
}
step encode photo.ppm photo.kel2
step info photo.kel2
step decode photo.kel2 back.ppm
step compare photo.ppm back.ppm
step decode photo.kel2 corner.ppm --roi 0,0,256,128
step encode photo.ppm lossy.kel2 --lossy --quality 6
step compare photo.ppm lossy.kel2 || echo "(exit status $?: the images differ, as cmp says)"
step verify photo.kel2 lossy.kel2
step encode depth.pgm depth.kel2 --preset Fast
step info depth.kel2
if "$PYTHON" -c 'import PIL' 2>/dev/null; then
  step decode lossy.kel2 lossy.png
fi
