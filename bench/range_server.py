#!/usr/bin/env python3
"""A small HTTP/1.1 file server with Range support that paces each connection.

nginx can only limit every connection alike; the slow-tail benchmark needs one
connection of many to crawl while the others run at full pace. Connections are
numbered in the order they are accepted (1, 2, ...); the one numbered
--slow-conn is paced at --slow-rate for its whole life (every request on it),
every other one at --rate (0: as fast as sendfile goes). --answer-delay makes
every answer wait that many seconds before its status line.

Serves the files of --root (no listing, no paths outside it), GET and HEAD,
single byte ranges ("bytes=a-b", "bytes=a-", "bytes=-n"), keep-alive. Writes
the bound port to --port-file once it listens, and one line per closed
connection to stderr: its number, bytes sent, seconds open.

Standard library only.
"""

import argparse
import email.utils
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

# A body is sent in pieces of at most this many bytes, so that a paced
# connection sleeps often and briefly rather than bursting.
MAX_PIECE = 256 * 1024
# Pieces per second that a paced connection aims at (smaller pieces for slow
# rates keep its sending smooth).
PIECES_PER_SECOND = 50


class Handler(socketserver.StreamRequestHandler):
    rbufsize = 64 * 1024

    def setup(self):
        super().setup()
        server = self.server
        with server.lock:
            server.accepted += 1
            self.number = server.accepted
            server.live.add(self)
        if server.slow_conn and self.number == server.slow_conn:
            self.rate = server.slow_rate
        else:
            self.rate = server.rate
        self.sent = 0
        self.opened = time.monotonic()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        with self.server.lock:
            if self not in self.server.live:
                return
            self.server.live.discard(self)
        self.report()

    def report(self):
        print(f"conn {self.number} rate {self.rate} sent {self.sent} open {time.monotonic() - self.opened:.3f}",
              file=sys.stderr, flush=True)

    def handle(self):
        try:
            while self.handle_one():
                pass
        except (ConnectionError, BrokenPipeError, TimeoutError, socket.timeout):
            pass

    def read_head(self):
        request_line = self.rfile.readline(8192)
        if not request_line:
            return None
        headers = {}
        for _ in range(200):
            line = self.rfile.readline(8192)
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        return request_line.decode("latin-1").split(), headers

    def reply(self, status, reason, fields, keep_alive):
        lines = [f"HTTP/1.1 {status} {reason}"]
        lines += [f"{k}: {v}" for k, v in fields]
        if not keep_alive:
            lines.append("Connection: close")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def handle_one(self):
        head = self.read_head()
        if head is None:
            return False
        parts, headers = head
        if len(parts) != 3:
            self.reply(400, "Bad Request", [("Content-Length", "0")], False)
            return False
        method, target, version = parts
        keep_alive = version == "HTTP/1.1" and headers.get("connection", "").lower() != "close"
        if method not in ("GET", "HEAD"):
            self.reply(405, "Method Not Allowed", [("Content-Length", "0"), ("Allow", "GET, HEAD")], keep_alive)
            return keep_alive
        if self.server.answer_delay > 0:
            time.sleep(self.server.answer_delay)
        path = self.resolve(target)
        if path is None:
            self.reply(404, "Not Found", [("Content-Length", "0")], keep_alive)
            return keep_alive
        st = os.stat(path)
        size = st.st_size
        etag = f'"{st.st_mtime_ns:x}-{size:x}"'
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        common = [
            ("Accept-Ranges", "bytes"),
            ("ETag", etag),
            ("Last-Modified", modified),
            ("Content-Type", "application/octet-stream"),
        ]
        wanted = self.parse_range(headers.get("range"), size)
        if_range = headers.get("if-range")
        if wanted is not None and if_range is not None and if_range not in (etag, modified):
            wanted = None
        if wanted == "unsatisfiable":
            self.reply(416, "Range Not Satisfiable", [("Content-Range", f"bytes */{size}"), ("Content-Length", "0")],
                       keep_alive)
            return keep_alive
        if wanted is None:
            start, end = 0, size
            self.reply(200, "OK", common + [("Content-Length", str(size))], keep_alive)
        else:
            start, end = wanted
            self.reply(206, "Partial Content",
                       common + [("Content-Range", f"bytes {start}-{end - 1}/{size}"),
                                 ("Content-Length", str(end - start))], keep_alive)
        if method == "GET":
            self.send_body(path, start, end)
        return keep_alive

    def resolve(self, target):
        path = urllib.parse.unquote(urllib.parse.urlsplit(target).path)
        root = self.server.root
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        return full

    @staticmethod
    def parse_range(value, size):
        if not value or not value.startswith("bytes=") or "," in value:
            return None
        first, _, last = value[len("bytes="):].strip().partition("-")
        try:
            if first == "":
                n = int(last)
                if n <= 0:
                    return "unsatisfiable"
                return (max(0, size - n), size)
            start = int(first)
            end = size if last == "" else min(size, int(last) + 1)
        except ValueError:
            return None
        if start >= size or end <= start:
            return "unsatisfiable"
        return (start, end)

    def send_body(self, path, start, end):
        rate = self.rate
        piece = MAX_PIECE if rate == 0 else max(1024, min(MAX_PIECE, rate // PIECES_PER_SECOND))
        fd = os.open(path, os.O_RDONLY)
        try:
            begun = time.monotonic()
            offset = start
            while offset < end:
                n = os.sendfile(self.connection.fileno(), fd, offset, min(piece, end - offset))
                if n == 0:
                    raise ConnectionError("sendfile sent nothing")
                offset += n
                self.sent += n
                if rate:
                    ahead = begun + (offset - start) / rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        finally:
            os.close(fd)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--rate", type=int, default=0, help="bytes per second of each connection; 0: unpaced")
    ap.add_argument("--slow-conn", type=int, default=0, help="number of the connection to slow; 0: none")
    ap.add_argument("--slow-rate", type=int, default=0, help="bytes per second of the slow connection")
    ap.add_argument("--answer-delay", type=float, default=0.0,
                    help="seconds every answer waits before its status line (a proxy before a slow backend)")
    args = ap.parse_args()
    if args.slow_conn and args.slow_rate <= 0:
        ap.error("--slow-conn needs a --slow-rate above 0")

    server = Server((args.host, args.port), Handler)
    server.root = os.path.realpath(args.root)
    server.rate = args.rate
    server.slow_conn = args.slow_conn
    server.slow_rate = args.slow_rate
    server.answer_delay = args.answer_delay
    server.lock = threading.Lock()
    server.accepted = 0
    server.live = set()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    # Connections the client has not closed yet are reported too.
    with server.lock:
        live, server.live = list(server.live), set()
    for handler in sorted(live, key=lambda h: h.number):
        handler.report()


if __name__ == "__main__":
    main()
