#!/usr/bin/env bash
# Times the run command (scripts/run.sh) on a built, unchanged tree: from the command's start to
# the main window connected to its simulated sensor (the log's "device identity" line, which
# follows the window's first showing), beside BUSY busy sessions (default 16), RUNS times
# (default 5). The first run, not timed, builds what is missing. Settings, temporary, data and
# device folders are the benchmark's own (so no real sensor is seen and no saved port of the user
# is touched); the window runs under the offscreen platform. Prints each time and the median.
#
#   bash bench/run_command_start.sh [runs] [busy]
#
# ZOR_BUILD_DIR is passed on to the run command (default: its own build-run/). ZOR_RUN_COMMAND
# names the command timed (default scripts/run.sh; the tests time a stand-in).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
run_command="${ZOR_RUN_COMMAND:-$root/scripts/run.sh}"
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

# Only what the program writes after a start is that run's: the log files' sizes are noted before
# each start (a file that is new, or started anew, is read from its beginning), so an identity
# line of an earlier run never counts, however large the log has grown.
declare -A log_offset=()
mark_logs() {
  local f
  log_offset=()
  while IFS= read -r f; do
    log_offset["$f"]="$(stat -c %s "$f" 2>/dev/null || echo 0)"
  done < <(log_files)
}

# new_part FILE: what FILE gained since mark_logs (all of it when it is new or was started anew).
new_part() {
  local off size
  off="${log_offset[$1]:-0}"
  size="$(stat -c %s "$1" 2>/dev/null)" || return 0
  [ "$size" -ge "$off" ] || off=0
  tail -c "+$((off + 1))" "$1"
}

# identity_line: prints the first "device identity" line written since mark_logs, and before it
# the first line written since then (the program's first); false when there is none yet. grep
# reads the new part alone and its status is the answer (no pipeline whose writer a grep that
# found its line early would end by SIGPIPE).
identity_line() {
  local f
  while IFS= read -r f; do
    if grep -q 'device identity: ' < <(new_part "$f"); then
      head -n1 < <(new_part "$f")
      grep -m1 'device identity: ' < <(new_part "$f")
      return 0
    fi
  done < <(log_files)
  return 1
}

# start_run: starts the run command in a group of its own (the logs' sizes noted before).
start_run() {
  setsid bash "$run_command" >"$work/run.out" 2>&1 &
  run_pid=$!
}

# wait_window LIMIT: waits until this run's window connected (its identity line is in the log),
# at most LIMIT seconds and only while the run command lives; sets `lines` to the program's first
# line of this run and that identity line, and counts the runnable tasks of the machine as it goes
# (the load average lags by a minute, too long for a start of a few seconds).
wait_window() {
  local limit="$1" begun="$SECONDS" tasks
  runnable_sum=0
  runnable_samples=0
  until lines="$(identity_line)"; do
    read -r _ _ _ tasks _ </proc/loadavg
    runnable_sum=$((runnable_sum + ${tasks%/*}))
    runnable_samples=$((runnable_samples + 1))
    if ! kill -0 "$run_pid" 2>/dev/null || [ $((SECONDS - begun)) -gt "$limit" ]; then
      lines=""
      return 1
    fi
    sleep 0.2
  done
}

# stamp_of LINE: the time a log line was written, in seconds since the epoch (the log writes the
# local time to the millisecond, like the shell's clock).
stamp_of() {
  local stamp="${1#\[}"
  date -d "${stamp%%]*}" +%s.%N
}

# The first run: builds what is missing, waits (at most 30 minutes) until the window connected.
first_run() {
  mark_logs
  start_run
  if ! wait_window 1800; then
    echo "the window did not come up:" >&2
    cat "$work/run.out" >&2
    exit 1
  fi
  end_run
}

# once: one timed run; sets `took` to the seconds from the command's start to the connected
# window, and `program` to those from the program's first log line to it: from the shell's clock
# at the start to the times the program wrote on its lines, so how often the log is looked at
# does not count.
once() {
  local start first at
  # The logs are looked at before the clock starts: that is the benchmark's work, not the start's.
  mark_logs
  start="$EPOCHREALTIME"
  start_run
  if ! wait_window 600; then
    echo "no window within 10 minutes:" >&2
    cat "$work/run.out" >&2
    exit 1
  fi
  end_run
  first="$(stamp_of "$(head -n1 <<<"$lines")")"
  at="$(stamp_of "$(tail -n1 <<<"$lines")")"
  took="$(awk -v s="$start" -v n="$at" 'BEGIN { printf "%.2f", n - s }')"
  program="$(awk -v s="$first" -v n="$at" 'BEGIN { printf "%.2f", n - s }')"
}

echo "first run: builds what is missing (not timed)"
first_run
for _ in $(seq "$busy"); do
  # Each in a session of its own, as other users' and builds' work is: with the kernel's automatic
  # session groups the processor is shared between sessions first, so busy loops of this script's
  # own session would hardly slow the run command (which runs in a session of its own).
  setsid bash -c 'while :; do :; done' &
  busy_pids+=("$!")
done
times=()
for i in $(seq "$runs"); do
  once
  times+=("$took")
  echo "run $i: $took s to the window, $program s of them from the program's first log line," \
    "beside $busy busy sessions (runnable tasks meanwhile $(awk -v s="$runnable_sum" -v n="$runnable_samples" \
    'BEGIN { printf "%.0f", n ? s / n : 0 }'), load $(cut -d' ' -f1 /proc/loadavg))"
done
printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.2f s, fastest %.2f s, slowest %.2f s over %d runs\n", m, v[1], v[NR], NR }'
