#!/usr/bin/env python3
"""The owner's page while another user floods Korvelin's control port.

Usage: bench/control_port_flood.py KORVELIN [--hold 18000] [--seconds 12] [--before 4]

Must run as root: KORVELIN runs as the caller, the flood as nobody. Starts KORVELIN headless
in a private home (virtual keyboard, demo music, a free port) and opens the owner's page,
which lights effect 172 and pings every 20 ms. After BEFORE seconds a process of nobody
makes HOLD loopback connections to a listener of its own (so the kernel's TCP tables grow
by twice as many rows) and then, for SECONDS, connects to Korvelin's port and resets each
connection at once, in batches, as fast as it can; midway the owner opens a second page.
Prints the owner's ping (p50, p99, max) and frames per second to the page before and
during the flood, how many connections the flood made, and the time the second page took;
exits 1 when the p99 during the flood is 50 ms or more. Loopback only; everything ends by
itself (the flood after SECONDS, the script after SECONDS + BEFORE + about 40 s at most).
Standard library only.
"""
import argparse
import os
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_session import (Page, free_port, handshake, percentile, private_env,  # noqa: E402
                          stop_process, wait_for_port)

NOBODY = 65534
GOAL_P99_MS = 50
DEVICE = ('{"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4",'
          '"ConnectType":"USB","Vid":"1209","Pid":"0007"}}')
EFFECT = '{"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172}}'


def measure(page, seconds, halfway=None):
    pings, frames, start = [], page.frames, time.monotonic()
    called = halfway is None
    while time.monotonic() < start + seconds:
        pings.append(page.ping())
        if not called and time.monotonic() >= start + seconds / 2:
            called = True
            halfway()
        page.messages(0.02)
    took = time.monotonic() - start
    return sorted(pings), (page.frames - frames) / took


def flood_child(port, hold, seconds):
    """Runs as nobody: holds its own connections, then connects and resets against `port`."""
    # Connections left in the accept queues of its listeners cost one descriptor each.
    listeners, held = [], []
    while len(held) < hold:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        listeners.append(listener)
        before = len(held)
        for _ in range(min(socket.SOMAXCONN, 4096, hold - len(held))):
            try:
                held.append(socket.create_connection(listener.getsockname(), timeout=0.5))
            except OSError:
                break
        if len(held) == before:
            break
    print(f"held {len(held)}", flush=True)
    linger = struct.pack("ii", 1, 0)
    made, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        batch = []
        for _ in range(64):
            peer = socket.socket()
            peer.setblocking(False)
            try:
                peer.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            except OSError:
                peer.close()
                continue
            batch.append(peer)
        ready = select.poll()
        for peer in batch:
            ready.register(peer, select.POLLOUT)
        ready.poll(50)
        for peer in batch:
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            peer.close()  # a reset
        made += len(batch)
    print(f"made {made}", flush=True)


def python_for_nobody():
    """This interpreter, or the system's when nobody cannot reach this one."""
    path = os.path.realpath(sys.executable)
    folder = os.path.dirname(path)
    while folder != "/":
        if not os.stat(folder).st_mode & 0o001:
            return shutil.which("python3", path="/usr/bin:/bin") or sys.executable
        folder = os.path.dirname(folder)
    return path


def become_nobody(files):
    def change():
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        files_now = files if hard == resource.RLIM_INFINITY else min(files, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (files_now, hard))
        os.setgroups([])
        os.setresgid(NOBODY, NOBODY, NOBODY)
        os.setresuid(NOBODY, NOBODY, NOBODY)
    return change


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("korvelin")
    parser.add_argument("--hold", type=int, default=18000)
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("--before", type=float, default=4)
    parser.add_argument("--flood-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.flood_child:
        flood_child(args.flood_child, args.hold, args.seconds)
        return 0
    if os.geteuid() != 0:
        print("needs root: the flood runs as nobody", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as home:
        env = private_env(home)
        env["QT_QPA_PLATFORM"] = "offscreen"
        port = free_port()
        process = subprocess.Popen(
            [args.korvelin, "--virtual-keyboard", "0300000000a4", "--port", str(port), "--demo"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        flood = None
        try:
            if not wait_for_port(port, process, 30):
                print("korvelin did not start", file=sys.stderr)
                return 2
            page = Page(port)
            if not page.command(DEVICE, "ChangeDevice") or not page.command(EFFECT, "ChangeEffect"):
                print("the page's commands were not answered", file=sys.stderr)
                return 2
            quiet, quiet_fps = measure(page, args.before)

            flood = subprocess.Popen(
                [python_for_nobody(), os.path.abspath(__file__), args.korvelin, "--hold",
                 str(args.hold), "--seconds", str(args.seconds), "--flood-child", str(port)],
                stdout=subprocess.PIPE, text=True,
                preexec_fn=become_nobody(args.hold + 1024))
            held = flood.stdout.readline().strip()
            second = {}

            def second_page():
                start = time.monotonic()
                try:
                    sock, _ = handshake(port, 10)
                    sock.close()
                    second["ms"] = f"{(time.monotonic() - start) * 1000:.1f} ms"
                except OSError as error:
                    second["ms"] = f"failed ({error})"

            loud, loud_fps = measure(page, args.seconds, second_page)
            made = flood.stdout.readline().strip()
            flood.wait(20)
        finally:
            if flood and flood.poll() is None:
                flood.kill()
                flood.wait()
            stop_process(process)
    print(f"flood as nobody: {held} connections of its own, {made} connect/reset")
    for name, pings, fps in (("before", quiet, quiet_fps), ("during", loud, loud_fps)):
        print(f"{name}: ping p50 {percentile(pings, 0.5):.1f} ms, p99 "
              f"{percentile(pings, 0.99):.1f} ms, max {pings[-1] * 1000:.1f} ms "
              f"({len(pings)} pings); {fps:.1f} frames/s to the page")
    print(f"a second page of the owner during the flood: {second.get('ms', 'not tried')}")
    return 1 if percentile(loud, 0.99) >= GOAL_P99_MS else 0


if __name__ == "__main__":
    sys.exit(main())
