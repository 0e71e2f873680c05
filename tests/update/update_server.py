#!/usr/bin/env python3
"""HTTPS file server for the update tests.

    update_server.py ROOT CERT KEY

Serves the files of ROOT on 127.0.0.1 at a free port, printed as the first line of
standard output. The first path part chooses how the server behaves:
  /ok/NAME       honours single byte ranges (206 with Content-Range)
  /ignore/NAME   ignores ranges: 200 with the whole file
  /cut/NAME      announces the range, sends half of it and closes the connection
  /long/NAME     the HEAD request announces 10 bytes more than the file holds
  /nolength/NAME the HEAD request carries no Content-Length
  /stall/NAME    as ok, but sends half of the body and then nothing for 30 s
  /slow/NAME     as ok, but sends the body one byte every 0.25 s
  /grow/NAME     the HEAD request announces half the file; GET ignores ranges and sends all
                 of it with its Content-Length
  /flood/NAME    as grow, but GET sends no Content-Length and closes the connection
Every request is appended to ROOT/requests.log as "METHOD PATH RANGE".
"""

import http.server
import os
import re
import ssl
import sys
import time

ROOT = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Range", "-")))

    def _target(self):
        parts = self.path.split("/", 2)
        if len(parts) < 3:
            return None, None
        path = os.path.join(ROOT, parts[2].split("?")[0])
        if not os.path.isfile(path):
            return parts[1], None
        with open(path, "rb") as f:
            return parts[1], f.read()

    def _missing(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        self._record()
        mode, body = self._target()
        if body is None:
            return self._missing()
        self.send_response(200)
        if mode == "long":
            self.send_header("Content-Length", str(len(body) + 10))
        elif mode in ("grow", "flood"):
            self.send_header("Content-Length", str(len(body) // 2))
        elif mode != "nolength":
            self.send_header("Content-Length", str(len(body)))
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def do_GET(self):
        self._record()
        mode, body = self._target()
        if body is None:
            return self._missing()
        if mode == "flood":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(body)
            except OSError:
                pass
            return
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if mode in ("ignore", "grow") or not match:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass  # the client stopped a body too big for it
            return
        first, last = int(match.group(1)), min(int(match.group(2)), len(body) - 1)
        part = body[first:last + 1]
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(body)))
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        if mode in ("stall", "slow"):
            return self._trickle(part, mode)
        if mode == "cut":
            self.wfile.write(part[: len(part) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(part)

    def _trickle(self, part, mode):
        # The client gives up first; its going away ends the writing.
        self.close_connection = True
        try:
            if mode == "stall":
                self.wfile.write(part[: len(part) // 2])
                self.wfile.flush()
                time.sleep(30)
                return
            for i in range(len(part)):
                self.wfile.write(part[i:i + 1])
                self.wfile.flush()
                time.sleep(0.25)
        except OSError:
            pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
