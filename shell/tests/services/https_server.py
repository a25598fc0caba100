#!/usr/bin/env python3
"""A local HTTPS server for the download tests, on 127.0.0.1 only.

    https_server.py CERT KEY PORT_FILE

Writes the chosen port to PORT_FILE once it listens. Every GET serves a body of zero bytes
described by its query:

    size=N         the full resource is N bytes; "Range: bytes=S-" is honoured with a 206
    extra=K        K bytes more than promised are sent (Content-Length counts them)
    status=C       answer with HTTP status C and no body
    stall_after=K  send K bytes of the body, then nothing more (the connection stays open)
    cut_after=K    send K bytes of the body, then close the connection
    rate=B         at most B bytes per 0.1 s
"""
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse

CHUNK = bytes(1 << 20)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        number = lambda key, default=None: int(query[key][0]) if key in query else default
        status = number("status")
        if status:
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = number("size", 0)
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged.endswith("-"):
            start = int(ranged[6:-1])
        length = max(size - start, 0) + number("extra", 0)
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Content-Length", str(length))
        self.end_headers()
        limit = length
        for key in ("stall_after", "cut_after"):
            if key in query:
                limit = min(limit, number(key))
        rate = number("rate")
        sent = 0
        while sent < limit:
            piece = min(limit - sent, rate or len(CHUNK), len(CHUNK))
            self.wfile.write(CHUNK[:piece])
            sent += piece
            if rate:
                self.wfile.flush()
                time.sleep(0.1)
        self.wfile.flush()
        if "stall_after" in query:
            while True:
                time.sleep(1)
        if "cut_after" in query:
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    cert, key, port_file = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
