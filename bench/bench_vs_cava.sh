#!/usr/bin/env bash
# Korvelin beside cava on the same music, on a private sound server (PulseAudio with
# module-suspend-on-idle, or PipeWire with WirePlumber and pipewire-pulse) and a null sink:
#   - CPU of korvelin with effect 172 (and 428) on a page, then of cava (60 fps, pulse input,
#     raw output to /dev/null) on the same music, one after the other, and their ratio;
#   - korvelin with effect 172 while a player streams digital silence, with nothing playing
#     (the sink suspended), and with no effect chosen;
#   - the sound-to-light delay: clicks played into the sink, timed until the first lit report
#     reaches the virtual keyboard (median, p99), with a stream kept open and with a new
#     stream per click (the capture resumes for each); and, for comparison, the sound
#     server's own share: the same clicks timed at a plain record stream of the monitor;
#   - the resident size of korvelin after its run (--soak MIN: after MIN minutes of 172);
#   - korvelin with 172 and cava side by side, at the same time over the same windows, and
#     the median of the windows' ratios (robust against a machine whose speed drifts).
# CPU is the scheduler's run time of every thread (/proc/PID/task/*/schedstat, in ns) over
# windows of S seconds, repeated R times; the medians are printed (the machine may be busy
# with other work). Per thread: % of a core, wake-ups per second and µs of CPU per wake-up.
# Wake-ups: context switches per second of all korvelin threads (/proc/PID/task/*/status).
#
# Usage: bench/bench_vs_cava.sh [--pipewire] [--build DIR] [--seconds S] [--repeats R]
#                               [--clicks N] [--soak MIN] [--sound-server pulse|pipewire|auto]
#                               [--delay-only] [--profile S]
# --delay-only measures the sound server's share and the sound-to-light delays, nothing else.
# --profile S records korvelin with perf (DWARF call graphs) for S seconds of music with 172
# and with 428, prints the top entries of each thread and nothing else; the recordings stay
# in bench-profile/ (perf report -i bench-profile/172.data).
# --sound-server is handed to korvelin (default auto: natively on PipeWire). With --pipewire the
# sound-to-light delays are measured for both PipeWire paths, native and through
# pipewire-pulse, in the same run.
# Measures korvelin and bench_sound_to_light as built in DIR; by default it configures and
# builds them itself in build-bench as a Release build, like the program users run (a Debug
# build costs several times the CPU and says nothing about the product).
# Needs python3 and the packages cava, pulseaudio-utils and pulseaudio (or pipewire, pipewire-pulse,
# wireplumber, dbus-daemon with --pipewire); cava is installed when missing and run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

build= seconds=20 repeats=3 clicks=150 soak=0 delay_only=0 server=pulse via=auto profile=0
while [ $# -gt 0 ]; do
  case "$1" in
  --pipewire) server=pipewire ;;
  --build) build=$2; shift ;;
  --seconds) seconds=$2; shift ;;
  --repeats) repeats=$2; shift ;;
  --clicks) clicks=$2; shift ;;
  --soak) soak=$2; shift ;;
  --delay-only) delay_only=1 ;;
  --profile) profile=$2; shift ;;
  --sound-server) via=$2; shift ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build" ]; then
  build=build-bench
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target korvelin bench_sound_to_light >/dev/null
fi
korvelin="$build/src/korvelin"
tool="$build/bench/bench_sound_to_light"
for bin in "$korvelin" "$tool"; do
  [ -x "$bin" ] || { echo "missing $bin (cmake --build $build --target korvelin bench_sound_to_light)" >&2; exit 2; }
done
if ! command -v cava >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cava >/dev/null
  else
    echo "cava is missing (apt-get install cava)" >&2; exit 2
  fi
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/runtime" "$work/data" "$work/config" "$work/state"
chmod 700 "$work/runtime"
export HOME="$work" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export PULSE_RUNTIME_PATH="$work/runtime/pulse" PULSE_STATE_PATH="$work/state" QT_QPA_PLATFORM=offscreen
unset DISPLAY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER

server_pids=()
start_server() {
  server_pids=()
  if [ "$server" = pulse ]; then
    export PULSE_SERVER="unix:$work/native"
    # --system=no lets it run as root with a per-user setup all the same.
    pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 \
      --realtime=no --high-priority=no --log-target=stderr \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
      -L "module-null-sink sink_name=bench rate=48000 channels=2" \
      -L "module-suspend-on-idle timeout=3" 2>>"$work/server.log" &
    server_pids+=($!)
  else
    if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
      dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" 2>>"$work/server.log" &
      pids+=($!)
      export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
      for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
    fi
    rm -f "$XDG_RUNTIME_DIR/pipewire-0" # a killed daemon's; the wait below is for the new one
    pipewire 2>>"$work/server.log" &
    server_pids+=($!)
    # WirePlumber gives up at once when the daemon's socket is not there yet.
    for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
    wireplumber 2>>"$work/server.log" &
    server_pids+=($!)
    pipewire-pulse 2>>"$work/server.log" &
    server_pids+=($!)
  fi
  pids+=("${server_pids[@]}")
  for _ in $(seq 500); do pactl info >/dev/null 2>&1 && break; sleep 0.01; done
  pactl info >/dev/null 2>&1 || { echo "the sound server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
  if [ "$server" = pipewire ]; then
    pactl load-module module-null-sink sink_name=bench rate=48000 channels=2 \
      sink_properties=session.suspend-timeout-seconds=3 >/dev/null
    for _ in $(seq 50); do pactl list sinks short | grep -q bench && break; sleep 0.1; done
  fi
  pactl set-default-sink bench
}
kill_server() {
  for ((i = ${#server_pids[@]} - 1; i >= 0; i--)); do kill -9 "${server_pids[i]}" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
start_server
echo "sound server: $(pactl info | sed -n 's/^Server Name: //p')"
# With --pipewire the side by side and the delays run on both PipeWire paths, native and
# through pipewire-pulse.
paths=("$via")
[ "$server" = pipewire ] && [ "$via" = auto ] && paths=(pipewire pulse)
chosen=$via

music_seconds=$(( (repeats * seconds + 15) * 3 + 60 * soak ))
"$tool" music "$work/music.raw" "$music_seconds"

player=
start_player() { # start_player <file>: loops it into the sink
  stop_player
  (while :; do pacat --playback --raw --device=bench --format=float32le --rate=48000 \
    --channels=2 "$1" || sleep 1; done) &
  player=$!
  pids+=("$player")
}
play() { start_player "$1"; sleep 1; }
stop_player() {
  if [ -n "$player" ]; then
    local kids
    kids=$(pgrep -P "$player" || true)
    kill "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
    [ -n "$kids" ] && kill $kids 2>/dev/null || true
    player=
  fi
}
sink_state() { pactl list sinks short | awk '$2 == "bench" { print $NF }'; }

ns_of() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
switches_of() { # voluntary context switches (sleeps ended by a wake-up) of every thread
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }'
}
threads_of() { # per thread: name#id, CPU time in ns (the scheduler's), voluntary switches
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s#%s %s %s\n' "$(tr ' ' _ <"$t/comm")" "${t##*/}" "$(awk '{ print $1 }' "$t/schedstat")" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status")"
  done 2>/dev/null
}
# thread_lines <pid>: sets threads from the window between t0 and t1 (threads_of): per thread
# its name, % of a core, wake-ups per second and µs of CPU per wake-up. The GUI thread is the
# one whose id is the process's; other threads are told apart by id, which is shown only for
# threads without a name of their own (a library's, such as PipeWire's data thread, which
# takes the process's name).
thread_lines() {
  threads=$(join <(sort <<<"$t0") <(sort <<<"$t1") 2>/dev/null | awk -v s="$seconds" -v pid="$1" \
    '{ ns = $4 - $2; c = ns / 1e7 / s; n = $1; id = n; sub(/.*#/, "", id)
       if (id == pid) n = "GUI"; else if (n ~ /^korvelin-/) sub(/#.*/, "", n)
       w = $5 - $3
       if (c >= 0.005 || w >= s) printf "%s %.2f%% %.0f/s %.0f µs/wake-up, ", n, c, w / s, (w > 0 ? ns / 1e3 / w : 0) }')
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# measure <pid>: sets cpu (median % of one core) and wakes (median context switches per second)
measure() {
  local cpus=() rates=() c0 c1 s0 s1 t0 t1
  for _ in $(seq "$repeats"); do
    c0=$(ns_of "$1"); s0=$(switches_of "$1"); t0=$(threads_of "$1")
    sleep "$seconds"
    c1=$(ns_of "$1"); s1=$(switches_of "$1"); t1=$(threads_of "$1")
    cpus+=("$(awk -v t=$((c1 - c0)) -v s="$seconds" 'BEGIN { printf "%.3f", t / 1e7 / s }')")
    rates+=("$(awk -v n=$((s1 - s0)) -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')")
  done
  thread_lines "$1"
  cpu=$(printf '%s\n' "${cpus[@]}" | median)
  wakes=$(printf '%s\n' "${rates[@]}" | median)
  runs="${cpus[*]}"
}
# measure_pair <pid> <pid>: both over the same windows; sets pair_k, pair_c (median % of a
# core) and pair_ratio (median of the windows' ratios), with the single windows in arrays
measure_pair() {
  local k0 k1 c0 c1
  pair_ks=() pair_cs=() pair_ratios=()
  for _ in $(seq "$repeats"); do
    k0=$(ns_of "$1"); c0=$(ns_of "$2"); t0=$(threads_of "$1")
    sleep "$seconds"
    k1=$(ns_of "$1"); c1=$(ns_of "$2"); t1=$(threads_of "$1")
    pair_ks+=("$(awk -v a="$k0" -v b="$k1" -v s="$seconds" 'BEGIN { printf "%.3f", (b - a) / 1e7 / s }')")
    pair_cs+=("$(awk -v a="$c0" -v b="$c1" -v s="$seconds" 'BEGIN { printf "%.3f", (b - a) / 1e7 / s }')")
    pair_ratios+=("$(awk -v k="$((k1 - k0))" -v c="$((c1 - c0))" 'BEGIN { printf "%.2f", (c > 0 ? k / c : 0) }')")
  done
  pair_k=$(printf '%s\n' "${pair_ks[@]}" | median)
  pair_c=$(printf '%s\n' "${pair_cs[@]}" | median)
  pair_ratio=$(printf '%s\n' "${pair_ratios[@]}" | median)
  thread_lines "$1"
}
report() {
  printf '  %-44s %6.3f %% of a core (runs: %s), %s wake-ups/s\n' "$1" "$cpu" "$runs" "$wakes"
  [ -n "${2:-}" ] && [ -n "$threads" ] && printf '      threads: %s\n' "${threads%, }"
  return 0
}
# Resident size, and the part of it that is korvelin's own: most of the resident pages are
# shared libraries (Qt, TLS), shared with every other Qt program and counted in full here.
rss_of() {
  local private
  private=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } END { printf "%.1f", s / 1024 }' "/proc/$1/smaps" 2>/dev/null)
  awk -v p="$private" '/VmRSS/ { printf "%.1f MB (private %s MB)", $2 / 1024, p }' "/proc/$1/status"
}

device='{"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4","ConnectType":"USB","Vid":"1209","Pid":"0007"}}'
effect_cmd() { echo "{\"Cmd\":\"ChangeEffect\",\"CmdId\":2,\"Data\":{\"Mode\":$1}}"; }

kpid= page= kbd=
start_korvelin() { # start_korvelin <socket> <page commands...>
  local socket=$1; shift
  port=$((20000 + RANDOM % 20000))
  "$korvelin" --port "$port" --hid-emulator "$socket" --sound-server "$via" >>"$work/korvelin.log" 2>&1 &
  kpid=$!
  pids+=("$kpid")
  for _ in $(seq 50); do python3 - "$port" <<<'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])))' 2>/dev/null && break; sleep 0.1; done
  python3 bench/page_session.py "$port" 100000 "$@" >"$work/page.log" &
  page=$!
  pids+=("$page")
  sleep 2
}
stop_korvelin() {
  kill "$page" 2>/dev/null || true; wait "$page" 2>/dev/null || true
  kill "$kpid" 2>/dev/null || true; wait "$kpid" 2>/dev/null || true
}
start_keyboard() {
  "$tool" keyboard "$work/vkbd.sock" &
  kbd=$!
  pids+=("$kbd")
  for _ in $(seq 50); do [ -S "$work/vkbd.sock" ] && break; sleep 0.1; done
}

if [ "$profile" -gt 0 ]; then
  command -v perf >/dev/null || { echo "perf is missing (apt-get install linux-perf)" >&2; exit 2; }
  mkdir -p bench-profile
  start_keyboard
  for effect in 172 428; do
    play "$work/music.raw"
    start_korvelin "$work/vkbd.sock" "$device" "$(effect_cmd $effect)"
    data="bench-profile/$effect.data"
    perf record -q -F 10000 --call-graph dwarf,16384 -p "$kpid" -o "$data" -- sleep "$profile" \
      >/dev/null 2>"$work/perf.log" || { cat "$work/perf.log" >&2; exit 1; }
    echo "effect $effect, $profile s of music: share of korvelin's samples per thread, then each"
    echo "thread's top entries (share of that thread's samples, self)"
    report=(perf report -i "$data" --no-children -g none --stdio)
    # By thread ("pid" is the thread id here): PipeWire's data thread has the process's name, like the GUI thread.
    "${report[@]}" --sort pid 2>/dev/null | grep -E '^ +[0-9]' | head -n 8 || true
    for thread in $("${report[@]}" --sort pid 2>/dev/null | awk '/^ +[0-9]/ && $1 + 0 >= 2 { print $2 }'); do
      tid=${thread%%:*}
      echo "  thread $thread$([ "$tid" = "$kpid" ] && echo " (GUI)"):"
      "${report[@]}" --tid "$tid" --percentage relative --sort dso,sym 2>/dev/null |
        grep -E '^ +[0-9]' | head -n 14 | sed 's/^/   /' || true
    done
    stop_korvelin
  done
  stop_player
  exit 0
fi

if [ "$delay_only" = 0 ]; then
start_keyboard
declare -A effect_cpu
for effect in 172 428; do
  play "$work/music.raw"
  start_korvelin "$work/vkbd.sock" "$device" "$(effect_cmd $effect)"
  echo "korvelin, effect $effect, page connected:"
  measure "$kpid"; report "music" threads; effect_cpu[$effect]=$cpu
  if [ "$effect" = 172 ]; then
    play /dev/zero
    measure "$kpid"; report "a player streaming digital silence" threads
    stop_player
    for _ in $(seq 150); do [ "$(sink_state)" = SUSPENDED ] && break; sleep 0.2; done
    sleep 1
    measure "$kpid"; report "nothing playing (sink $(sink_state))" threads
  fi
  if [ "$soak" -gt 0 ] && [ "$effect" = 172 ]; then
    play "$work/music.raw"
    sleep $((60 * soak))
    echo "  resident size after a $soak-minute soak with music: $(rss_of "$kpid")"
  else
    echo "  resident size after the run: $(rss_of "$kpid")"
  fi
  stop_korvelin
done

play "$work/music.raw"
start_korvelin "$work/vkbd.sock" "$device"
echo "korvelin, no effect chosen, page connected:"
measure "$kpid"; report "music"
stop_korvelin
stop_player
kill "$kbd"; wait "$kbd" 2>/dev/null || true

cat >"$work/cava.conf" <<EOF
[general]
framerate = 60
[input]
method = pulse
source = bench.monitor
[output]
method = raw
raw_target = /dev/null
data_format = binary
EOF
play "$work/music.raw"
cava -p "$work/cava.conf" >/dev/null 2>"$work/cava.log" &
cpid=$!
pids+=("$cpid")
sleep 2
echo "cava, 60 fps, pulse input, raw output to /dev/null:"
measure "$cpid"; report "music"; cava_cpu=$cpu
kill "$cpid"; wait "$cpid" 2>/dev/null || true
stop_player

for effect in 172 428; do
  awk -v k="${effect_cpu[$effect]}" -v c="$cava_cpu" -v e="$effect" \
    'BEGIN { printf "ratio korvelin %s / cava: %.2f (goal at most %s)\n", e, (c > 0 ? k / c : 0), (e == 428 ? "0.50" : "0.40") }'
done

# Side by side: korvelin with 172 and cava at the same time on the same music, measured over
# the same windows. A machine whose speed drifts (a busy host under a virtual machine) then
# changes both alike; the ratio is the median of the windows' ratios. CPU time here is the
# scheduler's exact run time of every thread (/proc/PID/task/*/schedstat, nanoseconds).
start_keyboard
for via in "${paths[@]}"; do
echo "side by side, korvelin 172 (--sound-server $via) and cava at the same time on the same music:"
play "$work/music.raw"
start_korvelin "$work/vkbd.sock" "$device" "$(effect_cmd 172)"
cava -p "$work/cava.conf" >/dev/null 2>>"$work/cava.log" &
cpid=$!
pids+=("$cpid")
sleep 2
measure_pair "$kpid" "$cpid"
printf '  korvelin %s %% of a core (runs: %s), cava %s %% (runs: %s)\n' "$pair_k" "${pair_ks[*]}" "$pair_c" "${pair_cs[*]}"
printf '  ratio korvelin 172 / cava: %s (windows: %s; goal at most 0.40)\n' "$pair_ratio" "${pair_ratios[*]}"
[ -n "$threads" ] && printf '      korvelin threads: %s\n' "${threads%, }"
kill "$cpid"; wait "$cpid" 2>/dev/null || true
stop_korvelin
stop_player
done
via=$chosen
kill "$kbd"; wait "$kbd" 2>/dev/null || true

fi
echo "the sound server's own share (click played -> a plain record stream of the monitor gets it):"
for ms in 5 30; do
  "$tool" delay "$work/delay.sock" bench "$clicks" --listen "$ms" --warmup 2 >"$work/delay.out" 2>&1 || true
  rm -f "$work/delay.sock"
  echo "  fragments of $ms ms$([ "$ms" = 30 ] && echo ", as korvelin asks"): $(tail -n 1 "$work/delay.out")"
done
for via in "${paths[@]}"; do
echo "sound to light, effect 172, --sound-server $via (click played -> first lit report at the keyboard):"
for mode in "" --pause --reopen; do
  rm -f "$work/delay.sock"
  "$tool" delay "$work/delay.sock" bench "$clicks" $mode --warmup 6 >"$work/delay.out" 2>&1 &
  dpid=$!
  pids+=("$dpid")
  for _ in $(seq 50); do [ -S "$work/delay.sock" ] && break; sleep 0.1; done
  start_korvelin "$work/delay.sock" "$device" "$(effect_cmd 172)"
  wait "$dpid" || true
  case "$mode" in
  --pause) label="the player pauses between clicks (capture resumes)" ;;
  --reopen) label="a new player stream per click (capture resumes)" ;;
  *) label="player stream kept open" ;;
  esac
  echo "  $label: $(tail -n 1 "$work/delay.out")"
  stop_korvelin
done
done
via=$chosen
grep -ah "PipeWire capture:" "$work/data"/*/Log.txt 2>/dev/null | tail -n 3 | sed 's/^/  korvelin log: /' || true

if [ "$delay_only" = 0 ]; then
echo "sound server killed and started again (effect 172, music):"
start_keyboard
play "$work/music.raw"
start_korvelin "$work/vkbd.sock" "$device" "$(effect_cmd 172)"
now_ms() { date +%s%3N; }
resumes=()
for _ in $(seq "$repeats"); do
  for _ in $(seq 100); do [ -n "$(pactl list source-outputs short 2>/dev/null)" ] && break; sleep 0.05; done
  stop_player
  kill_server
  sleep 2
  start_server
  start_player "$work/music.raw"
  back=$(now_ms)
  resumed=
  for _ in $(seq 1000); do
    if [ -n "$(pactl list source-outputs short 2>/dev/null)" ]; then resumed=$(now_ms); break; fi
    sleep 0.01
  done
  if [ -n "$resumed" ]; then resumes+=($((resumed - back))); else resumes+=(timeout); fi
done
echo "  capture stream back, from the server answering and a player starting: ${resumes[*]} ms"
stop_korvelin
stop_player
fi
