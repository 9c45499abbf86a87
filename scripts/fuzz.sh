#!/usr/bin/env bash
# Builds the fuzz targets of the readers of outside input (clang, libFuzzer, AddressSanitizer,
# UBSan) in build-fuzz and runs each for a given time.
#
#   bash scripts/fuzz.sh [seconds per target] [target ...]
#
# Defaults: 600 s and every target; each run also stops after 1,000,000 inputs. Targets run
# ZOR_FUZZ_PARALLEL (default 3) at a time. Each starts from its seed corpus in
# tests/fuzz/corpus/<target>/ and grows a working corpus in build-fuzz/corpus/<target>/; a
# finding is written to build-fuzz/findings/ (copy it into the seed corpus once it is fixed).
# Logs and the closing figures of each run are in build-fuzz/logs/<target>.log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" clang libclang-rt-14-dev

seconds="${1:-600}"
shift || true
build="${ZOR_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${ZOR_FUZZ_JOBS:-4}"
parallel="${ZOR_FUZZ_PARALLEL:-3}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOR_BUILD_TESTS=OFF -DZOR_BUILD_FUZZERS=ON
cmake --build "$build" --target zor_fuzzers -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi

mkdir -p "$build/logs" "$build/findings"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export QT_QPA_PLATFORM=offscreen
# Targets that read files write them to a scratch folder; memory is quicker than the disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
run_one() {
  local name="$1" work="$build/corpus/$1"
  mkdir -p "$work"
  # -rss_limit_mb leaves room for ASan's shadow of Qt's allocations.
  "$build/tests/fuzz/fuzz_$name" "$work" "$root/tests/fuzz/corpus/$name" \
    -runs=1000000 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$build/findings/${name}-" >"$build/logs/$name.log" 2>&1
}

status=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || { echo "FINDING: $(basename "${names[0]}") (see $build/logs/${names[0]}.log)"; status=1; }
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "FINDING: ${names[$i]} (see $build/logs/${names[$i]}.log)"; status=1; }
done

# One line per target: inputs run, seconds, coverage.
for name in "${targets[@]}"; do
  log="$build/logs/$name.log"
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)"
  secs="$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -1 | grep -o 'in [0-9]*' | grep -o '[0-9]*' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)"
  echo "$name: runs=${runs:-?} seconds=${secs:-?} cov=${cov:-?}"
done
exit $status
