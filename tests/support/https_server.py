#!/usr/bin/env python3
"""Loopback HTTPS server for the download tests.

Serves FOLDER/files over TLS on 127.0.0.1 only, twice: once with a server
certificate from the CA the test prefix trusts, once with one from a CA
nobody trusts. Each listener binds port 0 and writes its port to
FOLDER/port and FOLDER/untrusted_port, so parallel runs never clash. It logs
every request to FOLDER/requests.log as tab-separated path, User-Agent and
Accept, and stops by itself after --lifetime seconds.

Paths:
  /files/NAME              the file, with Last-Modified (404 when missing)
  /files/CASE/.../NAME     files/CASE/NAME when that folder exists
  /no-date/NAME            the file without Last-Modified
  /truncated               announces 100000 bytes, sends 5000 and closes
  /large/N[/...]           N bytes, announced
  /unannounced/N[/...]     N bytes, no Content-Length, ended by closing
  /slow/NAME               the file, after a pause, in small delayed pieces
"""
import argparse
import email.utils
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAUSE = 1.0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."
    log_lock = threading.Lock()

    # A connection that stalls gives up after this long, never holding others.
    timeout = 60

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread: done in
        # the accepting thread, one client stalling in it would stop every
        # other client of the listener.
        self.request.settimeout(self.timeout)
        self.request.do_handshake()
        super().setup()

    def log_message(self, format, *args):
        pass

    def log_request_headers(self):
        line = "%s\t%s\t%s\n" % (self.path, self.headers.get("User-Agent", ""), self.headers.get("Accept", ""))
        with self.log_lock, open(os.path.join(self.folder, "requests.log"), "a") as log:
            log.write(line)

    def file_bytes(self, name):
        # "CASE/.../NAME" serves files/CASE/NAME when files/CASE is a folder,
        # so that tests running at once each serve their own builds.
        files = os.path.join(self.folder, "files")
        first = name.split("/", 1)[0]
        if "/" in name and first not in (".", "..") and os.path.isdir(os.path.join(files, first)):
            files = os.path.join(files, first)
        path = os.path.join(files, os.path.basename(name))
        if not name or not os.path.isfile(path):
            return None, None
        with open(path, "rb") as f:
            return f.read(), os.path.getmtime(path)

    def answer(self, status, body, modified=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        if modified is not None:
            self.send_header("Last-Modified", email.utils.formatdate(modified, usegmt=True))
        self.end_headers()
        return body

    def not_found(self):
        self.wfile.write(self.answer(404, b"not here\n"))

    def do_GET(self):
        self.log_request_headers()
        path = self.path.split("?", 1)[0]
        parts = path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        rest = parts[2] if len(parts) > 2 else ""
        if kind in ("files", "no-date", "slow"):
            body, modified = self.file_bytes(rest)
            if body is None:
                return self.not_found()
            if kind == "slow":
                time.sleep(PAUSE)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.flush()
                step = max(1, len(body) // 4)
                for at in range(0, len(body), step):
                    time.sleep(PAUSE / 4)
                    self.wfile.write(body[at:at + step])
                    self.wfile.flush()
                return
            self.wfile.write(self.answer(200, body, modified if kind == "files" else None))
        elif kind == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"t" * 5000)
            self.wfile.flush()
            self.close_connection = True
        elif kind in ("large", "unannounced") and rest.split("/", 1)[0].isdigit():
            size = int(rest.split("/", 1)[0])
            self.send_response(200)
            if kind == "large":
                self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            piece = b"L" * 65536
            sent = 0
            try:
                while sent < size:
                    n = min(len(piece), size - sent)
                    self.wfile.write(piece[:n])
                    sent += n
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True
        else:
            self.not_found()


def listen(folder, cert, key, port_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, port_file)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--lifetime", type=float, default=900.0)
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)
    Handler.folder = folder
    os.makedirs(os.path.join(folder, "files"), exist_ok=True)
    servers = [
        listen(folder, os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"),
               os.path.join(folder, "port")),
        listen(folder, os.path.join(folder, "untrusted_server.pem"), os.path.join(folder, "untrusted_server.key"),
               os.path.join(folder, "untrusted_port")),
    ]
    # Bounded life: whatever happens to the clean-up, the server ends.
    time.sleep(args.lifetime)
    for server in servers:
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
