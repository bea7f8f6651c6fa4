#!/usr/bin/python3
# A DNS-over-TCP client for framing faults.
#   dnsclient.py HOST MODE
#     servfail-then-ok: two queries on one connection; prints "ID RCODE QNAME" per reply
#     short-length:     a length prefix of 11 and 11 bytes; prints "EOF" when the connection
#                       ends without a reply
#     one-byte:         one byte of a length prefix, then the end of the stream
#     silent:           connects, prints "CONNECTED", sends nothing; prints "EOF" when it ends
import socket
import struct
import sys


def query(qid, name):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            return None
        out += b
    return out


def reply_line(s):
    head = recv_exact(s, 2)
    if head is None:
        return "EOF"
    msg = recv_exact(s, struct.unpack(">H", head)[0])
    qid, flags = struct.unpack(">HH", msg[:4])
    pos, labels = 12, []
    while msg[pos]:
        labels.append(msg[pos + 1:pos + 1 + msg[pos]].decode())
        pos += 1 + msg[pos]
    return "%d %d %s" % (qid, flags & 0xF, ".".join(labels))


host, mode = sys.argv[1], sys.argv[2]
s = socket.create_connection((host, 53), timeout=60)
if mode == "servfail-then-ok":
    for qid, name in ((4660, "slow.test"), (4661, "ok.test")):
        q = query(qid, name)
        s.sendall(struct.pack(">H", len(q)) + q)
        print(reply_line(s), flush=True)
elif mode == "short-length":
    s.sendall(b"\x00\x0b" + b"\x00" * 11)
    print(reply_line(s))
elif mode == "one-byte":
    s.sendall(b"\x00")
    s.shutdown(socket.SHUT_WR)
    print(reply_line(s))
elif mode == "silent":
    print("CONNECTED", flush=True)
    print(reply_line(s), flush=True)
