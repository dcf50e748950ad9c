#!/usr/bin/env bash
# Cross builds for aarch64 and s390x (big-endian) with Debian's cross compilers; everything
# runs under qemu-user, called explicitly (no binfmt_misc needed). Stages, each skippable:
#   bash scripts/cross.sh [native] [golden] [python]      (default: all of them)
# Built artifacts are cached under build/cross/ so that reruns only rebuild what changed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
PYTHON=${PYTHON:-python3}
root_dir=$PWD
cross=$root_dir/build/cross
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(native golden python)
arches=(${KELP_CROSS_ARCHES:-aarch64 s390x})
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

apt_wait() { while fuser /var/lib/dpkg/lock /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock \
                   >/dev/null 2>&1; do sleep 5; done; }
apt_updated=
apt_update() { if [ -z "$apt_updated" ]; then apt_wait; apt-get update -qq; apt_updated=1; fi; }
foreign_arch() {  # foreign_arch ARCH: lets apt see the Debian architecture ARCH
  if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
    dpkg --add-architecture "$1"; apt_updated=
  fi
}

# ---- toolchains, emulator and the target's libraries -----------------------------------
need=()
for deb in g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest libzstd-dev:arm64 \
           cmake ninja-build pkg-config; do
  dpkg -s "$deb" >/dev/null 2>&1 || need+=("$deb")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]} with apt-get"
  foreign_arch arm64
  apt_update
  apt_wait
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# s390x: Debian 12's libzstd-dev:s390x cannot be installed beside the host's libzstd-dev, so
# its packages are unpacked into a private root instead.
s390x_root=$cross/s390x/root
if [ ! -f "$s390x_root/usr/include/zstd.h" ]; then
  echo "== unpacking libzstd for s390x into $s390x_root"
  foreign_arch s390x
  apt_update
  rm -rf "$cross/s390x/debs" && mkdir -p "$cross/s390x/debs" "$s390x_root"
  (cd "$cross/s390x/debs" && apt-get download -qq libzstd-dev:s390x libzstd1:s390x)
  for deb in "$cross/s390x/debs"/*.deb; do dpkg-deb -x "$deb" "$s390x_root"; done
fi

toolchain() { echo "$root_dir/cmake/toolchains/$1-linux-gnu.cmake"; }
target_root_option() { [ "$1" != s390x ] || echo "-DKELP_TARGET_ROOT=$s390x_root"; }

# GoogleTest for the target, from Debian's sources in /usr/src/googletest.
gtest_for() {  # gtest_for ARCH: installs into build/cross/ARCH/gtest
  local arch=$1 prefix=$cross/$1/gtest
  [ -f "$prefix/.done" ] && return 0
  echo "== GoogleTest for $arch"
  cmake -S /usr/src/googletest -B "$cross/$arch/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$arch")" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$cross/$arch/gtest-build" -j "$jobs" --target install >/dev/null
  touch "$prefix/.done"
}

# ---- the native suite on each target ---------------------------------------------------
configure_native() {  # configure_native ARCH
  gtest_for "$1"
  cmake -S . -B "$cross/$1/native" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$1")" \
    $(target_root_option "$1") -DCMAKE_PREFIX_PATH="$cross/$1/gtest" \
    -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_TESTS=ON >/dev/null
}

native_suite() {  # native_suite ARCH
  local arch=$1 dir=$cross/$1/native
  echo "== native tests on $arch under qemu"
  configure_native "$arch"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

# ---- the same containers and samples on every processor --------------------------------
# A corpus written once by the host's Python (scikit-image photos and synthetic images) is
# encoded and decoded by kelp_golden_corpus built for x86-64 (run with its AVX2 and carry-less
# multiplication kernels where the processor has them, with KELP_PORTABLE forcing the portable
# kernels, and under qemu-x86_64 with a processor model that has neither), aarch64 and s390x.
golden() {
  echo "== golden corpus: x86-64 (vector and portable kernels), ${arches[*]}"
  "$PYTHON" -c "import skimage" 2>/dev/null || "$PYTHON" -m pip install -q "scikit-image>=0.22"
  local corpus=$cross/corpus out=$cross/golden
  rm -rf "$corpus" "$out" && mkdir -p "$out"
  "$PYTHON" tests/golden/make_corpus.py "$corpus"
  cmake -S . -B build/native -G Ninja -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_TESTS=ON >/dev/null
  cmake --build build/native -j "$jobs" --target kelp_golden_corpus >/dev/null
  # KELP_PORTABLE=1 selects the portable kernels on a processor that has vector ones.
  local runs=("x86_64:build/native/kelp_golden_corpus"
              "x86_64-KELP_PORTABLE:env KELP_PORTABLE=1 build/native/kelp_golden_corpus"
              "x86_64-qemu64:qemu-x86_64 -cpu qemu64 build/native/kelp_golden_corpus")
  local arch
  for arch in "${arches[@]}"; do
    configure_native "$arch"
    cmake --build "$cross/$arch/native" -j "$jobs" --target kelp_golden_corpus >/dev/null
    runs+=("$arch:qemu-$arch -L /usr/$arch-linux-gnu -E LD_LIBRARY_PATH=/usr/$arch-linux-gnu/lib $cross/$arch/native/kelp_golden_corpus")
  done
  local run name failed=0
  for run in "${runs[@]}"; do
    name=${run%%:*}
    local start=$SECONDS
    # shellcheck disable=SC2086  # the command line is split on purpose
    ${run#*:} "$corpus" > "$out/$name.txt" || failed=1
    echo "   $name: $(wc -l < "$out/$name.txt") cases in $((SECONDS - start)) s"
  done
  for run in "${runs[@]:1}"; do
    name=${run%%:*}
    if ! cmp -s "$out/x86_64.txt" "$out/$name.txt"; then
      echo "== $name differs from x86-64 in:" >&2
      diff "$out/x86_64.txt" "$out/$name.txt" | grep '^>' | cut -f1 | head -20 >&2
      failed=1
    fi
  done
  [ "$failed" = 0 ] || { echo "== golden corpus check FAILED" >&2; return 1; }
  echo "== golden corpus: identical containers and samples on every platform"
}

# ---- the Python package on an emulated aarch64 CPython ---------------------------------
# Debian's arm64 CPython 3.11 and the libraries it needs, unpacked into a root folder; arm64
# wheels of the test dependencies from PyPI; the extension modules cross-built against that
# CPython's headers. bin/python3.11 starts the interpreter under qemu, and the interpreter
# reports that script as sys.executable, so tests that start a child interpreter start it
# under qemu too.
py_root=$cross/aarch64/python-root
python_root() {
  [ -f "$py_root/.done" ] && return 0
  echo "== Debian arm64 CPython 3.11 into $py_root"
  foreign_arch arm64
  apt_update
  local wanted
  wanted=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
             --no-breaks --no-replaces --no-enhances \
             python3.11:arm64 libpython3.11-dev:arm64 libstdc++6:arm64 libzstd1:arm64 \
           | grep -E '^[a-z0-9].*:arm64$' \
           | grep -Ev '^(dpkg|tar|install-info|libc-dev-bin|rpcsvc-proto|perl.*):' | sort -u)
  rm -rf "$cross/aarch64/python-debs" "$py_root"
  mkdir -p "$cross/aarch64/python-debs" "$py_root"
  # shellcheck disable=SC2086
  (cd "$cross/aarch64/python-debs" && apt-get download -qq $wanted)
  local deb
  for deb in "$cross/aarch64/python-debs"/*.deb; do dpkg-deb -x "$deb" "$py_root"; done
  touch "$py_root/.done"
}

py_site=$cross/aarch64/python-site
python_wheels() {
  local stamp=$py_site/.requirements
  local wanted
  wanted=$("$PYTHON" - <<'PY'
import tomllib
extras = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]
print("\n".join(sorted({r for e in ("test", "dask", "zarr") for r in extras[e]})))
PY
)
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && return 0
  echo "== arm64 wheels of the test dependencies into $py_site"
  rm -rf "$py_site"
  mapfile -t requirements <<< "$wanted"
  # pip takes a wheel only for a platform named here: every manylinux level up to Debian 12's
  # C library (2.36).
  local platforms=(--platform manylinux2014_aarch64) level
  for level in 17 24 26 27 28 29 30 31 32 33 34 35 36; do
    platforms+=(--platform "manylinux_2_${level}_aarch64")
  done
  "$PYTHON" -m pip install -q --target "$py_site" --only-binary=:all: "${platforms[@]}" \
    --python-version 3.11 --implementation cp --abi cp311 "${requirements[@]}"
  echo "$wanted" > "$stamp"
}

py_kelp=$cross/aarch64/python-kelp
python_module() {
  local dir=$cross/aarch64/python
  echo "== kelp_v2_cpp and kelp_v2._ext for aarch64"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(toolchain aarch64)" \
    -DKELP_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" \
    -DPython_INCLUDE_DIR="$py_root/usr/include/python3.11" \
    -DCMAKE_CXX_FLAGS="-idirafter $py_root/usr/include" \
    -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  rm -rf "$py_kelp" && mkdir -p "$py_kelp"
  cp -r python/kelp_v2 "$py_kelp/"
  # The host interpreter named the files for x86-64; CPython also loads a bare .so.
  cp "$dir"/kelp_v2_cpp.*.so "$py_kelp/kelp_v2_cpp.so"
  cp "$dir"/_ext.*.so "$py_kelp/kelp_v2/_ext.so"
  cp src/python/kelp_v2_cpp.pyi "$py_kelp/"
  cp src/python/ext/_ext.pyi "$py_kelp/kelp_v2/"
  mkdir -p "$py_kelp/kelp_v2_cpp-stubs" && cp src/python/kelp_v2_cpp.pyi "$py_kelp/kelp_v2_cpp-stubs/__init__.pyi"
  # The launcher: sys.executable of the emulated interpreter.
  local bin=$cross/aarch64/bin
  mkdir -p "$bin"
  cat > "$bin/python3.11" <<SH
#!/bin/sh
exec qemu-aarch64 -L "$py_root" -0 "\$0" "$py_root/usr/bin/python3.11" "\$@"
SH
  chmod +x "$bin/python3.11"
  # What pip would add: the distribution's metadata with its entry points (Zarr and numcodecs
  # find the codec through them) and the kelp2 script beside the interpreter.
  "$PYTHON" - "$py_kelp" "$bin" <<'PY'
import sys, tomllib
from pathlib import Path
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
site, bin = Path(sys.argv[1]), Path(sys.argv[2])
info = site / f"{project['name']}-{project['version']}.dist-info"
info.mkdir()
(info / "METADATA").write_text(
    f"Metadata-Version: 2.1\nName: {project['name']}\nVersion: {project['version']}\n")
groups = {"console_scripts": project["scripts"], **project["entry-points"]}
(info / "entry_points.txt").write_text("".join(
    f"[{group}]\n" + "".join(f"{k} = {v}\n" for k, v in items.items()) + "\n"
    for group, items in groups.items()))
for name, target in project["scripts"].items():
    module, function = target.split(":")
    script = bin / name
    script.write_text(f"#!{bin / 'python3.11'}\nimport sys\nfrom {module} import {function}\n"
                      f"sys.exit({function}())\n")
    script.chmod(0o755)
PY
}

python_suite() {
  python_root
  python_wheels
  python_module
  local python=$cross/aarch64/bin/python3.11
  echo "== Python tests on aarch64 under qemu ($("$python" -c 'import platform, sys; print(platform.machine(), sys.version.split()[0])'))"
  # KELP_CROSS_PYTEST_K narrows the run to the tests pytest's -k expression selects.
  local select=()
  [ -z "${KELP_CROSS_PYTEST_K:-}" ] || select=(-k "$KELP_CROSS_PYTEST_K")
  env -u LD_LIBRARY_PATH PYTHONPATH="$py_kelp:$py_site" "$python" -m pytest -q -p no:cacheprovider \
    "${select[@]}" tests/python | tee "$cross/aarch64/pytest.log"
}

for stage in "${stages[@]}"; do
  case $stage in
    native) for arch in "${arches[@]}"; do native_suite "$arch"; done ;;
    golden) golden ;;
    python) python_suite ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
