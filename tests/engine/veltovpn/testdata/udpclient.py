#!/usr/bin/python3
# A UDP client with one socket for several destinations: sends one datagram of SIZE bytes to each
# destination in turn and prints, per reply, "source-ip source-port size ok|corrupt" (ok when the
# reply is the datagram sent). Waits up to 20 s for each of the R replies expected per datagram
# (1 unless -r R; -r 0 sends without waiting).
#   udpclient.py [-6] [-r R] SIZE HOST:PORT...
import os
import socket
import sys

args = sys.argv[1:]
family = socket.AF_INET
if args[0] == "-6":
    family = socket.AF_INET6
    args = args[1:]
replies = 1
if args[0] == "-r":
    replies = int(args[1])
    args = args[2:]
size = int(args[0])
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(20)
for dst in args[1:]:
    host, port = dst.rsplit(":", 1)
    host = host.strip("[]")
    payload = os.urandom(size)
    s.sendto(payload, (host, int(port)))
    got = []
    for _ in range(replies):
        try:
            data, peer = s.recvfrom(65535)
        except socket.timeout:
            got.append("timeout")
            continue
        got.append("%s %d %d %s" % (peer[0], peer[1], len(data),
                                    "ok" if data == payload else "corrupt"))
    for line in sorted(got):
        print(line)
sys.stdout.flush()
