#!/usr/bin/env bash
# Starts a private PulseAudio daemon for machines without a sound server (CI, containers): a
# null sink "quorvel_speakers" as the computer's speakers and a pipe source "quorvel_mic" as
# the microphone, both the defaults. Prints the environment to use it, one export per line:
#
#   eval "$(dev/sound-server.sh start DIR)"   # DIR holds the socket, the pipe and the pid
#   dev/sound-server.sh stop DIR
#
# Whatever is written to $QUORVEL_MIC_PIPE as 16 kHz mono s16le PCM is what the microphone
# hears; whatever plays on the default sink is what the computer's audio output carries.
set -euo pipefail

cmd=${1:-}; dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

case $cmd in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -f "$dir/native" "$dir/mic.pipe"
  export PULSE_RUNTIME_PATH=$dir XDG_RUNTIME_DIR=$dir PULSE_STATE_PATH=$dir
  # -n: none of the system's default modules (no hardware, no session integration).
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=file:"$dir/pulse.log" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    --load="module-null-sink sink_name=quorvel_speakers rate=48000 channels=2 sink_properties=device.description=Speakers" \
    --load="module-pipe-source source_name=quorvel_mic file=$dir/mic.pipe format=s16le rate=16000 channels=1 source_properties=device.description=Microphone" \
    --load="module-always-sink" \
    >/dev/null 2>&1 &
  echo $! >"$dir/pulse.pid"
  export PULSE_SERVER=unix:$dir/native
  for _ in $(seq 100); do  # up to 10 s for the daemon to answer
    if pactl info >/dev/null 2>&1; then break; fi
    if ! kill -0 "$(cat "$dir/pulse.pid")" 2>/dev/null; then
      echo "sound-server: pulseaudio exited; see $dir/pulse.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "sound-server: pulseaudio did not answer within 10 s; see $dir/pulse.log" >&2
    exit 1
  fi
  pactl set-default-sink quorvel_speakers
  pactl set-default-source quorvel_mic
  echo "export PULSE_SERVER=$PULSE_SERVER"
  echo "export QUORVEL_MIC_PIPE=$dir/mic.pipe"
  ;;
stop)
  if [[ -f $dir/pulse.pid ]]; then
    pid=$(cat "$dir/pulse.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pulse.pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
