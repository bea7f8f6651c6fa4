#!/usr/bin/python3
# Half-close peers for the direct relay tests.
#   halfclose.py server PORT ORDER OUT   ORDER "server-first": answer and shut down writing at
#                                        once, then read the upload to its end; "client-first":
#                                        read the upload to its end, then answer. OUT gets the
#                                        upload's SHA-256.
#   halfclose.py client HOST PORT SIZE PREFIX   uploads PREFIX then SIZE bytes, shuts down writing,
#                                        reads the answer to its end; prints the SHA-256 of what
#                                        it sent and of what it got.
import hashlib
import socket
import sys
import threading

ANSWER = bytes((i * 7) % 251 for i in range(1 << 20))


def server(port, order, out):
    ls = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("::", port))
    ls.listen(4)
    c, _ = ls.accept()
    if order == "server-first":
        c.sendall(ANSWER)
        c.shutdown(socket.SHUT_WR)
    h = hashlib.sha256()
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
    if order == "client-first":
        c.sendall(ANSWER)
        c.shutdown(socket.SHUT_WR)
    with open(out, "w") as f:
        f.write(h.hexdigest())
    c.close()


def client(host, port, size, prefix):
    # Made before connecting: a sniffed flow's first bytes must come within its sniff window.
    data = prefix.encode() + bytes((i * 13) % 253 for i in range(size))
    sent = hashlib.sha256()
    sent.update(data)
    s = socket.create_connection((host, port), timeout=60)

    def upload():
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=upload)
    t.start()
    got = hashlib.sha256()
    while True:
        b = s.recv(65536)
        if not b:
            break
        got.update(b)
    t.join()
    print(sent.hexdigest(), got.hexdigest(), hashlib.sha256(ANSWER).hexdigest())


if sys.argv[1] == "server":
    server(int(sys.argv[2]), sys.argv[3], sys.argv[4])
else:
    client(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else "")
