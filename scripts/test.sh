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
echo "== Python tests"
"$PYTHON" -m pytest -q tests/python
