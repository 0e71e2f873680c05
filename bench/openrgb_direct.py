#!/usr/bin/env python3
"""An SDK client lights the keyboard in Direct mode through Korvelin's OpenRGB server.

Usage: bench/openrgb_direct.py KORVELIN VKBD [--rate 60] [--seconds 60] [--effect 172]

Starts the standalone virtual keyboard VKBD (a cable 0300000000a4) and KORVELIN headless in a
private home with its SDK server on a free port and demo music. First, for a quarter of the
time, the page's effect EFFECT runs (Korvelin's CPU beside it is the reference); then a
client selects Direct and sends RATE whole-keyboard updates a second for SECONDS. Update k
lights k % 100 + 1 keys (fewer on a smaller keyboard), so each report the keyboard prints ("lit=N") names the update it
carries. Prints the frames per second at the keyboard, the delay from an update to the first
keyboard frame that carries it (median, p99, max), the updates that never reached the keys
(coalesced), and Korvelin's CPU in both phases. Exits 1 when the p99 is above 40 ms.
Standard library only.
"""
import argparse
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_session import (free_port, handshake, private_env, send_text,  # noqa: E402
                          stop_process, wait_for_port)

GOAL_P99_MS = 40
DEVICE = ('{"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4",'
          '"ConnectType":"USB","Vid":"1209","Pid":"0007"}}')


def packet(dev, pid, payload=b""):
    return b"ORGB" + struct.pack("<III", dev, pid, len(payload)) + payload


def read_packet(sock):
    head = b""
    while len(head) < 16:
        chunk = sock.recv(16 - len(head))
        if not chunk:
            raise ConnectionError("korvelin closed the SDK connection")
        head += chunk
    dev, pid, size = struct.unpack("<III", head[4:])
    body = b""
    while len(body) < size:
        chunk = sock.recv(size - len(body))
        if not chunk:
            raise ConnectionError("korvelin closed the SDK connection")
        body += chunk
    return pid, body


def request(sock, pid, payload=b"", want=None):
    sock.sendall(packet(0, pid, payload))
    while True:
        got, body = read_packet(sock)
        if got == (pid if want is None else want):
            return body


def led_count(data):
    """The LED count of a version-4 controller block (skipped field by field)."""
    at = 8

    def string():
        nonlocal at
        n = struct.unpack_from("<H", data, at)[0]
        at += 2 + n

    for _ in range(6):  # name, vendor, description, version, serial, location
        string()
    modes = struct.unpack_from("<H", data, at)[0]
    at += 6
    for _ in range(modes):
        string()
        at += 4 * 12
        at += 2 + 4 * struct.unpack_from("<H", data, at)[0]
    zones = struct.unpack_from("<H", data, at)[0]
    at += 2
    total = 0
    for _ in range(zones):
        string()
        at += 4
        total += struct.unpack_from("<III", data, at)[2]
        at += 12
        matrix = struct.unpack_from("<H", data, at)[0]
        at += 2 + matrix + 2
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Keyboard:
    """The standalone virtual keyboard's report lines, timed as they arrive."""

    def __init__(self, vkbd, socket_path):
        self.process = subprocess.Popen([vkbd, "--socket", socket_path, "--keyboard",
                                         "0300000000a4"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.reports = []  # (time, lit)
        self.buffer = ""
        self.listening = False

    def ready(self, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.poll(0.1)
            if self.listening:
                return True
        return False

    def poll(self, wait):
        fd = self.process.stdout.fileno()
        if not select.select([fd], [], [], wait)[0]:
            return
        now = time.monotonic()
        self.buffer += os.read(fd, 1 << 16).decode()
        while "\n" in self.buffer:
            line, self.buffer = self.buffer.split("\n", 1)
            if line.startswith("report ") and "kind=frame" in line:
                self.reports.append((now, int(line.rsplit("lit=", 1)[1])))
            elif line.startswith("listening"):
                self.listening = True


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("korvelin")
    parser.add_argument("vkbd")
    parser.add_argument("--rate", type=float, default=60)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--effect", type=int, default=172)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="korvelin-bench-")
    keyboard = korvelin = None
    try:
        env = private_env(home)
        keyboard = Keyboard(args.vkbd, os.path.join(home, "vkbd.sock"))
        if not keyboard.ready():
            sys.exit("the virtual keyboard did not start")
        port, sdk_port = free_port(), free_port()
        korvelin = subprocess.Popen(
            [args.korvelin, "--port", str(port), "--hid-emulator",
             os.path.join(home, "vkbd.sock"), "--demo", f"--openrgb-server={sdk_port}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_port(port, korvelin, 10) or not wait_for_port(sdk_port, korvelin, 10):
            sys.exit("korvelin did not start")
        page, _ = handshake(port, 10)
        page.settimeout(10)
        for command in (DEVICE, '{"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":%d}}'
                        % args.effect):
            send_text(page, command)
        page.setblocking(False)

        def drain_page():
            try:
                while page.recv(1 << 16):
                    pass
            except (BlockingIOError, socket.timeout):
                pass

        # Phase 1: the page's effect alone.
        effect_seconds = max(5.0, args.seconds / 4)
        start_cpu, start = cpu_seconds(korvelin.pid), time.monotonic()
        while time.monotonic() - start < effect_seconds:
            keyboard.poll(0.05)
            drain_page()
        effect_cpu = (cpu_seconds(korvelin.pid) - start_cpu) / (time.monotonic() - start)
        effect_frames = len(keyboard.reports)

        # Phase 2: the client's Direct updates.
        sdk = socket.create_connection(("127.0.0.1", sdk_port), timeout=10)
        request(sdk, 40, struct.pack("<I", 4))
        sdk.sendall(packet(0, 50, b"bench\0"))
        request(sdk, 0)
        leds = led_count(request(sdk, 1, struct.pack("<I", 4)))
        sdk.sendall(packet(0, 1100))
        sdk.setblocking(False)
        keyboard.reports.clear()
        sent = []  # (time, lit)
        period = 1.0 / args.rate
        start_cpu, start = cpu_seconds(korvelin.pid), time.monotonic()
        k = 0
        while time.monotonic() - start < args.seconds:
            due = start + k * period
            now = time.monotonic()
            if now >= due:
                lit = k % min(leds, 100) + 1
                colours = b"\xff\xff\xff\x00" * min(lit, leds) + b"\0\0\0\0" * (leds - lit)
                body = struct.pack("<H", leds) + colours
                sdk.sendall(packet(0, 1050, struct.pack("<I", len(body) + 4) + body))
                sent.append((time.monotonic(), lit))
                k += 1
                continue
            keyboard.poll(min(due - now, 0.005))
            drain_page()
        elapsed = time.monotonic() - start
        direct_cpu = (cpu_seconds(korvelin.pid) - start_cpu) / elapsed
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            keyboard.poll(0.05)

        # Each update's delay: to the first frame after it that shows its lit count.
        delays, missed, at = [], 0, 0
        reports = keyboard.reports
        for when, lit in sent:
            while at < len(reports) and reports[at][0] < when:
                at += 1
            found = next((t for t, n in reports[at:at + 8] if n == lit), None)
            if found is None:
                missed += 1
            else:
                delays.append((found - when) * 1000)
        frames = [t for t, _ in reports if start <= t <= start + elapsed]
        p99 = percentile(delays, 0.99)
        print(f"page effect {args.effect}: {effect_frames / effect_seconds:.1f} frames/s at the "
              f"keyboard, korvelin CPU {effect_cpu * 100:.1f} %")
        print(f"Direct at {args.rate:g} updates/s for {args.seconds:g} s ({len(sent)} updates, "
              f"{leds} LEDs): {len(frames) / elapsed:.1f} frames/s at the keyboard, korvelin "
              f"CPU {direct_cpu * 100:.1f} %")
        print(f"update to frame: median {percentile(delays, 0.5):.1f} ms, p99 {p99:.1f} ms, max "
              f"{max(delays, default=float('nan')):.1f} ms; {missed} updates coalesced away")
        sdk.close()
        page.close()
        sys.exit(1 if not delays or p99 > GOAL_P99_MS else 0)
    finally:
        if korvelin:
            stop_process(korvelin)
        if keyboard:
            keyboard.process.stdin.close()
            stop_process(keyboard.process)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
