#!/usr/bin/env bash
# Installs what Korvelin needs, checks the formatting, builds it from scratch and runs the
# whole test suite: as a normal build, with AddressSanitizer + UndefinedBehaviorSanitizer,
# and with ThreadSanitizer.
# Usage: tools/test.sh [--no-install] [--no-sanitizers]
set -euo pipefail
cd "$(dirname "$0")/.."

install=1
sanitizers=1
for arg in "$@"; do
  case "$arg" in
    --no-install) install=0 ;;
    --no-sanitizers) sanitizers=0 ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

if [ "$install" = 1 ]; then
  bash tools/install-deps.sh
fi

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# Tests labelled "system" boot a guest kernel, drive a browser or run fuzzers; they prove
# the road through real outside parts once, in the normal build, and are skipped under the
# sanitizers, where they would only take time.
run_suite() {
  local dir=$1 ctest_extra=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVELIN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  # Most tests wait on sockets, timers and helper processes more than they compute: one per
  # core at a time keeps the run short. Each test makes its own folders, ports and servers.
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_extra
}

echo "=== format ==="
bash tools/check-format.sh

echo "=== normal build ==="
run_suite build-test ""

echo "=== fuzzers (clang, ASan + UBSan, ${KORVELIN_FUZZ_SECONDS:-20} s each) ==="
# Only the libraries the fuzz/ targets need are built; each target runs briefly from its seeds
# (fuzz/fuzz_all.sh runs them for longer).
CC=clang CXX=clang++ cmake -S . -B build-test-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVELIN_FUZZ=ON -DKORVELIN_SANITIZE=address -DBUILD_TESTING=OFF \
  -DKORVELIN_FUZZ_SECONDS="${KORVELIN_FUZZ_SECONDS:-20}"
cmake --build build-test-fuzz -j "$jobs" --target korvelin_fuzzers
ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:suppressions=$PWD/tools/sanitizers/asan.supp" \
  LSAN_OPTIONS="suppressions=$PWD/tools/sanitizers/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir build-test-fuzz/fuzz --output-on-failure -L fuzz -j "$jobs"

if [ "$sanitizers" = 1 ]; then
  echo "=== AddressSanitizer + UndefinedBehaviorSanitizer ==="
  # Stop at the first error; singletons live until the process ends by design, so leaks
  # are checked with the suppressions that name them.
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:suppressions=$PWD/tools/sanitizers/asan.supp"
  export LSAN_OPTIONS="suppressions=$PWD/tools/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  run_suite build-test-asan "-LE system" -DKORVELIN_SANITIZE=address

  echo "=== ThreadSanitizer ==="
  # Tests start helper processes while threads run; the child only execs, so forking is safe.
  export TSAN_OPTIONS="halt_on_error=1:die_after_fork=0:second_deadlock_stack=1:suppressions=$PWD/tools/sanitizers/tsan.supp"
  run_suite build-test-tsan "-LE system" -DKORVELIN_SANITIZE=thread
fi
