#!/usr/bin/env python3
"""How a misbehaving data folder costs the page: for each fault Korvelin starts on a fresh
data folder, a page sends ChangeDevice and ChangeEffect while it pings every 20 ms, and
the script prints the slowest pong, the time both commands took and Korvelin's memory.
Goals: no pong slower than 100 ms, the commands within 1 s, memory as without a fault.
Standard library only; Korvelin runs with a virtual keyboard and its demo music.

Usage: bench/bench_settings_faults.py BUILD/src/korvelin
"""
import base64
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_session import free_port, read_frame, send_text  # noqa: E402

DEVICE = ('{"Cmd":"ChangeDevice","CmdId":1,"Data":{"Uuid":"0x0300000000a4",'
          '"ConnectType":"USB","Vid":"1209","Pid":"0007"}}')
EFFECT = '{"Cmd":"ChangeEffect","CmdId":2,"Data":{"Mode":172}}'
FOLDER = "Korvelin_v1-0-0-5"


def fault_none(folder):
    pass


def fault_empty_lock(folder):
    open(os.path.join(folder, "data.ini.lock"), "wb").close()


def fault_dead_lock(folder):
    child = subprocess.Popen(["true"])
    child.wait()
    with open(os.path.join(folder, "data.ini.lock"), "w") as lock:
        lock.write(f"{child.pid}\n{FOLDER}\n{socket.gethostname()}\n")


def fault_large(folder):
    with open(os.path.join(folder, "data.ini"), "wb") as ini:
        ini.write(b"[default]\nLoad=old\n")
        ini.truncate(50 * 1024 * 1024)


def fault_full(folder):
    # The largest data.ini still read: many keys, the costliest to parse.
    with open(os.path.join(folder, "data.ini"), "w") as ini:
        ini.write("[Other]\n")
        size, n = 8, 0
        while True:
            line = f"key{n}=value {n}\n"
            if size + len(line) > 1024 * 1024:
                break
            ini.write(line)
            size += len(line)
            n += 1


def fault_garbage(folder):
    with open(os.path.join(folder, "data.ini"), "wb") as ini:
        ini.write(os.urandom(64 * 1024))


FAULTS = [("no fault", fault_none), ("empty stale lock", fault_empty_lock),
          ("lock of a dead pid", fault_dead_lock), ("50 MiB data.ini", fault_large),
          ("1 MiB data.ini", fault_full),
          ("binary data.ini", fault_garbage)]


def connect(port, deadline):
    while time.monotonic() < deadline:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.1)
            continue
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            response += sock.recv(1024)
        return sock
    raise TimeoutError("korvelin did not listen")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run(korvelin, name, fault):
    with tempfile.TemporaryDirectory() as home:
        folder = os.path.join(home, "data", FOLDER)
        os.makedirs(folder)
        fault(folder)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_RUNTIME_DIR=home, TMPDIR=home, QT_QPA_PLATFORM="offscreen")
        port = free_port()
        process = subprocess.Popen([korvelin, "--port", str(port), "--virtual-keyboard",
                                    "0300000000a4", "--demo"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sock = connect(port, time.monotonic() + 20)
            sock.settimeout(0.02)
            waiting = [DEVICE, EFFECT]
            send_text(sock, waiting[0])
            started = time.monotonic()
            commands_done = None
            slowest = 0.0
            ping_sent = None
            end = started + 15
            while time.monotonic() < end and (commands_done is None or time.monotonic() <
                                              commands_done + 1):
                if ping_sent is None:
                    send_text(sock, "ping")
                    ping_sent = time.monotonic()
                try:
                    opcode, payload = read_frame(sock)
                except socket.timeout:
                    continue
                if opcode != 1:
                    continue
                text = payload.decode()
                if "pong" in text:
                    slowest = max(slowest, time.monotonic() - ping_sent)
                    ping_sent = None
                    time.sleep(0.02)
                elif waiting and waiting[0].split(",")[0].split(":")[1] in text:
                    waiting.pop(0)
                    if waiting:
                        send_text(sock, waiting[0])
                    else:
                        commands_done = time.monotonic()
            took = (commands_done - started) if commands_done else float("inf")
            print(f"{name:20s} slowest pong {slowest * 1000:7.1f} ms   "
                  f"ChangeDevice+ChangeEffect {took * 1000:8.1f} ms   "
                  f"RSS {rss_mib(process.pid):6.1f} MiB", flush=True)
            sock.close()
        finally:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for name, fault in FAULTS:
        run(sys.argv[1], name, fault)


if __name__ == "__main__":
    main()
