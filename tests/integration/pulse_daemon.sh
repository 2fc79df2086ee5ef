#!/usr/bin/env bash
# A private PulseAudio daemon for the tests: its own runtime folder under a temporary home, a
# null sink as the speakers and a pipe source as the microphone. Nothing system-wide is touched.
#
#   pulse_daemon.sh start DIR   starts the daemon in DIR (created), waits until it answers and
#                               prints the PULSE_SERVER value; the pipe source's FIFO is DIR/mic.fifo
#   pulse_daemon.sh stop DIR    stops that daemon and waits for it to be gone
set -euo pipefail

command=${1:?start or stop}
dir=${2:?folder}

case $command in
start)
  mkdir -p "$dir/runtime" "$dir/home"
  chmod 700 "$dir/runtime"
  cat >"$dir/daemon.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 sink_properties=device.description=Speakers
load-module module-pipe-source source_name=mic file=$dir/mic.fifo format=s16le rate=16000 channels=1 source_properties=device.description=Microphone
set-default-sink speakers
set-default-source mic
PA
  # The daemon refuses to run as root unless told it is a system instance; --system=no with
  # a private HOME and runtime folder keeps it a per-user daemon nobody else sees.
  env HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime" \
      XDG_CONFIG_HOME="$dir/home/.config" PULSE_STATE_PATH="$dir/home/state" \
    pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no \
      --disallow-exit=no --log-target=file:"$dir/daemon.log" -F "$dir/daemon.pa" \
      </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/daemon.pid"
  server="unix:$dir/native"
  for _ in $(seq 100); do
    if PULSE_SERVER=$server pactl info >/dev/null 2>&1; then
      echo "$server"
      exit 0
    fi
    if ! kill -0 "$(cat "$dir/daemon.pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "pulse_daemon.sh: the daemon did not come up; its log:" >&2
  cat "$dir/daemon.log" >&2 || true
  exit 1
  ;;
stop)
  [ -f "$dir/daemon.pid" ] || exit 0
  pid=$(cat "$dir/daemon.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$dir/daemon.pid"; exit 0; }
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/daemon.pid"
  ;;
*)
  echo "usage: pulse_daemon.sh start|stop DIR" >&2
  exit 2
  ;;
esac
