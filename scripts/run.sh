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
#
# On a busy machine every outside command costs a noticeable part of a second, so the steps before
# the program use the shell's own means wherever they can: no subshell, pipeline or polling pause,
# and the package check and the build are skipped when nothing they depend on changed.
set -euo pipefail
here="${BASH_SOURCE[0]%/*}"
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
[[ $here == /* ]] || here="$PWD/$here"
here="${here%/.}"
root="${here%/scripts}"
[ "$root" != "$here" ] || root="$here/.."
tmp="${TMPDIR:-/tmp}"
tmp="${tmp%/}"
[ -n "$tmp" ] || tmp=/

# The lock the program holds while it runs, the system releasing it when the program ends
# however it ends: "zor_shared_mem.lock" in the user's runtime folder, or per user in the
# temporary folder when there is none. The run command's own lock lies beside it: each user has
# a run command and a program of their own, and no other user's can stop them.
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
  program_lock="${XDG_RUNTIME_DIR%/}/zor_shared_mem.lock"
  run_lock="${XDG_RUNTIME_DIR%/}/zor-run.lock"
else
  program_lock="$tmp/zor_shared_mem-$UID.lock"
  run_lock="$tmp/zor-run-$UID.lock"
fi

# True while a copy of the program runs for this user: a lock is held on its lock file. The file's
# inode (from the descriptor the shell opened on it) is looked up in the system's list of locks,
# without an outside command.
program_runs() {
  local fd ino="" key value line
  [ -e "$program_lock" ] || return 1
  { exec {fd}<"$program_lock"; } 2>/dev/null || return 1
  while read -r key value; do
    [ "$key" != "ino:" ] || ino="$value"
  done <"/proc/$BASHPID/fdinfo/$fd"
  exec {fd}<&-
  if [ -z "$ino" ]; then
    # A system that does not name the inode there: the lock is tried (and let go at once).
    ! flock -n "$program_lock" true
    return
  fi
  # "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a waiter's line has "->"
  # in the second field and never counts.
  while read -r _ key _ _ _ value _; do
    [ "$key" = FLOCK ] && [ "${value##*:}" = "$ino" ] && return 0
  done </proc/locks
  return 1
}

# A second start finds the running program before it starts a simulator or touches the saved
# ports: the program would refuse to start, and its simulators would end with it.
refuse_when_running() {
  if program_runs; then
    echo "the controller already runs; nothing started, the saved ports left as they are" >&2
    exit 1
  fi
}

# One run command at a time for each user: the lock is held for this script's life and then for
# the program's, which takes the script's place (the simulators do not inherit it), so a second one
# started while the first still builds stops here too. Made readable by this user alone: a lock
# on it is taken through any descriptor, so no other user may hold it.
if [ -e "$run_lock" ]; then
  exec 9>>"$run_lock"
else
  umask_before=$(umask)
  umask 077
  exec 9>>"$run_lock"
  umask "$umask_before"
fi
if ! flock -n 9; then
  echo "another run command is starting or running the controller; nothing started" >&2
  exit 1
fi
refuse_when_running

build="${ZOR_BUILD_DIR:-$root/build-run}"
[ -d "$build" ] || mkdir -p "$build"

# The packages were found installed since the package database last changed: nothing to ask.
packages_checked="$build/.run-packages-checked"
if ! [ "$packages_checked" -nt /var/lib/dpkg/status ] || ! [ "$packages_checked" -nt "$root/scripts/install-deps.sh" ]; then
  bash "$root/scripts/install-deps.sh"
  : >"$packages_checked"
fi

# Configured once; after that the build itself notices a changed CMakeLists.txt or a source file
# added to or removed from a folder and configures again, so an unchanged tree costs no configure.
# Its own folder by default: the test command's build/ uses Makefiles, whose builds with nothing to
# do take many seconds on a busy machine, and a folder cannot change its generator.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

# The stamp of the last build of the three programs, dated when that build began.
built="$build/.run-built"

# True when the programs may be out of date: one is missing, the folder was configured or a
# package changed since the last build, or a file or folder of the source tree (build folders
# aside) is newer than it. A folder's date changes when a file is added, removed or renamed in it.
build_needed() {
  local f top
  for f in "$build/zor_controller" "$build/tests/zor_sim" "$build/tests/zor_tg_sim"; do
    [ -x "$f" ] || return 0
  done
  [ "$built" -nt "$build/CMakeCache.txt" ] && [ "$built" -nt /var/lib/dpkg/status ] || return 0
  shopt -s globstar nullglob
  for top in "$root"/*; do
    [ "$top" -ef "$build" ] || [ -e "$top/CMakeCache.txt" ] && continue
    for f in "$top" "$top"/**; do
      [ "$f" -nt "$built" ] && return 0
    done
  done
  return 1
}

if build_needed; then
  : >"$built.new"
  # Only what runs here; scripts/test.sh builds everything.
  cmake --build "$build" -j "$(nproc)" --target zor_controller zor_sim zor_tg_sim
  mv -f "$built.new" "$built"
fi

conf="${XDG_CONFIG_HOME:-$HOME/.config}/Zor/Controller.conf"

# conf_set GROUP/KEY VALUE [GROUP/KEY VALUE ...]: sets each KEY in [GROUP], adding the key or the
# group when missing; every other line stays. The file is written beside and renamed over the old
# one, so it is never left half-written.
conf_set() {
  local -a order=() lines=() out=()
  local -A value=() written=()
  local line header="" name
  while [ $# -ge 2 ]; do
    order+=("$1")
    value["$1"]="$2"
    shift 2
  done
  # Keys of the group HEADER not written yet, at the end of that group.
  flush_group() {
    local name
    for name in "${order[@]}"; do
      if [ "[${name%%/*}]" = "$1" ] && [ -z "${written[$name]:-}" ]; then
        out+=("${name#*/}=${value[$name]}")
        written["$name"]=1
      fi
    done
  }
  [ -d "${conf%/*}" ] || mkdir -p "${conf%/*}"
  [ ! -f "$conf" ] || mapfile -t lines <"$conf"
  for line in ${lines[@]+"${lines[@]}"}; do
    if [[ $line == \[* ]]; then
      [ -z "$header" ] || flush_group "$header"
      header="$line"
      out+=("$line")
      continue
    fi
    for name in "${order[@]}"; do
      if [ "$header" = "[${name%%/*}]" ] && [[ $line == "${name#*/}="* ]]; then
        [ -n "${written[$name]:-}" ] || out+=("${name#*/}=${value[$name]}")
        written["$name"]=1
        continue 2
      fi
    done
    out+=("$line")
  done
  [ -z "$header" ] || flush_group "$header"
  for name in "${order[@]}"; do
    [ -z "${written[$name]:-}" ] || continue
    out+=("" "[${name%%/*}]")
    flush_group "[${name%%/*}]"
  done
  printf '%s\n' "${out[@]}" >"$conf.new"
  mv -f "$conf.new" "$conf"
}

sim_pids=()
# The clean-up for an end before the program started; from then on the simulators end with it.
cleanup() {
  local pid
  for pid in ${sim_pids[@]+"${sim_pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${sim_pids[@]+"${sim_pids[@]}"}; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The program may have been started some other way while this one built.
refuse_when_running

dev="${ZOR_DEV_DIR:-/dev}"
if compgen -G "$dev/ttyUSB*" >/dev/null || compgen -G "$dev/ttyACM*" >/dev/null; then
  echo "a real sensor is attached; no simulator is started and the saved ports stay"
else
  # Both simulators start at once, each printing its ports on a pipe this script reads: a read
  # that waits for the line is the only wait. Each is this process's child and asks the kernel for
  # SIGTERM when its parent ends (ZOR_SIM_PARENT_PID): this script, or the program that replaces
  # it below, so not even a SIGKILL leaves one behind. A frame every 2 ms from the thickness
  # sensors: both streams fit a 115200-baud line.
  exec {sim_out}< <(ZOR_SIM_PARENT_PID=$$ exec "$build/tests/zor_sim" 9>&-)
  sim_pids+=("$!")
  exec {tg_out}< <(ZOR_SIM_PARENT_PID=$$ exec "$build/tests/zor_tg_sim" 2000 9>&- {sim_out}<&-)
  sim_pids+=("$!")
  port="" port_a="" port_b="" settings=()
  read -r -t 60 -u "$sim_out" port || true
  for _ in A B; do
    read -r -t 60 -u "$tg_out" name path || break
    case "$name" in
      A) port_a="$path" ;;
      B) port_b="$path" ;;
    esac
  done
  # The simulators print nothing more.
  exec {sim_out}<&- {tg_out}<&-
  if [ -n "$port" ]; then
    echo "simulated sensor on $port"
    # Pseudo-terminals are not in the port list: hand the port over as the last used one.
    settings+=(serial/last_port "$port")
  fi
  if [ -n "$port_a" ] && [ -n "$port_b" ]; then
    echo "simulated thickness sensors on $port_a and $port_b"
    # Whatever the gauge saved last time (its fallback to the first system port included) is
    # replaced, as the main window's last port is.
    settings+=(thickness/port_a "$port_a" thickness/port_b "$port_b")
  fi
  [ ${#settings[@]} -eq 0 ] || conf_set "${settings[@]}"
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "no display found; starting under the offscreen platform" >&2
  export QT_QPA_PLATFORM=offscreen
fi
# The program takes this process's place, so the simulators' parent is the program itself. The
# lock goes with it: a second run command is refused until the program ends.
trap - EXIT INT TERM
exec "$build/zor_controller"
