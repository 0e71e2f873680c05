#!/usr/bin/env python3
"""Korvelin under the faults of a long day, one line per minute.

Usage: bench/soak.py BUILD/src/korvelin [--minutes 120] [--sound-server pulse|pipewire]
                     [--client pulse|pipewire] [--wrap heaptrack] [--reconnect 10]
                     [--replug 30] [--restart 300]

Starts a private sound server (PulseAudio, or PipeWire with WirePlumber and pipewire-pulse)
with a null sink that plays the benchmark's music in a loop, a virtual keyboard (korvelin-vkbd)
and KORVELIN on both, headless in a private home. A page lights effect 172 and pings every
20 ms; it reconnects every RECONNECT seconds, the keyboard is unplugged and plugged again every
REPLUG seconds (1 s apart) and the sound server is killed and started again every RESTART
seconds (the first time 30 s early, so that no minute's figures fall on a restart). Each minute prints the resident size (with the heap, the other anonymous memory and
the count of anonymous mappings, which tells malloc's arenas apart), open fds, threads, the
page's ping p50/p99/max, lost pings, and lit frames per second at the keyboard. At the end:
the resident size against its value at minute 5 (goal: within 2 MB) and the slowest ping
(goal: under 50 ms). Exits 1 when a goal is missed. Standard library only.

--client is the road korvelin captures on (its --sound-server; default: the server's own, so
pipewire-pulse serves the pulse road when --sound-server is pipewire and --client pulse).
--wrap runs KORVELIN under a tool (its words are put before the command); the figures are
then those of the korvelin process below it. A fault never falls on a minute's figures:
they are taken first.

The memory columns, from /proc/PID/smaps: "heap" is malloc's main arena, "arenas" the
resident part and count of the other threads' arenas (64 MiB-aligned mappings), "anon" the
other anonymous memory (large allocations, thread stacks), "shm" memory shared with the sound
server (its buffers). Korvelin's standard error goes to korvelin.stderr in the private home.
"""
import argparse
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_session import (Page, free_port, percentile, private_env,  # noqa: E402
                          stop_process, wait_for_port)

DEVICE = ('{"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4",'
          '"ConnectType":"USB","Vid":"1209","Pid":"0007"}}')
EFFECT = '{"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172}}'
GOAL_GROWTH_MB = 2
GOAL_PING_MS = 50


class SoundServer:
    """A private sound server with the null sink "soak" and a player looping `music`."""

    def __init__(self, kind, home, env, music):
        self.kind, self.home, self.env, self.music = kind, home, env, music
        self.log = open(os.path.join(home, "server.log"), "ab")
        self.daemons, self.player, self.bus = [], None, None
        env["PULSE_RUNTIME_PATH"] = os.path.join(env["XDG_RUNTIME_DIR"], "pulse")
        env["PULSE_STATE_PATH"] = os.path.join(home, "state")
        env.pop("DISPLAY", None)
        if kind == "pulse":
            env["PULSE_SERVER"] = "unix:" + os.path.join(home, "native")
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        else:
            env.pop("PULSE_SERVER", None)
            bus = os.path.join(home, "bus")
            self.bus = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                 "--address=unix:path=" + bus], env=env, stdout=self.log, stderr=self.log)
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
            wait_for(lambda: os.path.exists(bus), 5)

    def _spawn(self, argv):
        self.daemons.append(subprocess.Popen(argv, env=self.env, stdout=self.log,
                                             stderr=self.log))

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True,
                              text=True).returncode == 0

    def start(self):
        if self.kind == "pulse":
            native = os.path.join(self.home, "native")
            if os.path.exists(native):
                os.unlink(native)
            self._spawn(["pulseaudio", "-n", "--daemonize=no", "--system=no",
                         "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                         "--disable-shm=yes", "--log-target=stderr", "-L",
                         f"module-native-protocol-unix auth-anonymous=1 socket={native}",
                         "-L", "module-null-sink sink_name=soak rate=48000 channels=2"])
        else:
            socket_path = os.path.join(self.env["XDG_RUNTIME_DIR"], "pipewire-0")
            if os.path.exists(socket_path):
                os.unlink(socket_path)  # a killed daemon's: the wait is for the new one
            self._spawn(["pipewire"])
            wait_for(lambda: os.path.exists(socket_path), 5)
            self._spawn(["wireplumber"])
            self._spawn(["pipewire-pulse"])
        if not wait_for(lambda: self.pactl("info"), 10):
            raise RuntimeError("the sound server did not start")
        if self.kind != "pulse":
            self.pactl("load-module", "module-null-sink", "sink_name=soak", "rate=48000",
                       "channels=2")
            wait_for(lambda: "soak" in subprocess.run(
                ["pactl", "list", "sinks", "short"], env=self.env, capture_output=True,
                text=True).stdout, 10)
        self.pactl("set-default-sink", "soak")
        loop = ("while :; do pacat --playback --raw --device=soak --format=float32le "
                f"--rate=48000 --channels=2 {shlex.quote(self.music)} || sleep 1; done")
        self.player = subprocess.Popen(["sh", "-c", loop], env=self.env, stdout=self.log,
                                       stderr=self.log, start_new_session=True)

    def kill(self):
        if self.player:
            os.killpg(self.player.pid, signal.SIGKILL)
            self.player.wait()
            self.player = None
        for daemon in reversed(self.daemons):
            daemon.kill()
            daemon.wait()
        self.daemons = []

    def close(self):
        self.kill()
        if self.bus:
            self.bus.kill()
            self.bus.wait()
        self.log.close()


class Keyboard:
    """korvelin-vkbd on its own socket; counts lit reports as they are printed."""

    def __init__(self, program, socket_path, env):
        self.process = subprocess.Popen([program, "--socket", socket_path], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        if not self.process.stdout.readline().startswith("listening"):
            raise RuntimeError("korvelin-vkbd did not listen")
        self.lit = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("report") and "lit=0" not in line:
                with self.lock:
                    self.lit += 1

    def take_lit(self):
        with self.lock:
            lit, self.lit = self.lit, 0
        return lit

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def close(self):
        try:
            self.send("quit")
            self.process.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def korvelin_pid(top):
    """`top` or, under a wrapping tool, the korvelin process below it."""
    todo = [top]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/comm") as comm:
                if comm.read().strip() == "korvelin":
                    return pid
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                todo += [int(c) for c in children.read().split()]
        except OSError:
            pass
    return None


def memory_of(pid):
    """Resident MB: all, [heap], other arenas (MB, count), other anonymous memory."""
    rss = heap = arenas = anon = 0
    count, kind = 0, None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            words = line.split()
            if "-" in words[0] and not words[0].endswith(":"):
                start = int(words[0].split("-")[0], 16)
                path = words[5] if len(words) > 5 else ""
                if path == "[heap]":
                    kind = "heap"
                elif path:
                    kind = "file"
                elif start % (64 << 20) == 0 and words[1] == "rw-p":
                    kind = "arena"  # glibc puts every other arena at a 64 MiB boundary
                    count += 1
                else:
                    kind = "anon"
            elif words[0] == "Rss:":
                kb = int(words[1])
                rss += kb
                heap += kb if kind == "heap" else 0
                arenas += kb if kind == "arena" else 0
                anon += kb if kind == "anon" else 0
    return rss / 1024, heap / 1024, arenas / 1024, count, anon / 1024


def fds_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("korvelin")
    parser.add_argument("--minutes", type=float, default=120)
    parser.add_argument("--sound-server", choices=("pulse", "pipewire"), default="pulse")
    parser.add_argument("--client", choices=("pulse", "pipewire"))
    parser.add_argument("--wrap", default="")
    parser.add_argument("--reconnect", type=float, default=10)
    parser.add_argument("--replug", type=float, default=30)
    parser.add_argument("--restart", type=float, default=300)
    args = parser.parse_args()
    # A SIGTERM ends the run as the end of its minutes does: everything started is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    build = os.path.dirname(os.path.dirname(os.path.abspath(args.korvelin)))
    vkbd = os.path.join(build, "tools", "virtual-keyboard", "korvelin-vkbd")
    tool = os.path.join(build, "bench", "bench_sound_to_light")
    for program in (args.korvelin, vkbd, tool):
        if not os.access(program, os.X_OK):
            print(f"missing {program}", file=sys.stderr)
            return 2

    with tempfile.TemporaryDirectory() as home:
        env = private_env(home)
        env["HOME"] = home
        env["QT_QPA_PLATFORM"] = "offscreen"
        music = os.path.join(home, "music.raw")
        subprocess.run([tool, "music", music, "60"], check=True, stdout=subprocess.DEVNULL)
        server = SoundServer(args.sound_server, home, env, music)
        keyboard = process = pid = None
        try:
            server.start()
            keyboard = Keyboard(vkbd, os.path.join(home, "vkbd.sock"), env)
            port = free_port()
            errors = os.path.join(home, "korvelin.stderr")
            process = subprocess.Popen(
                shlex.split(args.wrap) +
                [args.korvelin, "--hid-emulator", os.path.join(home, "vkbd.sock"), "--port",
                 str(port), "--sound-server", args.client or args.sound_server],
                env=env, stdout=subprocess.DEVNULL, stderr=open(errors, "wb"))
            if not wait_for_port(port, process, 60):
                print("korvelin did not start", file=sys.stderr)
                return 2
            pid = korvelin_pid(process.pid)
            return soak(args, port, pid, keyboard, server)
        finally:
            if process:
                # Under a wrapping tool korvelin is its child: it is ended first, by itself.
                if pid and pid != process.pid:
                    os.kill(pid, signal.SIGTERM)
                stop_process(process, 60)
            if keyboard:
                keyboard.close()
            server.close()


def open_page(port):
    page = Page(port)
    if not page.command(DEVICE, "ChangeDevice") or not page.command(EFFECT, "ChangeEffect"):
        raise RuntimeError("the page's commands were not answered")
    return page


def shmem_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("RssShmem:"):
                return int(line.split()[1]) / 1024
    return 0.0


def soak(args, port, pid, keyboard, server):
    print("min   RSS MB  heap arenas(n)  anon  shm  fds thr   ping p50   p99    max lost  lit/s  "
          "notes", flush=True)
    start = time.monotonic()
    end = start + args.minutes * 60
    page = open_page(port)
    next_reconnect = start + args.reconnect
    next_unplug = start + args.replug
    plug_at = None
    # Half a minute before the minute ends: each minute's figures come 30 s after a restart.
    next_restart = start + max(args.restart - 30, 1)
    restart = None
    minute, pings, lost, notes = 1, [], 0, []
    keyboard.take_lit()
    minute_start = start
    rows = []
    while time.monotonic() < end:
        if time.monotonic() - minute_start >= 60:
            seconds = time.monotonic() - minute_start
            rss, heap, arenas, count, anon = memory_of(pid)
            pings.sort()
            rows.append((rss, pings[-1] * 1000 if pings else float("inf")))
            print(f"{minute:3d}  {rss:7.1f} {heap:5.1f} {arenas:6.1f}({count:2d}) {anon:5.1f} "
                  f"{shmem_of(pid):4.1f} {fds_of(pid):4d} "
                  f"{threads_of(pid):3d}   {percentile(pings, 0.5):8.1f} "
                  f"{percentile(pings, 0.99):5.1f} {pings[-1] * 1000:6.1f} {lost:4d} "
                  f"{keyboard.take_lit() / seconds:6.1f}  {', '.join(notes)}", flush=True)
            minute, pings, lost, notes = minute + 1, [], 0, []
            minute_start = time.monotonic()
        now = time.monotonic()
        if now >= next_reconnect:
            page.sock.close()
            page = open_page(port)
            next_reconnect += args.reconnect
        if now >= next_unplug:
            keyboard.send("unplug 0")
            plug_at = now + 1
            next_unplug += args.replug
        if plug_at and now >= plug_at:
            keyboard.send("plug 0")
            plug_at = None
        if now >= next_restart and restart is None:
            def again():
                server.kill()
                server.start()
            restart = threading.Thread(target=again)
            restart.start()
            notes.append("sound server restarted")
            next_restart += args.restart
        if restart and not restart.is_alive():
            restart.join()
            restart = None
        took = page.ping(5)
        if took == float("inf"):
            lost += 1
            page.sock.close()
            page = open_page(port)
        else:
            pings.append(took)
        page.messages(0.02)
    if restart:
        restart.join()
    page.sock.close()
    if len(rows) < 5:
        return 0
    growth = max(r[0] for r in rows[4:]) - rows[4][0]
    slowest = max(r[1] for r in rows)
    print(f"resident size: {rows[4][0]:.1f} MB at minute 5, at most {growth:+.1f} MB later "
          f"(goal: within {GOAL_GROWTH_MB} MB); slowest ping {slowest:.1f} ms "
          f"(goal: under {GOAL_PING_MS} ms)")
    return 0 if growth <= GOAL_GROWTH_MB and slowest < GOAL_PING_MS else 1


if __name__ == "__main__":
    sys.exit(main())
