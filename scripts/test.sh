#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
if [ "${1:-}" = "--sanitize" ]; then
  # The whole suite under AddressSanitizer and UBSan, in its own build folder. Any report fails
  # the test that made it; only reports inside Qt's own libraries are suppressed (see the files).
  shift
  build="${ZOR_SANITIZE_BUILD_DIR:-$root/build-asan}"
  jobs="${ZOR_SANITIZE_JOBS:-4}"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOR_SANITIZE=ON
  cmake --build "$build" -j "$jobs"
  cd "$build"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/sanitize/ubsan.supp"
  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" "$@"
  exit
fi
build="${ZOR_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" "$@"
