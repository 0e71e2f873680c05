#!/usr/bin/env python3
"""Korvelin's resident memory while a local program floods the control port with slow
WebSocket handshakes whose headers never end.

Usage: bench/handshake_flood.py KORVELIN [--connections 300] [--header-kib 800] [--seconds 20]

Starts KORVELIN headless in a private home (virtual keyboard, a free port), then keeps
CONNECTIONS connections open, each sending a request head of HEADER_KIB KiB in 16 KiB pieces
a few times a second, opening a new one whenever Korvelin closes one, for SECONDS. Prints the
resident size before, at its peak and after, how many connections were made and closed, and
exits 1 when the peak grew by more than 16 MB: what Korvelin reads before the handshake must
stay bounded. Standard library only.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_session import free_port, private_env, resident_kb, wait_for_port  # noqa: E402

GROWTH_LIMIT_KB = 16 * 1024
PIECE = 16 * 1024


class Flood:
    def __init__(self, port, connections, header_bytes):
        self.port, self.want, self.header_bytes = port, connections, header_bytes
        self.sent = {}  # socket -> bytes of its head sent
        self.made = self.closed = 0
        self.head = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nX-Padding: ")

    def fill(self):
        while len(self.sent) < self.want:
            peer = socket.socket()
            peer.setblocking(False)
            try:
                peer.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            except OSError:
                peer.close()
                return
            self.sent[peer] = 0
            self.made += 1

    def step(self):
        for peer in list(self.sent):
            done = self.sent[peer]
            piece = self.head if done == 0 else b"p" * min(PIECE, self.header_bytes - done)
            try:
                if piece:
                    self.sent[peer] = done + peer.send(piece)
                elif peer.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    raise ConnectionResetError
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                peer.close()
                del self.sent[peer]
                self.closed += 1

    def close(self):
        for peer in self.sent:
            peer.close()
        self.sent.clear()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("korvelin")
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--header-kib", type=int, default=800)
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        env = private_env(home)
        env["QT_QPA_PLATFORM"] = "offscreen"
        port = free_port()
        process = subprocess.Popen(
            [args.korvelin, "--virtual-keyboard", "0300000000a4", "--port", str(port)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        flood = Flood(port, args.connections, args.header_kib * 1024)
        try:
            if not wait_for_port(port, process, 30):
                print("korvelin did not start", file=sys.stderr)
                return 2
            time.sleep(1)  # let the start settle
            before = peak = resident_kb(process.pid)
            end = time.monotonic() + args.seconds
            while time.monotonic() < end and process.poll() is None:
                flood.fill()
                flood.step()
                peak = max(peak, resident_kb(process.pid))
                time.sleep(0.05)
            flood.close()
            time.sleep(3)  # the waiting heads time out
            after = resident_kb(process.pid)
        finally:
            flood.close()
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    print(f"{flood.made} connections made, {flood.closed} closed by korvelin")
    print(f"resident: {before / 1024:.1f} MB before, {peak / 1024:.1f} MB at the peak "
          f"({(peak - before) / 1024:+.1f} MB), {after / 1024:.1f} MB after")
    return 1 if peak - before > GROWTH_LIMIT_KB else 0


if __name__ == "__main__":
    sys.exit(main())
