#!/usr/bin/env bash
# Runs a command inside a private desktop that it starts and stops itself:
#   scripts/with-desktop.sh COMMAND [ARG...]
# an X server on a free display (Xvfb), the openbox window manager, the xcompmgr compositor,
# a D-Bus session bus and a PulseAudio daemon whose null sink "dictella_mic" feeds the default
# source (its monitor, offered as a microphone): a virtual microphone that a test feeds with
# `paplay -d dictella_mic`.
# HOME, XDG_RUNTIME_DIR and the per-user folders (XDG_CONFIG_HOME, XDG_DATA_HOME,
# XDG_CACHE_HOME, XDG_STATE_HOME; those unless already set) are the session's own, under one
# folder removed at the end: nothing is written to the real user's home. The command's exit
# status is the script's. Several desktops may run at the same time.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dictella-desktop.XXXXXX")
pids=()
pulse_started=""
cleanup() {
  local status=$?
  # In reverse order of starting: the clients before the servers they talk to. pactl only
  # once our daemon runs: without one it could start one by itself.
  if [ -n "$pulse_started" ]; then
    pactl exit >/dev/null 2>&1 || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  # The web engine's helper processes may still be writing their caches for a moment.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null || true; }
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Per-user folders of the session's own, before any server starts: the window manager and the
# services that the bus starts (dconf, the accessibility bus) write their caches there, and
# parallel runs do not share web storage or settings.
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/state"
mkdir -m 700 "$work/run"
export HOME="$work/home"
export XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$work/config}"
export XDG_DATA_HOME="${XDG_DATA_HOME:-$work/data}"
export XDG_CACHE_HOME="${XDG_CACHE_HOME:-$work/cache}"
export XDG_STATE_HOME="${XDG_STATE_HOME:-$work/state}"
export XDG_RUNTIME_DIR="$work/run"

wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local seconds=$1 what=$2
  shift 2
  for ((i = 0; i < seconds * 20; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "with-desktop: $what did not start; its log:" >&2
  cat "$work"/*.log >&2 || true
  return 1
}

# X server: it picks a free display itself and writes its number to the pipe.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension Composite -noreset \
  3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 display <"$work/displayfd" || { echo "with-desktop: Xvfb gave no display" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11

# Session bus, for the tray and for GIO.
dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$work/dbus-address" \
  >"$work/dbus.log" 2>&1 &
pids+=($!)
wait_for 10 "the D-Bus session bus" test -s "$work/dbus-address"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/dbus-address")
export DBUS_SESSION_BUS_ADDRESS

# A configuration of our own: no key bindings that could take a test's shortcut, new windows
# focused as a desktop user would have it.
cat >"$work/openbox.xml" <<'OB'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <desktops><number>2</number></desktops>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
OB
openbox --sm-disable --config-file "$work/openbox.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 10 "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

xcompmgr >"$work/xcompmgr.log" 2>&1 &
pids+=($!)
# xcompmgr claims the compositing-manager selection as it starts; give it a moment, and fail
# when it could not start at all (no Composite extension).
sleep 0.3
kill -0 "${pids[-1]}" 2>/dev/null || { echo "with-desktop: xcompmgr failed" >&2; cat "$work/xcompmgr.log" >&2; exit 1; }

# Audio: a daemon of our own, reached through the session's runtime folder only.
unset PULSE_SERVER
cat >"$work/default.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=dictella_mic rate=48000 channels=1
load-module module-remap-source source_name=dictella_mic_input master=dictella_mic.monitor source_properties=device.description=Dictella-test-microphone
set-default-sink dictella_mic
set-default-source dictella_mic_input
PA
pulseaudio -n -F "$work/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disallow-exit=no --log-target=stderr >"$work/pulseaudio.log" 2>&1 &
pids+=($!)
pulse_started=1
wait_for 10 "PulseAudio" pactl info
# A null sink that nothing plays into renders in 2-second blocks, so its monitor would hand a
# recorder its first samples up to 2 s late; a real microphone delivers every few
# milliseconds. A silent stream of low latency keeps the virtual one as quick.
pacat --playback -d dictella_mic --latency-msec=10 --format=s16le --rate=48000 --channels=1 \
  /dev/zero >"$work/silence.log" 2>&1 &
pids+=($!)

set +e
"$@"
status=$?
set -e
exit "$status"
