#!/usr/bin/env python3
"""A local HTTPS server for the download tests, on 127.0.0.1 only.

    https_server.py CERT KEY PORT_FILE

Listens twice: for HTTPS, and as an HTTP proxy whose CONNECT tunnels, whatever host they
name, end in this same HTTPS server (so that a client can reach "https://some.host/" without
leaving 127.0.0.1). Writes "HTTPS_PORT PROXY_PORT" to PORT_FILE once both listen. Every GET
serves a body of zero bytes described by its query:

    file=PATH      the body is the content of that file instead
    size=N         the full resource is N bytes; "Range: bytes=S-" is honoured with a 206
    norange=1      "Range" is ignored: always the whole resource with a 200
    redirect=URL   answer 302 with Location URL and no body
    extra=K        K bytes more than promised are sent (Content-Length counts them)
    status=C       answer with HTTP status C and no body
    stall_after=K  send K bytes of the body, then nothing more (the connection stays open)
    resume_when=P  with stall_after: once the file P exists, the rest of the body after all
    cut_after=K    send K bytes of the body, then close the connection
    rate=B         at most B bytes per 0.1 s
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = bytes(1 << 20)
TLS = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        number = lambda key, default=None: int(query[key][0]) if key in query else default
        if "redirect" in query:
            self.send_response(302)
            self.send_header("Location", query["redirect"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = number("status")
        if status:
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        content = None
        if "file" in query:
            with open(query["file"][0], "rb") as f:
                content = f.read()
        size = len(content) if content is not None else number("size", 0)
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged.endswith("-") and "norange" not in query:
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

        def send_until(limit):
            nonlocal sent
            while sent < limit:
                piece = min(limit - sent, rate or len(CHUNK), len(CHUNK))
                if content is not None:
                    self.wfile.write(content[start + sent:start + sent + piece])
                else:
                    self.wfile.write(CHUNK[:piece])
                sent += piece
                if rate:
                    self.wfile.flush()
                    time.sleep(0.1)
            self.wfile.flush()

        send_until(limit)
        if "stall_after" in query:
            while "resume_when" not in query or not os.path.exists(query["resume_when"][0]):
                time.sleep(0.1)
            send_until(length)
        if "cut_after" in query:
            self.close_connection = True


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        tunnel = TLS.wrap_socket(self.connection, server_side=True)
        Handler(tunnel, self.client_address, self.server)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    global TLS
    cert, key, port_file = sys.argv[1:4]
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = TLS.wrap_socket(server.socket, server_side=True)
    proxy = Server(("127.0.0.1", 0), Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as out:
        out.write("%d %d" % (server.server_address[1], proxy.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
