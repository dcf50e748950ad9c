#!/usr/bin/env bash
# Builds the module and the native tests (plain and with ASan/UBSan) and runs everything.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

jobs=$(nproc)
native() {  # native BUILD_DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== native tests"
native build/native
echo "== native tests with the vector kernels switched off (KELP_PORTABLE=1)"
KELP_PORTABLE=1 ctest --test-dir build/native -j "$jobs" --output-on-failure
echo "== native tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  native build/native-asan -DKELP_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== stress tests under ThreadSanitizer"
cmake -S . -B build/native-tsan -G Ninja -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_TESTS=ON \
  -DKELP_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native-tsan -j "$jobs" --target kelp_native_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/native-tsan -R '^Stress[.]' --output-on-failure
echo "== fuzz targets, ${FUZZ_SECONDS:=30} s each on the committed corpus"
bash scripts/fuzz.sh "$FUZZ_SECONDS"
# The server tests use a real browser and a real HTTP server from Debian: chromium (driven
# headless through Playwright, which downloads no browser of its own) and nginx (about 45 s
# of tests per interpreter, and a one-off download of about 100 MB on a fresh machine).
need_debs=()
command -v chromium >/dev/null 2>&1 || need_debs+=(chromium)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || need_debs+=(nginx-light)
dpkg -s libmagic1 >/dev/null 2>&1 || need_debs+=(libmagic1)  # the IIIF validator's python-magic
if [ ${#need_debs[@]} -gt 0 ]; then
  echo "== installing ${need_debs[*]} with apt-get"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need_debs[@]}" >/dev/null
fi
echo "== Python tests"
mkdir -p build
"$PYTHON" -m pytest -q tests/python | tee build/pytest.log
# One line per interpreter and installation whose whole suite ran, with pytest's result.
suite_line() {  # suite_line PYTHON LABEL PYTEST_LOG
  echo "Python $("$1" -c 'import sys; print(sys.version.split()[0])') ($2): $(tail -n 1 "$3")"
}
suites=("$(suite_line "$PYTHON" "source build" build/pytest.log)")

# Wheels for every interpreter wheel.sh finds; each is installed into a fresh virtual
# environment without a compiler in reach, smoke-tested there, and runs the whole suite.
source scripts/wheel.sh
for exe in "${pythons[@]}"; do
  version=$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  wheel=$(ls build/wheelhouse/kelp_v2_cpp-*-cp3${version#3.}-*.whl)
  venv=build/wheel-test/$version
  echo "== Python $version: $(basename "$wheel") in a fresh virtual environment"
  rm -rf "$venv"
  "$exe" -m venv "$venv"
  # Wheels only, so that nothing compiles; the IIIF validator exists as a source
  # distribution alone (pure Python).
  "$venv/bin/python" -m pip install -q --only-binary=:all: --no-binary=iiif-validator \
    "$wheel[test,test-server,dask,zarr,server]"
  env -u LD_LIBRARY_PATH -u LD_PRELOAD PATH="$venv/bin" "$venv/bin/python" scripts/wheel_smoke.py
  PATH="$venv/bin:$PATH" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python \
    | tee "$venv/pytest.log"
  suites+=("$(suite_line "$venv/bin/python" wheel "$venv/pytest.log")")
done
for minor in 11 12 13; do
  if ! printf '%s\n' "${suites[@]}" | grep -q "^Python 3\.$minor\.[0-9]* (wheel): "; then
    echo "== no Python 3.$minor found: the package must be tested on 3.11, 3.12 and 3.13" >&2
    exit 1
  fi
done
echo "== Python suites passed on:"
printf '   %s\n' "${suites[@]}"

# Other processors under qemu-user (native suites on aarch64 and big-endian s390x, the golden
# corpus on every platform), the source distribution installed and tested in a fresh
# environment, then the same sdist built into a manylinux aarch64 wheel by an emulated arm64
# CPython, installed into a fresh emulated environment and tested there. Each part reports its
# time.
timed() {  # timed LABEL COMMAND...
  local label=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%-40s %4d s' "$label" $((SECONDS - start)))")
}
timings=()
timed "aarch64 + s390x native suites" bash scripts/cross.sh native
timed "golden corpus on every platform" bash scripts/cross.sh golden
timed "sdist in a fresh environment" bash scripts/sdist.sh
timed "aarch64 wheel from the sdist, its pytest" \
  env KELP_SDIST="$(ls build/sdist/kelp_v2_cpp-*.tar.gz)" bash scripts/cross.sh python
echo "== other platforms and the sdist passed; times:"
printf '   %s\n' "${timings[@]}"
