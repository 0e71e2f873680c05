#!/usr/bin/env python3
"""The page's ping through keyboard re-plugs.

Usage: bench/replug_ping.py BUILD/src/korvelin [--replugs 20] [--answer-delay MS]
                            [--sound-server pulse|pipewire] [--vkbd BUILD/.../korvelin-vkbd]

Starts KORVELIN as bench/soak.py does (private sound server with music, korvelin-vkbd, a page
lighting effect 172) and pings every 20 ms. Every 3 s the keyboard is unplugged and, 1 s later,
plugged again; with --answer-delay it answers its code queries that many ms late, as a slow
keyboard does. Prints ping p50/p99/max in the 2 s after each plug-in (when the keyboard is
reopened and asked for its code) and for the quiet time between, how many re-plugs ended
with lit frames at the keyboard again, and exits 1 when the slowest ping is 50 ms or more.
Standard library only.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_session import percentile, private_env, stop_process, wait_for_port  # noqa: E402
from page_session import free_port  # noqa: E402
from soak import Keyboard, SoundServer, open_page  # noqa: E402

GOAL_MS = 50


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("korvelin")
    parser.add_argument("--replugs", type=int, default=20)
    parser.add_argument("--answer-delay", type=int, default=0)
    parser.add_argument("--sound-server", choices=("pulse", "pipewire"), default="pipewire")
    parser.add_argument("--vkbd", help="korvelin-vkbd (default: the one of KORVELIN's build)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    build = os.path.dirname(os.path.dirname(os.path.abspath(args.korvelin)))
    vkbd = args.vkbd or os.path.join(build, "tools", "virtual-keyboard", "korvelin-vkbd")
    tool = os.path.join(os.path.dirname(vkbd), "..", "..", "bench", "bench_sound_to_light")

    with tempfile.TemporaryDirectory() as home:
        env = private_env(home)
        env["HOME"] = home
        env["QT_QPA_PLATFORM"] = "offscreen"
        music = os.path.join(home, "music.raw")
        subprocess.run([tool, "music", music, "30"], check=True, stdout=subprocess.DEVNULL)
        server = SoundServer(args.sound_server, home, env, music)
        keyboard = process = None
        try:
            server.start()
            keyboard = Keyboard(vkbd, os.path.join(home, "vkbd.sock"), env)
            if args.answer_delay:
                keyboard.send(f"delay 0 {args.answer_delay}")
            port = free_port()
            process = subprocess.Popen(
                [args.korvelin, "--hid-emulator", os.path.join(home, "vkbd.sock"), "--port",
                 str(port), "--sound-server", args.sound_server],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for_port(port, process, 60):
                print("korvelin did not start", file=sys.stderr)
                return 2
            return measure(args, port, keyboard)
        finally:
            if process:
                stop_process(process, 30)
            if keyboard:
                keyboard.close()
            server.close()


def measure(args, port, keyboard):
    page = open_page(port)
    replug, quiet, relit = [], [], 0
    for _ in range(args.replugs):
        keyboard.send("unplug 0")
        end = time.monotonic() + 1
        while time.monotonic() < end:
            quiet.append(page.ping(5))
            page.messages(0.02)
        keyboard.send("plug 0")
        keyboard.take_lit()
        end = time.monotonic() + 2
        while time.monotonic() < end:
            replug.append(page.ping(5))
            page.messages(0.02)
        relit += keyboard.take_lit() > 0
    page.sock.close()
    for name, pings in (("after each plug-in (2 s)", replug), ("between", quiet)):
        pings.sort()
        print(f"{name}: ping p50 {percentile(pings, 0.5):.1f} ms, p99 "
              f"{percentile(pings, 0.99):.1f} ms, max {pings[-1] * 1000:.1f} ms "
              f"({len(pings)} pings)")
    print(f"lit frames at the keyboard again after {relit} of {args.replugs} re-plugs")
    slowest = max(replug[-1], quiet[-1]) * 1000
    return 0 if slowest < GOAL_MS and relit == args.replugs else 1


if __name__ == "__main__":
    sys.exit(main())
