#!/usr/bin/env python3
"""A minimal page for benchmarks: connects to Korvelin's WebSocket, sends each command
(waiting for its text reply), then stays connected for the given seconds while frames
arrive, so the chosen effect keeps running. Standard library only.

Usage: bench/page_session.py PORT SECONDS COMMAND...
"""
import base64
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time


# Helpers the other bench scripts share.
def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_for_port(port, process, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def private_env(home):
    """The environment for a korvelin whose data, settings and sockets live in `home`."""
    env = dict(os.environ)
    for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "runtime")):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
        env[var] = os.path.join(home, sub)
    return env


def send_text(sock, text):
    payload = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    else:
        header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("korvelin closed the connection")
        data += chunk
    return data


def read_frame(sock):
    first, second = read_exact(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exact(sock, 8))[0]
    return first & 0x0F, read_exact(sock, length)


def handshake(port, timeout=None):
    """A page's WebSocket to korvelin: the socket and what came after the response head."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("korvelin closed the handshake")
        response += chunk
    if not response.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(response.split(b"\r\n", 1)[0].decode())
    return sock, response.split(b"\r\n\r\n", 1)[1]


def stop_process(process, seconds=10):
    """SIGTERM, then SIGKILL when it is not gone within `seconds`."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Page:
    """The owner's page: frames parsed from a buffer, so a slow answer loses nothing."""

    def __init__(self, port):
        self.sock, self.buffer = handshake(port, 10)
        self.sock.setblocking(False)
        self.frames = 0

    def messages(self, wait):
        """The text messages that arrive within `wait` seconds (frames are counted)."""
        if select.select([self.sock], [], [], wait)[0]:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("korvelin closed the page")
            self.buffer += chunk
        texts = []
        while len(self.buffer) >= 2:
            length, at = self.buffer[1] & 0x7F, 2
            if length == 126:
                if len(self.buffer) < 4:
                    break
                length, at = struct.unpack(">H", self.buffer[2:4])[0], 4
            elif length == 127:
                if len(self.buffer) < 10:
                    break
                length, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
            if len(self.buffer) < at + length:
                break
            opcode, payload = self.buffer[0] & 0x0F, self.buffer[at:at + length]
            self.buffer = self.buffer[at + length:]
            if opcode == 1:
                texts.append(payload.decode())
            elif opcode == 2:
                self.frames += 1
        return texts

    def command(self, text, word):
        self.sock.setblocking(True)
        send_text(self.sock, text)
        self.sock.setblocking(False)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if any(word in t for t in self.messages(0.1)):
                return True
        return False

    def ping(self, timeout=30):
        """One ping's round trip in seconds."""
        self.sock.setblocking(True)
        send_text(self.sock, "ping")
        self.sock.setblocking(False)
        sent = time.monotonic()
        while time.monotonic() < sent + timeout:
            if any("pong" in t for t in self.messages(0.05)):
                return time.monotonic() - sent
        return float("inf")


def percentile(values, share):
    return values[min(len(values) - 1, int(share * len(values)))] * 1000


def main():
    port, seconds, commands = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
    # Nothing comes before the first command's reply: what follows the head is empty.
    sock, _ = handshake(port)
    for command in commands:
        send_text(sock, command)
        while True:
            opcode, payload = read_frame(sock)
            if opcode == 1:
                print(payload.decode(), flush=True)
                break
    frames = 0
    end = time.monotonic() + seconds
    sock.settimeout(0.5)
    while time.monotonic() < end:
        try:
            opcode, _ = read_frame(sock)
            frames += opcode == 2
        except socket.timeout:
            pass
    print(f"{frames} frames in {seconds:.0f} s", flush=True)
    sock.close()


if __name__ == "__main__":
    main()
