#!/usr/bin/env bash
# Times the run command (scripts/run.sh) on a built, unchanged tree: from the command's start to
# the main window connected to its simulated sensor (the log's "device identity" line, which
# follows the window's first showing), beside BUSY busy processes (default 16), RUNS times
# (default 5). The first run, not timed, builds what is missing. Settings, temporary, data and
# device folders are the benchmark's own (so no real sensor is seen and no saved port of the user
# is touched); the window runs under the offscreen platform. Prints each time and the median.
#
#   bash bench/run_command_start.sh [runs] [busy]
#
# ZOR_BUILD_DIR is passed on to the run command (default: its own build-run/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
busy="${2:-16}"

work="$(mktemp -d)"
for sub in home config data cache runtime tmp dev; do mkdir -p "$work/$sub"; done
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp"
export ZOR_DEV_DIR="$work/dev" QT_QPA_PLATFORM=offscreen
build="${ZOR_BUILD_DIR:-$root/build-run}"

busy_pids=()
run_pid=""
end_run() {
  [ -n "$run_pid" ] || return 0
  # The run command's own group: the script, or the program in its place, and the simulators.
  kill -TERM -- "-$run_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 -- "-$run_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  run_pid=""
}
finish() {
  end_run
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

log_files() { find "$build/log" "$work/data" -name 'zor_*.log' 2>/dev/null; }

# start_run: starts the run command in a group of its own.
start_run() {
  setsid bash "$root/scripts/run.sh" >"$work/run.out" 2>&1 &
  run_pid=$!
}

# The first run: builds what is missing, waits (at most 30 minutes) until the window connected.
first_run() {
  start_run
  local waited=0
  until log_files | xargs -r cat | grep -q 'device identity: '; do
    if ! kill -0 "$run_pid" 2>/dev/null || [ "$waited" -gt 18000 ]; then
      echo "the window did not come up:" >&2
      cat "$work/run.out" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  end_run
}

# once: one timed run; sets `took` to the seconds from the command's start to the connected
# window. The log is followed as it grows (no polling), and the clock is the shell's own.
once() {
  local logs start now follower
  mapfile -t logs < <(log_files)
  exec 8< <(exec tail -n0 -F "${logs[@]}" 2>/dev/null)
  follower=$!
  start="$EPOCHREALTIME"
  start_run
  if ! timeout 600 grep -m1 -q 'device identity: ' <&8; then
    echo "no window within 10 minutes:" >&2
    cat "$work/run.out" >&2
    exit 1
  fi
  now="$EPOCHREALTIME"
  exec 8<&-
  kill "$follower" 2>/dev/null || true
  end_run
  took="$(awk -v s="$start" -v n="$now" 'BEGIN { printf "%.2f", n - s }')"
}

echo "first run: builds what is missing (not timed)"
first_run
for _ in $(seq "$busy"); do
  ( while :; do :; done ) &
  busy_pids+=("$!")
done
times=()
for i in $(seq "$runs"); do
  once
  times+=("$took")
  echo "run $i: $took s to the window, beside $busy busy processes (load $(cut -d' ' -f1 /proc/loadavg))"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.2f s, fastest %.2f s, slowest %.2f s over %d runs\n", m, v[1], v[NR], NR }'
