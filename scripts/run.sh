#!/usr/bin/env bash
# Installs what is missing, builds the program and its two simulators, and starts the program.
# Without a real sensor (no /dev/ttyUSB* or /dev/ttyACM*) a simulated sensor is started on a
# pseudo-terminal and the main window is pointed at it, and two simulated thickness sensors are
# started and set as the thickness gauge's ports (工具 → 双传感器测厚). With a real sensor no
# simulator is started and the saved ports stay as they are. The simulators end with the program,
# however it ends, and with this script when it ends before the program started.
# While the program runs, or another run command is still at work, it starts nothing and ends with
# exit code 1.
# ZOR_BUILD_DIR names the build folder (default build-run/, built with Ninja; a folder configured
# before keeps its generator), ZOR_DEV_DIR the folder looked through for real sensors (default /dev).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="${TMPDIR:-/tmp}"
tmp="${tmp%/}"

# True while a copy of the program runs for this user and temporary folder: it holds its
# single-instance segment, the System V segment named by ftok() of Qt's key file for
# "zor_shared_mem" with the id 'Q'. A segment left by a killed copy has nobody attached.
program_runs() {
  local keyfile dev ino key
  keyfile="$tmp/qipc_sharedmemory_zorsharedmem$(printf '%s' zor_shared_mem | sha1sum | cut -c1-40)"
  [ -e "$keyfile" ] || return 1
  read -r dev ino <<<"$(stat -L -c '%d %i' "$keyfile")"
  key=$(( (0x51 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff) ))
  awk -v key="$key" 'NR > 1 && $1 == key && $7 > 0 { found = 1 } END { exit !found }' /proc/sysvipc/shm
}

# A second start finds the running program before it starts a simulator or touches the saved
# ports: the program would refuse to start, and its simulators would end with it.
refuse_when_running() {
  if program_runs; then
    echo "the controller already runs; nothing started, the saved ports left as they are" >&2
    exit 1
  fi
}

# One run command at a time: the lock is held for this script's life and then for the program's,
# which takes the script's place (the simulators do not inherit it), so a second one started while
# the first still builds stops here too.
exec 9>>"$tmp/zor-run.lock"
if ! flock -n 9; then
  echo "another run command is starting or running the controller; nothing started" >&2
  exit 1
fi
refuse_when_running

bash "$root/scripts/install-deps.sh"
build="${ZOR_BUILD_DIR:-$root/build-run}"
# Configured once; after that the build itself notices a changed CMakeLists.txt or a source file
# added to or removed from a folder and configures again, so an unchanged tree costs no configure.
# Its own folder by default: the test command's build/ uses Makefiles, whose builds with nothing to
# do take many seconds on a busy machine, and a folder cannot change its generator.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# Only what runs here; scripts/test.sh builds everything.
cmake --build "$build" -j "$(nproc)" --target zor_controller zor_sim zor_tg_sim

conf="${XDG_CONFIG_HOME:-$HOME/.config}/Zor/Controller.conf"

# conf_set GROUP KEY VALUE: sets KEY in [GROUP], adding the key or the group when missing.
conf_set() {
  mkdir -p "$(dirname "$conf")"
  touch "$conf"
  local tmp
  tmp="$(mktemp)"
  awk -v group="[$1]" -v key="$2" -v value="$3" '
    /^\[/ {
      if (inside && !done) { print key "=" value; done = 1 }
      inside = ($0 == group); seen = seen || inside
      print; next
    }
    inside && index($0, key "=") == 1 { if (!done) print key "=" value; done = 1; next }
    { print }
    END {
      if (inside && !done) { print key "=" value; done = 1 }
      if (!seen) { print ""; print group; print key "=" value }
    }
  ' "$conf" >"$tmp"
  cat "$tmp" >"$conf"
  rm -f "$tmp"
}

sim_pids=()
# start_sim LINES OUTFILE PROGRAM [ARGS...]: starts a simulator writing its ports to OUTFILE and
# waits until it printed LINES lines. The simulator is this process's child and asks the kernel
# for SIGTERM when its parent ends (ZOR_SIM_PARENT_PID): this script, or the program that replaces
# it below, so not even a SIGKILL leaves one behind.
start_sim() {
  local lines="$1" out="$2"
  shift 2
  ZOR_SIM_PARENT_PID=$$ "$@" >"$out" 9>&- &
  sim_pids+=("$!")
  for _ in $(seq 50); do [ "$(wc -l <"$out")" -ge "$lines" ] && break; sleep 0.1; done
}

# The clean-up for an end before the program started; from then on the simulators end with it.
cleanup() {
  local pid
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The program may have been started some other way while this one built.
refuse_when_running

dev="${ZOR_DEV_DIR:-/dev}"
if compgen -G "$dev/ttyUSB*" >/dev/null || compgen -G "$dev/ttyACM*" >/dev/null; then
  echo "a real sensor is attached; no simulator is started and the saved ports stay"
else
  portfile="$(mktemp)"
  start_sim 1 "$portfile" "$build/tests/zor_sim"
  port="$(head -n1 "$portfile")"
  rm -f "$portfile"
  if [ -n "$port" ]; then
    echo "simulated sensor on $port"
    # Pseudo-terminals are not in the port list: hand the port over as the last used one.
    conf_set serial last_port "$port"
  fi

  portfile="$(mktemp)"
  # A frame every 2 ms: both streams fit a 115200-baud line.
  start_sim 2 "$portfile" "$build/tests/zor_tg_sim" 2000
  port_a="$(awk '$1 == "A" { print $2 }' "$portfile")"
  port_b="$(awk '$1 == "B" { print $2 }' "$portfile")"
  rm -f "$portfile"
  if [ -n "$port_a" ] && [ -n "$port_b" ]; then
    echo "simulated thickness sensors on $port_a and $port_b"
    # Whatever the gauge saved last time (its fallback to the first system port included) is
    # replaced, as the main window's last port is.
    conf_set thickness port_a "$port_a"
    conf_set thickness port_b "$port_b"
  fi
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "no display found; starting under the offscreen platform" >&2
  export QT_QPA_PLATFORM=offscreen
fi
# The program takes this process's place, so the simulators' parent is the program itself. The
# lock goes with it: a second run command is refused until the program ends.
trap - EXIT INT TERM
exec "$build/zor_controller"
