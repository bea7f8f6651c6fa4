"""Pieces every test node server shares: the event log, the echo target and port binding."""
import ipaddress
import json
import socket
import threading


class Events:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()

    def emit(self, **kv):
        if self.f:
            with self.lock:
                self.f.write(json.dumps(kv) + "\n")


def serve_echo(lsock, usock):
    def tcp():
        while True:
            c, _ = lsock.accept()
            threading.Thread(target=echo_conn, args=(c,), daemon=True).start()

    def echo_conn(c):
        with c:
            while True:
                d = c.recv(65536)
                if not d:
                    c.shutdown(socket.SHUT_WR)
                    return
                c.sendall(d)

    def udp():
        while True:
            d, a = usock.recvfrom(65536)
            usock.sendto(d, a)

    threading.Thread(target=tcp, daemon=True).start()
    threading.Thread(target=udp, daemon=True).start()


def bind_pair(host, port):
    """A TCP and a UDP socket bound to the same port number."""
    for _ in range(50):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind((host, port))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind((host, t.getsockname()[1]))
            return t, u
        except OSError:
            t.close()
            u.close()
            if port != 0:
                raise
    raise OSError("no free port pair")


def is_allowed(prefixes, host):
    """Whether host is an address inside one of the --allow prefixes (ipaddress networks)."""
    try:
        addr = ipaddress.ip_address(host)
    except ValueError:
        return False
    return any(addr in p for p in prefixes)
