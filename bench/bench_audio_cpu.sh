#!/usr/bin/env bash
# CPU time of Korvelin around the sound it captures, on a private PulseAudio server with a
# null sink (nothing touches the machine's own sound):
#   1. the korvelin binary with no effect chosen, over N seconds of a played tone and over
#      N seconds of played silence;
#   2. the korvelin binary with its virtual keyboard and a page (bench/page_session.py)
#      that chose effect 172, then 428 (the spectrum, with its image analyser), over the tone;
#   3. a running capture (bench_audio_capture: the capture loop and analysis, as while an
#      effect is chosen), over the same tone and silence.
#
# Usage: bench/bench_audio_cpu.sh [build-dir] [seconds]
#   build-dir defaults to build; it needs korvelin and bench_audio_capture
#   (ninja -C <build-dir> korvelin bench_audio_capture).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
seconds=${2:-30}
korvelin="$build/src/korvelin"
capture="$build/bench/bench_audio_capture"
for bin in "$korvelin" "$capture"; do
  [ -x "$bin" ] || { echo "missing $bin (ninja -C $build korvelin bench_audio_capture)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/runtime" "$work/data" "$work/config" "$work/state"
chmod 700 "$work/runtime"
export HOME="$work" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export PULSE_RUNTIME_PATH="$work/runtime/pulse" PULSE_STATE_PATH="$work/state"
export PULSE_SERVER="unix:$work/native" QT_QPA_PLATFORM=offscreen
unset DISPLAY DBUS_SESSION_BUS_ADDRESS

# --system=no lets it run as root with a per-user setup all the same.
pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disable-shm=yes \
  --realtime=no --high-priority=no --log-target=stderr \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
  -L "module-null-sink sink_name=bench rate=48000 channels=2" 2>"$work/pulse.log" &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null || { echo "pulseaudio did not start:" >&2; cat "$work/pulse.log" >&2; exit 1; }
pactl set-default-sink bench

"$capture" tone "$work/tone.raw" $((seconds + 10))

player=
play() { # play <file>
  stop_player
  pacat --playback --raw --device=bench --format=float32le --rate=48000 --channels=2 "$1" &
  player=$!
  pids+=("$player")
  sleep 1
}
stop_player() {
  if [ -n "$player" ]; then kill "$player" 2>/dev/null || true; wait "$player" 2>/dev/null || true; player=; fi
}

ticks=$(getconf CLK_TCK)
cpu_of() { # user+system clock ticks of a process
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
measure() { # measure <pid> <label>
  local before after
  before=$(cpu_of "$1")
  sleep "$seconds"
  after=$(cpu_of "$1")
  awk -v t=$((after - before)) -v hz="$ticks" -v s="$seconds" -v l="$2" \
    'BEGIN { printf "%-40s %.2f s CPU in %d s (%.3f %% of one core)\n", l, t / hz, s, 100 * t / hz / s }'
}

port=$((20000 + RANDOM % 20000))
"$korvelin" --port "$port" >"$work/korvelin.log" 2>&1 &
kpid=$!
pids+=("$kpid")
sleep 3 # start-up done

echo "korvelin, no effect chosen:"
play "$work/tone.raw"
measure "$kpid" "  tone"
play /dev/zero
measure "$kpid" "  silence"
stop_player
kill "$kpid"; wait "$kpid" 2>/dev/null || true

device='{"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}}'
for effect in 172 428; do
  port=$((20000 + RANDOM % 20000))
  "$korvelin" --port "$port" --virtual-keyboard 0300000000a4 >"$work/korvelin-$effect.log" 2>&1 &
  kpid=$!
  pids+=("$kpid")
  sleep 3
  play "$work/tone.raw"
  python3 bench/page_session.py "$port" $((seconds + 2)) "$device" \
    "{\"Cmd\":\"ChangeEffect\",\"CmdId\":2,\"Data\":{\"Mode\":$effect}}" >"$work/page-$effect.log" &
  page=$!
  sleep 1
  echo "korvelin, effect $effect on the virtual keyboard, page connected:"
  measure "$kpid" "  tone"
  wait "$page" || true
  tail -n 1 "$work/page-$effect.log" | sed 's/^/  page: /'
  kill "$kpid"; wait "$kpid" 2>/dev/null || true
done

echo "running capture (bench_audio_capture):"
play "$work/tone.raw"
printf "  tone      "; "$capture" capture "$seconds"
play /dev/zero
printf "  silence   "; "$capture" capture "$seconds"
stop_player
