#!/usr/bin/python3
"""Byte-level requests to a control socket; one line per case: name, status and body, or closed."""
import socket
import sys

path = sys.argv[1]


def exchange(data, pause_after=None, rest=b""):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    try:
        try:
            s.sendall(data)
        except (ConnectionResetError, BrokenPipeError):
            pass  # a server that stops reading an over-size body may have answered already
        if pause_after is not None:
            # Wait for the server to give up on us: it closes the connection.
            got = s.recv(65536)
            if not got:
                return "closed"
            s.sendall(rest)
        buf = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break  # closed with our bytes unread: what came before still counts
            if not chunk:
                break
            buf += chunk
            if b"\r\n\r\n" in buf:
                head, _, body = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    k, _, v = line.partition(b":")
                    if k.strip().lower() == b"content-length":
                        length = int(v.strip())
                if len(body) >= length and (length > 0 or b"Connection: close" in head):
                    break
                if len(body) >= length and length > 0:
                    break
        if not buf:
            return "closed"
        head, _, body = buf.partition(b"\r\n\r\n")
        status = head.split(b" ")[1].decode()
        return status + " " + body.decode(errors="replace").strip()
    except (ConnectionResetError, BrokenPipeError):
        return "closed"
    finally:
        s.close()


def post(route, body, extra=b""):
    return (b"POST " + route + b" HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


print("brace", exchange(post(b"/v1/connect", b"{")))
print("empty-select", exchange(post(b"/v1/nodes/select", b"")))
print("empty-mode", exchange(post(b"/v1/mode", b"")))
big = 6324224 + 1
# A declared length over the server's limit: answered from the header, the body never sent.
print("too-large", exchange(b"POST /v1/connect HTTP/1.1\r\nHost: x\r\n"
                            b"Content-Length: " + str(big).encode() + b"\r\n\r\n"))
print("too-large-profile", exchange(b"POST /v1/profiles/import-content HTTP/1.1\r\nHost: x\r\n"
                                    b"Content-Length: " + str(big).encode() + b"\r\n\r\n"))
# Chunked, so the limit is found while the body is read.
chunk = b"%x\r\n" % 4194304 + b"a" * 4194304 + b"\r\n"
print("too-large-chunked", exchange(b"POST /v1/profiles/read-content HTTP/1.1\r\nHost: x\r\n"
                                    b"Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk +
                                    b"0\r\n\r\n"))
print("big-header", exchange(b"GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 33000 +
                             b"\r\n\r\n"))
print("slow-header", exchange(b"GET /v1/status HTTP/1.1\r\nHost: x\r\n", pause_after=True,
                              rest=b"\r\n"))
print("slow-body", exchange(b"POST /v1/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{",
                            pause_after=True, rest=b"}"))
