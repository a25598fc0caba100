#!/usr/bin/env python3
"""The service side of the end-to-end test: an HTTPS server on 127.0.0.1.

    dictation_server.py CERT KEY PORT PAGE REPORTS SPLASH_DELAY

Serves PAGE for every GET; the first request of the main page (no "hud=1" in the query) is
answered SPLASH_DELAY seconds late, so that the splash page stays on screen long enough to be
photographed. Every POST /report body is appended to REPORTS as one line. Creates
REPORTS + ".ready" once it listens.
"""
import http.server
import ssl
import sys
import threading
import time

cert, key, port, page_file, reports, splash_delay = sys.argv[1:7]
with open(page_file, "rb") as f:
    PAGE = f.read()
lock = threading.Lock()
main_served = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if "hud=1" not in self.path and not main_served.is_set():
            main_served.set()
            time.sleep(float(splash_delay))
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock, open(reports, "ab") as f:
            f.write(body.replace(b"\n", b" ") + b"\n")
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
server.daemon_threads = True
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
open(reports + ".ready", "w").close()
server.serve_forever()
