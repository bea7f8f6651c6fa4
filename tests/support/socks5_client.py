#!/usr/bin/python3
"""A SOCKS5 client for tests (RFC 1928): method negotiation, requests of any command (CONNECT,
BIND, UDP ASSOCIATE) and UDP datagrams through the relay, driven one command per line.

    socks5_client.py --proxy 127.0.0.1:1080

Each command on standard input gets exactly one answer line on standard output:

    greet M[,M...]               -> "method XX" (the chosen method in hex) or "eof"
    request CMD ATYP HOST PORT   -> "reply REP ATYP HOST PORT" or "eof"
    rawrequest HEX               -> the same, for a request written as raw bytes
    end                          -> "end HEX": what the proxy sent until it closed
    close                        -> "ok": the control connection is closed
    udp NAME                     -> "port N": a UDP socket on 127.0.0.1 of its own
    sendto NAME ATYP HOST PORT PAYLOAD [FRAG]  -> "ok": a datagram to the relay
    sendraw NAME HEX             -> "ok": raw bytes to the relay
    recv NAME                    -> "from ATYP HOST PORT PAYLOAD" or "timeout"

The relay's address is the one the last UDP ASSOCIATE reply gave. Time-outs only bound a failing
test."""

import argparse
import ipaddress
import socket
import sys

TIMEOUT = 30


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        b = sock.recv(n - len(out))
        if not b:
            raise EOFError
        out += b
    return out


def encode_addr(atyp, host, port):
    if atyp == 1:
        body = socket.inet_pton(socket.AF_INET, host)
    elif atyp == 4:
        body = socket.inet_pton(socket.AF_INET6, host)
    elif atyp == 3:
        name = host.encode()
        body = bytes([len(name)]) + name
    else:
        body = b""
    return bytes([atyp]) + body + port.to_bytes(2, "big")


def decode_addr(b):
    """(atyp, host, port, bytes used) of a SOCKS address at the start of b."""
    atyp = b[0]
    if atyp == 1:
        host, n = socket.inet_ntop(socket.AF_INET, b[1:5]), 5
    elif atyp == 4:
        host, n = str(ipaddress.IPv6Address(b[1:17])), 17
    elif atyp == 3:
        n = 2 + b[1]
        host = b[2:n].decode(errors="replace")
    else:
        raise ValueError("address type %d" % atyp)
    return atyp, host, int.from_bytes(b[n:n + 2], "big"), n + 2


class Client:
    def __init__(self, proxy):
        self.proxy = proxy
        self.ctl = None
        self.relay = None
        self.udp = {}

    def control(self):
        if self.ctl is None:
            self.ctl = socket.create_connection(self.proxy, timeout=TIMEOUT)
        return self.ctl

    def read_reply(self):
        ctl = self.control()
        head = read_exact(ctl, 4)
        atyp = head[3]
        if atyp == 1:
            rest = read_exact(ctl, 6)
        elif atyp == 4:
            rest = read_exact(ctl, 18)
        else:
            n = read_exact(ctl, 1)
            rest = n + read_exact(ctl, n[0] + 2)
        _, host, port, _ = decode_addr(bytes([atyp]) + rest)
        if head[1] == 0:
            self.relay = (self.proxy[0] if host in ("0.0.0.0", "::") else host, port)
        return "reply %d %d %s %d" % (head[1], atyp, host, port)

    def do(self, words):
        cmd = words[0]
        try:
            if cmd == "greet":
                methods = bytes(int(m) for m in words[1].split(","))
                self.control().sendall(bytes([5, len(methods)]) + methods)
                return "method %02x" % read_exact(self.control(), 2)[1]
            if cmd == "request":
                c, atyp, host, port = int(words[1]), int(words[2]), words[3], int(words[4])
                self.control().sendall(bytes([5, c, 0]) + encode_addr(atyp, host, port))
                return self.read_reply()
            if cmd == "rawrequest":
                self.control().sendall(bytes.fromhex(words[1]))
                return self.read_reply()
        except EOFError:
            return "eof"
        if cmd == "end":
            out = b""
            while True:
                try:
                    b = self.control().recv(4096)
                except OSError:
                    b = b""
                if not b:
                    return "end " + out.hex()
                out += b
        if cmd == "close":
            if self.ctl is not None:
                self.ctl.close()
                self.ctl = None
            return "ok"
        if cmd == "udp":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(TIMEOUT)
            self.udp[words[1]] = s
            return "port %d" % s.getsockname()[1]
        if cmd == "sendto":
            frag = int(words[6]) if len(words) > 6 else 0
            atyp, host, port = int(words[2]), words[3], int(words[4])
            dgram = bytes([0, 0, frag]) + encode_addr(atyp, host, port) + words[5].encode()
            self.udp[words[1]].sendto(dgram, self.relay)
            return "ok"
        if cmd == "sendraw":
            self.udp[words[1]].sendto(bytes.fromhex(words[2]), self.relay)
            return "ok"
        if cmd == "recv":
            try:
                d = self.udp[words[1]].recv(65536)
            except socket.timeout:
                return "timeout"
            atyp, host, port, n = decode_addr(d[3:])
            return "from %d %s %d %s" % (atyp, host, port, d[3 + n:].decode(errors="replace"))
        return "unknown command " + cmd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", required=True, help="HOST:PORT")
    args = ap.parse_args()
    host, port = args.proxy.rsplit(":", 1)
    c = Client((host.strip("[]"), int(port)))
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        sys.stdout.write(c.do(words) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
