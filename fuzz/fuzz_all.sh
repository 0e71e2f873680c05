#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a while (10 minutes each by default) under
# ASan + UBSan, a few at a time, and prints each target's executions and outcome.
# Usage: fuzz/fuzz_all.sh [BUILD] [SECONDS] [PARALLEL]
#   BUILD defaults to build-fuzz, configured by this script when missing:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#     -DKORVELIN_FUZZ=ON -DKORVELIN_SANITIZE=address -DBUILD_TESTING=OFF
# New inputs and any crash files go to BUILD/fuzz-runs/<target>/; the seeds in fuzz/corpus are
# only read. Exit status 1 when a target found something.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-600}
parallel=${3:-2}

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVELIN_FUZZ=ON -DKORVELIN_SANITIZE=address -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target korvelin_fuzzers >/dev/null || exit 2

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:suppressions=$PWD/tools/sanitizers/asan.supp"
export LSAN_OPTIONS="suppressions=$PWD/tools/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export QT_QPA_PLATFORM=offscreen

run_one() {
  local target=$1 name=${1#fuzz_}
  local dir="$build/fuzz-runs/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" "fuzz/corpus/$name" \
    >"$dir/log.txt" 2>&1
  local status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log.txt" | grep -o '[0-9]*$')
  if [ "$status" = 0 ]; then
    echo "$target: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "$target: FINDING (exit $status) after ${runs:-?} executions; see $dir/log.txt"
  fi
  return "$status"
}

# The fuzzer executables only (the folder also holds the build's own fuzz_*_autogen folders).
targets=$(cd "$build/fuzz" && for f in fuzz_*; do [ -f "$f" ] && [ -x "$f" ] && echo "$f"; done)
failed=0
running=0
for target in $targets; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
