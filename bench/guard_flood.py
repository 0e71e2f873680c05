#!/usr/bin/env python3
"""Korvelin's resident memory while a local program floods its single-instance guard.

Usage: bench/guard_flood.py KORVELIN [--mib 100] [--seconds 60]

Starts KORVELIN headless in a private home (virtual keyboard, a free port), then sends
MiB of data into the guard's local socket, reconnecting whenever the guard closes a
connection, for at most SECONDS. Prints korvelin's resident size before and after and what
the connections took, and exits 1 when the resident size grew by more than 16 MB: the guard
must not keep what it is sent. Standard library only.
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

GUARD_NAME = "Korvelin_v1-0-0-5_Instance"
GROWTH_LIMIT_KB = 16 * 1024


def flood(path, total, seconds):
    """Sends up to `total` bytes; returns (bytes taken, connections)."""
    chunk = b"x" * 65536
    sent = connections = 0
    end = time.monotonic() + seconds
    while sent < total and time.monotonic() < end:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
            peer.settimeout(2)
            try:
                peer.connect(path)
            except OSError:
                time.sleep(0.05)
                continue
            connections += 1
            try:
                while sent < total and time.monotonic() < end:
                    sent += peer.send(chunk[: min(len(chunk), total - sent)])
            except (BrokenPipeError, ConnectionResetError, socket.timeout):
                pass
    return sent, connections


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("korvelin")
    parser.add_argument("--mib", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as home:
        env = private_env(home)
        env["QT_QPA_PLATFORM"] = "offscreen"
        port = free_port()
        process = subprocess.Popen(
            [args.korvelin, "--virtual-keyboard", "0300000000a4", "--port", str(port)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for_port(port, process, 30):
                print("korvelin did not start", file=sys.stderr)
                return 2
            time.sleep(1)  # let the start settle
            before = resident_kb(process.pid)
            path = os.path.join(env["XDG_RUNTIME_DIR"], GUARD_NAME)
            sent, connections = flood(path, args.mib * 1024 * 1024, args.seconds)
            time.sleep(1)
            after = resident_kb(process.pid)
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    print(f"guard took {sent / 1048576:.1f} MiB over {connections} connections")
    print(f"resident: {before / 1024:.1f} MB before, {after / 1024:.1f} MB after "
          f"({(after - before) / 1024:+.1f} MB)")
    return 1 if after - before > GROWTH_LIMIT_KB else 0


if __name__ == "__main__":
    sys.exit(main())
