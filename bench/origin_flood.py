#!/usr/bin/env python3
"""Korvelin's windows and resident memory while a page opens origin after origin.

Usage: bench/origin_flood.py KORVELIN [--origins 540]

Starts Xvfb and KORVELIN on it in a private home (virtual keyboard, a free port), then makes
one WebSocket handshake from each of ORIGINS https origins. Prints how many question windows
came and korvelin's resident size before and after, and exits 1 when more than one window
is shown or the resident size grew by more than 16 MB. Needs Xvfb and xdotool; standard
library otherwise.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_session import free_port, private_env, resident_kb, wait_for_port  # noqa: E402

GROWTH_LIMIT_KB = 16 * 1024


def handshake(port, origin):
    """One opening handshake from `origin`; the status line of the answer."""
    request = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as peer:
        peer.sendall(request.encode())
        return peer.recv(200).split(b"\r\n", 1)[0]


def question_windows(env):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Korvelin$"],
                           env=env, capture_output=True, text=True)
    return len(found.stdout.split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("korvelin")
    parser.add_argument("--origins", type=int, default=540)
    args = parser.parse_args()
    if not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("needs Xvfb and xdotool", file=sys.stderr)
        return 2

    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                             "-nolisten", "tcp"], stdout=subprocess.PIPE)
    process = None
    try:
        display = ":" + xvfb.stdout.readline().decode().strip()
        with tempfile.TemporaryDirectory() as home:
            env = private_env(home)
            env["QT_QPA_PLATFORM"] = "xcb"
            env["DISPLAY"] = display
            port = free_port()
            process = subprocess.Popen(
                [args.korvelin, "--virtual-keyboard", "0300000000a4", "--port", str(port)],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for_port(port, process, 30):
                print("korvelin did not start", file=sys.stderr)
                return 2
            time.sleep(3)  # the start-up pop-up goes
            before = resident_kb(process.pid)
            refused = sum(handshake(port, f"https://flood-{i}.example").startswith(b"HTTP/1.1 403")
                          for i in range(args.origins))
            time.sleep(2)
            after = resident_kb(process.pid)
            windows = question_windows(env)
    finally:
        if process:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        xvfb.terminate()
        xvfb.wait()
    print(f"{refused} of {args.origins} origins refused, {windows} question window(s) shown")
    print(f"resident: {before / 1024:.1f} MB before, {after / 1024:.1f} MB after "
          f"({(after - before) / 1024:+.1f} MB)")
    return 1 if windows > 1 or after - before > GROWTH_LIMIT_KB else 0


if __name__ == "__main__":
    sys.exit(main())
