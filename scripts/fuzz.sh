#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them on the committed corpus.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   run each target SECONDS (default 30)
#   FUZZ_RUNS=2000000 bash scripts/fuzz.sh 0 zstd run a target for a number of executions
#   bash scripts/fuzz.sh corpus                  rebuild the seed corpus under fuzz/corpus
#
# New inputs go to build/fuzz/work/TARGET (fuzz/corpus stays as committed), findings to
# build/fuzz/artifacts, and one line per run (executions, coverage, peak RSS) to
# build/fuzz/summary.txt. Any finding makes the script fail.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

targets_all=(container decode_image rewrite_metadata predictive palette wavelet_tile zstd round_trip kernels)
# Memory ceiling of a run under ASan, and of any single allocation.
rss_limit_mb=${FUZZ_RSS_LIMIT_MB:-1024}
malloc_limit_mb=${FUZZ_MALLOC_LIMIT_MB:-128}

need_debs=()
command -v clang++ >/dev/null || need_debs+=(clang)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || need_debs+=(libclang-rt-14-dev)
# By architecture too: scripts/cross.sh may have added another one's libzstd-dev beside it.
host_arch=$(dpkg --print-architecture)
for deb in libzstd-dev pkg-config; do
  dpkg -s "$deb:$host_arch" >/dev/null 2>&1 || need_debs+=("$deb:$host_arch")
done
command -v cmake >/dev/null || need_debs+=(cmake)
command -v ninja >/dev/null || need_debs+=(ninja-build)
if [ ${#need_debs[@]} -gt 0 ]; then
  echo "== installing ${need_debs[*]} with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_debs[@]}" >/dev/null
fi

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKELP_BUILD_PYTHON=OFF \
  -DKELP_BUILD_FUZZ=ON -DKELP_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2

if [ "${1:-}" = corpus ]; then
  rm -rf fuzz/corpus.new
  "$build/fuzz/kelp_make_corpus" fuzz/corpus.new
  # Keep the regression inputs; replace the seeds.
  for dir in fuzz/corpus/*/; do
    name=$(basename "$dir")
    mkdir -p "fuzz/corpus.new/$name"
    find "$dir" -name 'regression-*' -exec cp {} "fuzz/corpus.new/$name/" \;
  done
  rm -rf fuzz/corpus && mv fuzz/corpus.new fuzz/corpus
  exit 0
fi

seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${targets_all[@]}")

dictionary() {
  case $1 in
    container|decode_image|rewrite_metadata) echo fuzz/dict/kel2.dict ;;
    wavelet_tile) echo fuzz/dict/wavelet_tile.dict ;;
    zstd) echo fuzz/dict/zstd.dict ;;
  esac
}

mkdir -p "$build/artifacts"
summary=$build/summary.txt
failed=0
for target in "${targets[@]}"; do
  work=$build/work/$target
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb="$malloc_limit_mb"
        -timeout=25 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  dict=$(dictionary "$target")
  [ -n "$dict" ] && args+=(-dict="$dict")
  log=$build/$target.log
  echo "== fuzz_$target (${FUZZ_RUNS:-$seconds s}${FUZZ_RUNS:+ runs})"
  status=0
  "$build/fuzz/fuzz_$target" "${args[@]}" "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  line="$target: ${execs:-?} executions, coverage ${cov:-?} edges, peak RSS ${rss:-?} MB, exit $status"
  echo "$line" | tee -a "$summary"
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|runtime error|violated|SUMMARY|Test unit written' "$log" | head -20 || true
    failed=1
  fi
done
exit "$failed"
