#!/usr/bin/env bash
# The source distribution: `python -m build --sdist`, installed with pip into a fresh virtual
# environment (which compiles it there against the system's libzstd), then checked from
# outside the source tree and tested with the package's own suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$PYTHON" -m pip install -q build  # (a plain "import build" would find the build/ folder)
rm -rf build/sdist
"$PYTHON" -m build --sdist --no-isolation --outdir build/sdist >/dev/null
sdist=$(ls build/sdist/kelp_v2_cpp-*.tar.gz)
echo "== $(basename "$sdist"): $(tar -tzf "$sdist" | wc -l) files; installing into a fresh environment"
venv=$PWD/build/sdist-venv
rm -rf "$venv"
"$PYTHON" -m venv "$venv"
"$venv/bin/python" -m pip install -q "$sdist[test,dask,zarr]"
outside=$(mktemp -d)
(cd "$outside" && "$venv/bin/python" - <<'PY'
import sysconfig
import numpy as np
import kelp_v2, kelp_v2._ext, kelp_v2_cpp
site = sysconfig.get_paths()["platlib"]
for module in (kelp_v2, kelp_v2_cpp, kelp_v2._ext):
    assert module.__file__.startswith(site), module.__file__
image = (np.arange(48 * 40 * 3) % 251).astype(np.uint8).reshape(48, 40, 3)
assert np.array_equal(kelp_v2.decode(kelp_v2.encode(image)), image)
print("   installed from the sdist:", kelp_v2_cpp.runtime_info()["architecture"], kelp_v2.__file__)
PY
)
rmdir "$outside"
PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python \
  | tee "$venv/pytest.log"
