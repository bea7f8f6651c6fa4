#!/usr/bin/python3
"""An independent HTTP/1.1 peer of the GUI's control client: Python's http.server on a Unix
socket, which sends its own Server and Date headers.

    http_peer.py SOCKET READY_FILE

Routes (any method):
  /chunked   200, a JSON body written in chunks by hand, with an extension and a trailer
  /length    200, Content-Length
  /close     200, no length: the body ends when the connection closes
  /stall     200 and its head with a length, then nothing until the client goes
  /missing   404 with a JSON error
Each request's line and its X-Velto-Control-Version are printed, one line per request."""

import http.server
import os
import socketserver
import sys

BODY = b'{"daemon_state":"running","auth_state":"logged_in"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        super().handle_one_request()
        self.close_connection = True

    def answer(self):
        print(self.requestline, self.headers.get("X-Velto-Control-Version", ""), flush=True)
        length = int(self.headers.get("Content-Length", "0"))
        if length:
            self.rfile.read(length)
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(BODY) // 2
            self.wfile.write(b"%x;part=1\r\n%s\r\n" % (half, BODY[:half]))
            self.wfile.write(b"%X\r\n%s\r\n" % (len(BODY) - half, BODY[half:]))
            self.wfile.write(b"0\r\nX-Checksum: none\r\n\r\n")
        elif self.path == "/length":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)
        elif self.path == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(BODY)
        elif self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            self.rfile.read(1)  # returns when the client closes
        else:
            body = b'{"error":"not found here"}'
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    do_GET = do_POST = do_DELETE = answer


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        # A Unix socket has no peer address; BaseHTTPRequestHandler wants one.
        conn, _ = self.socket.accept()
        return conn, ("local", 0)


def main():
    path, ready = sys.argv[1], sys.argv[2]
    if os.path.exists(path):
        os.unlink(path)
    with Server(path, Handler) as server:
        open(ready, "w").close()
        server.serve_forever()


if __name__ == "__main__":
    main()
