#!/usr/bin/env bash
# Starts a private PipeWire stack (pipewire, wireplumber, pipewire-pulse on a session bus of its
# own) for machines without a desktop session, laid out as dev/sound-server.sh lays out its
# PulseAudio daemon: a null sink "quorvel_speakers" as the computer's speakers and a pipe
# source "quorvel_mic" as the microphone, both the defaults, reached through the PulseAudio
# service. Prints the environment to use it, one export per line:
#
#   eval "$(dev/pipewire-server.sh start DIR)"   # DIR holds the sockets, the pipe and the pids
#   dev/pipewire-server.sh stop DIR
#
# Whatever is written to $QUORVEL_MIC_PIPE as 16 kHz mono s16le PCM is what the microphone
# hears; whatever plays on the default sink is what the computer's audio output carries.
#
# QUORVEL_PIPEWIRE_FIXED_RATE=16000 runs the graph at that one rate in 1024-sample cycles instead
# of following its streams, for a test that compares the microphone sample for sample: the pipe
# source is never resampled, and the PulseAudio service has 64 ms to answer each cycle. PipeWire
# 0.3's pipe source reads one cycle's worth from the FIFO per cycle, and nothing queues between
# nodes. When the service misses a cycle, the block read in it is lost and a cycle of silence
# takes its place; short cycles (4 ms at 16 kHz while a player asks for 10 ms of latency) are
# missed now and then on a busy machine, and with them the pipe source has also been seen to
# stop reading altogether, so that the FIFO fills and its writer waits for ever.
set -euo pipefail

cmd=${1:-}; dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

daemons=(pipewire-pulse wireplumber pipewire dbus)

# A service still starting may accept a connection and answer late: no call waits for ever.
pactl() { timeout 5 env pactl "$@"; }

stop_all() {
  # Each daemon by the pid this script recorded, all at once: one that lingers on its way out
  # holds up no other.
  local pids=()
  for name in "${daemons[@]}"; do
    local file=$dir/$name.pid
    [[ -f $file ]] || continue
    pids+=("$(cat "$file")")
    rm -f "$file"
  done
  ((${#pids[@]})) || return 0
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}

# Waits up to 10 s for the socket $1 of the daemon $2.
await_socket() {
  for _ in $(seq 100); do
    [[ -S $1 ]] && return 0
    if ! kill -0 "$(cat "$dir/$2.pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "pipewire-server: $2 did not start; see $dir/$2.log" >&2
  stop_all
  exit 1
}

case $cmd in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -rf "$dir/pulse" "$dir/pipewire-0" "$dir/pipewire-0.lock" "$dir/bus" "$dir/mic.pipe"
  # Everything the daemons keep (sockets, state, settings) stays in DIR, away from any desktop
  # session of the user running this.
  export XDG_RUNTIME_DIR=$dir PIPEWIRE_RUNTIME_DIR=$dir XDG_STATE_HOME=$dir/state XDG_CONFIG_HOME=$dir/config
  unset PIPEWIRE_REMOTE PULSE_SERVER PULSE_RUNTIME_PATH
  mkdir -p "$dir/config/pipewire/pipewire.conf.d"
  rate=${QUORVEL_PIPEWIRE_FIXED_RATE:-}
  if [[ -n $rate ]]; then
    [[ $rate =~ ^[1-9][0-9]*$ ]] || { echo "pipewire-server: QUORVEL_PIPEWIRE_FIXED_RATE is not a rate: $rate" >&2; exit 2; }
    cat >"$dir/config/pipewire/pipewire.conf.d/rates.conf" <<EOF
context.properties = {
  default.clock.rate = $rate
  default.clock.allowed-rates = [ $rate ]
  default.clock.quantum = 1024
  default.clock.min-quantum = 1024
}
EOF
  else
    # A graph that may run at 16 kHz while only the microphone is recording, so its samples
    # reach a 16 kHz recording unresampled, as they do on PulseAudio.
    cat >"$dir/config/pipewire/pipewire.conf.d/rates.conf" <<'EOF'
context.properties = { default.clock.allowed-rates = [ 16000 48000 ] }
EOF
  fi
  dbus-daemon --session --address="unix:path=$dir/bus" --nofork --nopidfile >/dev/null 2>"$dir/dbus.log" &
  echo $! >"$dir/dbus.pid"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
  await_socket "$dir/bus" dbus
  pipewire >"$dir/pipewire.log" 2>&1 &
  echo $! >"$dir/pipewire.pid"
  # The session manager and the PulseAudio service give up when PipeWire is not there yet.
  await_socket "$dir/pipewire-0" pipewire
  wireplumber >"$dir/wireplumber.log" 2>&1 &
  echo $! >"$dir/wireplumber.pid"
  pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  echo $! >"$dir/pipewire-pulse.pid"
  export PULSE_SERVER=unix:$dir/pulse/native
  deadline=$((SECONDS + 10))  # for the stack to answer
  while ((SECONDS < deadline)); do
    if pactl info >/dev/null 2>&1; then break; fi
    for name in "${daemons[@]}"; do
      if ! kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null; then
        echo "pipewire-server: $name exited; see $dir/$name.log" >&2
        stop_all
        exit 1
      fi
    done
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "pipewire-server: no answer within 10 s; see the logs in $dir" >&2
    stop_all
    exit 1
  fi
  mkfifo "$dir/mic.pipe"
  pactl load-module module-null-sink sink_name=quorvel_speakers rate=48000 channels=2 \
    sink_properties=device.description=Speakers >/dev/null
  pactl load-module module-pipe-source source_name=quorvel_mic file="$dir/mic.pipe" format=s16le rate=16000 \
    channels=1 source_properties=device.description=Microphone >/dev/null
  # The session manager makes new nodes known a moment after the modules return.
  deadline=$((SECONDS + 10))
  while ((SECONDS < deadline)); do
    if pactl set-default-sink quorvel_speakers 2>/dev/null && pactl set-default-source quorvel_mic 2>/dev/null &&
       pactl info | grep -q '^Default Source: quorvel_mic$' && pactl info | grep -q '^Default Sink: quorvel_speakers$'; then
      break
    fi
    sleep 0.1
  done
  if ! pactl info | grep -q '^Default Source: quorvel_mic$'; then
    echo "pipewire-server: the speakers and the microphone did not become the defaults within 10 s" >&2
    stop_all
    exit 1
  fi
  echo "export PULSE_SERVER=$PULSE_SERVER"
  echo "export QUORVEL_MIC_PIPE=$dir/mic.pipe"
  ;;
stop)
  stop_all
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
