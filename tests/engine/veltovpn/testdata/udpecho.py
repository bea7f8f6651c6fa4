#!/usr/bin/python3
# A UDP echo server: each datagram goes back whole to its sender, and its sender's address and
# size are appended to the log ("ip port size" per line).
#   udpecho.py BIND PORT LOG [also]
# With "also", each echo is sent a second time from another socket on PORT+1: a peer the client
# never addressed.
import socket
import sys

bind, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
family = socket.AF_INET6 if ":" in bind else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind((bind, port))
other = None
if len(sys.argv) > 4 and sys.argv[4] == "also":
    other = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        other.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    other.bind((bind, port + 1))
with open(log, "a", buffering=1) as out:
    out.write("ready\n")
    while True:
        data, peer = s.recvfrom(65535)
        host = peer[0]
        if host.startswith("::ffff:"):
            host = host[7:]
        out.write("%s %d %d\n" % (host, peer[1], len(data)))
        s.sendto(data, peer)
        if other:
            other.sendto(data, peer)
