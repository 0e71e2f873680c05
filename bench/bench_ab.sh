#!/usr/bin/env bash
# Two builds of korvelin at the same time on the same music, measured over the same windows:
# on a machine shared with other work the load moves both alike, so their ratio says what a
# change saved where two runs one after the other would mostly say how busy the machine was.
# Each runs effect 172 with a page connected and a virtual keyboard of its own, on one
# private PulseAudio with a null sink.
#
# Usage: bench/bench_ab.sh OLD_BUILD NEW_BUILD [SECONDS] [WINDOWS]
# Prints each window's CPU (the scheduler's run time of every thread) of both and new / old,
# their median, and each thread of both over the last window (% of a core, wake-ups per
# second, µs of CPU per wake-up). Needs pulseaudio, pulseaudio-utils and python3;
# bench_sound_to_light is taken from NEW_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
old=$1 new=$2 seconds=${3:-8} windows=${4:-5}
tool="$new/bench/bench_sound_to_light"
for bin in "$old/src/korvelin" "$new/src/korvelin" "$tool"; do
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/runtime" "$work/state"
chmod 700 "$work/runtime"
export HOME="$work" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
export PULSE_RUNTIME_PATH="$work/runtime/pulse" PULSE_STATE_PATH="$work/state"
export PULSE_SERVER="unix:$work/native"
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --realtime=no --high-priority=no \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
  -L "module-null-sink sink_name=bench rate=48000 channels=2" 2>"$work/server.log" &
pids+=($!)
for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl set-default-sink bench
"$tool" music "$work/music.raw" $((seconds * windows + 30))
(while :; do pacat --playback --raw --device=bench --format=float32le --rate=48000 \
  --channels=2 "$work/music.raw" || sleep 1; done) &
pids+=($!)

device='{"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}}'
effect='{"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172}}'
declare -A kpid
for side in old new; do
  home="$work/$side"
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  "$tool" keyboard "$home/vkbd.sock" &
  pids+=($!)
  for _ in $(seq 50); do [ -S "$home/vkbd.sock" ] && break; sleep 0.1; done
  port=$((20000 + RANDOM % 20000))
  # A data and socket folder of its own: one korvelin per user otherwise.
  HOME="$home" XDG_RUNTIME_DIR="$home/runtime" TMPDIR="$home/runtime" XDG_DATA_HOME="$home" \
    XDG_CONFIG_HOME="$home" "${!side}/src/korvelin" --port "$port" --hid-emulator "$home/vkbd.sock" \
    --sound-server pulse >"$home/korvelin.log" 2>&1 &
  kpid[$side]=$!
  pids+=($!)
  for _ in $(seq 50); do
    python3 - "$port" <<<'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])))' \
      2>/dev/null && break
    sleep 0.1
  done
  python3 bench/page_session.py "$port" 100000 "$device" "$effect" >"$home/page.log" 2>&1 &
  pids+=($!)
done
sleep 3
for side in old new; do
  kill -0 "${kpid[$side]}" 2>/dev/null || { echo "the $side korvelin ended:" >&2; cat "$work/$side/korvelin.log" >&2; exit 1; }
done

ns_of() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
threads_of() { # tid:name, run time in ns, voluntary switches
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s:%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" "$(awk '{ print $1 }' "$t/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
  done 2>/dev/null
}
ratios=()
for _ in $(seq "$windows"); do
  o0=$(ns_of "${kpid[old]}"); n0=$(ns_of "${kpid[new]}")
  to0=$(threads_of "${kpid[old]}"); tn0=$(threads_of "${kpid[new]}")
  sleep "$seconds"
  o1=$(ns_of "${kpid[old]}"); n1=$(ns_of "${kpid[new]}")
  to1=$(threads_of "${kpid[old]}"); tn1=$(threads_of "${kpid[new]}")
  ratio=$(awk -v o=$((o1 - o0)) -v n=$((n1 - n0)) 'BEGIN { printf "%.2f", (o > 0 ? n / o : 0) }')
  ratios+=("$ratio")
  awk -v o=$((o1 - o0)) -v n=$((n1 - n0)) -v s="$seconds" -v r="$ratio" \
    'BEGIN { printf "window: old %.3f %% of a core, new %.3f %%, new / old %s\n", o / 1e7 / s, n / 1e7 / s, r }'
done
printf 'median new / old: %s\n' "$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
for side in old new; do
  if [ "$side" = old ]; then a=$to0 b=$to1 pid=${kpid[old]}; else a=$tn0 b=$tn1 pid=${kpid[new]}; fi
  printf '%s threads: %s\n' "$side" "$(join <(sort <<<"$a") <(sort <<<"$b") | awk -v s="$seconds" -v pid="$pid" \
    '{ ns = $4 - $2; w = $5 - $3; n = $1; id = n; sub(/:.*/, "", id); sub(/^[0-9]+:/, "", n)
       if (id == pid) n = "GUI"; else if (n !~ /^korvelin-/) n = n "#" id
       if (ns / 1e7 / s >= 0.005 || w >= s) printf "%s %.2f%% %.0f/s %.0f µs/wake-up, ", n, ns / 1e7 / s, w / s, (w > 0 ? ns / 1e3 / w : 0) }' | sed 's/, $//')"
done
