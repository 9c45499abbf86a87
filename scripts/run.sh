#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
# Without a real sensor (no /dev/ttyUSB* or /dev/ttyACM*) a simulated sensor is started on a
# pseudo-terminal and the program is pointed at it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${ZOR_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT
if ! ls /dev/ttyUSB* /dev/ttyACM* >/dev/null 2>&1 && [ -x "$build/tests/zor_sim" ]; then
  portfile="$(mktemp)"
  "$build/tests/zor_sim" >"$portfile" &
  sim_pid=$!
  for _ in $(seq 50); do [ -s "$portfile" ] && break; sleep 0.1; done
  port="$(head -n1 "$portfile")"
  rm -f "$portfile"
  if [ -n "$port" ]; then
    echo "simulated sensor on $port"
    # Pseudo-terminals are not in the port list: hand the port over as the last used one.
    conf="${XDG_CONFIG_HOME:-$HOME/.config}/Zor/Controller.conf"
    mkdir -p "$(dirname "$conf")"
    [ -f "$conf" ] && sed -i '/^last_port=/d' "$conf"
    if [ -f "$conf" ] && grep -q '^\[serial\]' "$conf"; then
      sed -i "s|^\[serial\]|[serial]\nlast_port=$port|" "$conf"
    else
      printf '\n[serial]\nlast_port=%s\n' "$port" >>"$conf"
    fi
  fi
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "no display found; starting under the offscreen platform" >&2
  export QT_QPA_PLATFORM=offscreen
fi
"$build/zor_controller"
