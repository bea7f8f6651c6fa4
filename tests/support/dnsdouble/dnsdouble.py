"""A scriptable DNS server double: plain UDP, DNS over TLS and DNS over HTTPS (HTTP/1.1 POST).

Real servers (dnsmasq, unbound) answer the ordinary cases; this double answers what they will not
do on purpose: wrong identifiers, foreign questions, a clear response bit, error codes, CNAME
chains, records of the other type, silence, an empty DoT frame, HTTP errors. Names without a rule
are forwarded to --forward (a real server), or answered NXDOMAIN.

Rules (--rules FILE, re-read whenever the file changes) map a lower-case name without the final
dot to per-type rules ("A", "AAAA" or "*"):
  {"host.test": {"A": {"answers": [{"type": "CNAME", "data": "t.test", "ttl": 60},
                                   {"type": "A", "name": "t.test", "data": "10.0.0.1", "ttl": 30}],
                       "rcode": 0, "qr": true, "wrong_id_first": false, "question": "other.test",
                       "silent": false, "truncated": false, "doh_status": 200,
                       "dot_empty": false}}}
Plain DNS over TCP is served on the UDP port: one length-framed query per connection, answered
and then closed. Rules for one transport only:
  over TCP   "tcp_silent" (accept, read, never answer), "tcp_prefix_only" (close after the
             length prefix), "tcp_short_prefix" (a prefix of 11 and 11 bytes), "tcp_wrong_id",
             "tcp_trailing" (the whole reply followed by extra bytes), "tcp_answers" (other
             answers than over UDP);
  over UDP   "udp_silent", "udp_truncated" (TC set and no answers), "udp_delay_ms".
Every query received is appended to --log as one JSON line: transport, id, name, type, flags,
qdcount, arcount, and for UDP the source port it came from.

Prints one JSON line {"ready": true, "udp": port, "dot": port, "doh": port, "ca": path} once it
listens. Exits when its standard input closes (with --exit-on-stdin-eof).
"""

import argparse
import http.server
import ipaddress
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testbackend"))
from certs import make_certificates  # noqa: E402

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "AAAA": 28}
TYPE_NAMES = {v: k for k, v in TYPES.items()}


def read_name(msg, off):
    labels = []
    jumped = False
    end = off
    for _ in range(128):
        n = msg[off]
        if n == 0:
            if not jumped:
                end = off + 1
            return ".".join(labels), end
        if n & 0xC0 == 0xC0:
            if not jumped:
                end = off + 2
            off = ((n & 0x3F) << 8) | msg[off + 1]
            jumped = True
            continue
        labels.append(msg[off + 1:off + 1 + n].decode("ascii", "replace"))
        off += 1 + n
    raise ValueError("name loop")


def encode_name(name):
    out = b""
    for label in name.strip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def parse_query(msg):
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", msg[:12])
    name, off = read_name(msg, 12)
    qtype, qclass = struct.unpack("!HH", msg[off:off + 4])
    return {"id": qid, "flags": flags, "qdcount": qd, "arcount": ar, "name": name,
            "type": qtype, "class": qclass, "question": msg[12:off + 4]}


def encode_record(rec, default_name):
    rtype = TYPES[rec["type"]]
    if rtype == 1:
        data = ipaddress.IPv4Address(rec["data"]).packed
    elif rtype == 28:
        data = ipaddress.IPv6Address(rec["data"]).packed
    else:
        data = encode_name(rec["data"])
    return (encode_name(rec.get("name", default_name)) +
            struct.pack("!HHIH", rtype, 1, int(rec.get("ttl", 60)), len(data)) + data)


class Rules:
    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.rules = {}
        self.lock = threading.Lock()

    def get(self, name, qtype):
        with self.lock:
            if self.path:
                try:
                    st = os.stat(self.path)
                    mtime = (st.st_ino, st.st_mtime_ns)
                except FileNotFoundError:
                    mtime = None
                if mtime != self.mtime:
                    self.mtime = mtime
                    with open(self.path) as f:
                        self.rules = json.load(f) if mtime else {}
            per_name = self.rules.get(name.lower().rstrip("."))
        if per_name is None:
            return None
        return per_name.get(TYPE_NAMES.get(qtype, str(qtype)), per_name.get("*"))


class Double:
    def __init__(self, args):
        self.rules = Rules(args.rules)
        self.forward = args.forward
        self.log_path = args.log
        self.log_lock = threading.Lock()
        self.wrong_id_sent = set()

    def log(self, transport, q, peer=None):
        if not self.log_path:
            return
        entry = {k: q[k] for k in ("id", "flags", "qdcount", "arcount", "name", "type")}
        entry["transport"] = transport
        if peer is not None:
            entry["port"] = peer[1]
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def forward_query(self, msg):
        host, port = self.forward.rsplit(":", 1)
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                           socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.sendto(msg, (host.strip("[]"), int(port)))
            return s.recvfrom(65535)[0]

    def answer(self, transport, msg, peer=None):
        """The replies to send, in order (none for silence), and the rule that made them."""
        q = parse_query(msg)
        self.log(transport, q, peer)
        rule = self.rules.get(q["name"], q["type"])
        if rule is None:
            if self.forward:
                return [self.forward_query(msg)], {}
            rule = {"rcode": 3}
        if rule.get("silent") or (transport == "udp" and rule.get("udp_silent")):
            return [], rule
        udp_truncated = transport == "udp" and rule.get("udp_truncated")
        flags = 0x8000 if rule.get("qr", True) else 0
        flags |= q["flags"] & 0x0100  # RD echoed
        flags |= 0x0080 | (int(rule.get("rcode", 0)) & 0xF)
        if rule.get("truncated") or udp_truncated:
            flags |= 0x0200
        question = q["question"]
        if "question" in rule:
            question = encode_name(rule["question"]) + struct.pack("!HH", q["type"], 1)
        answers = rule.get("answers", [])
        if transport == "tcp" and "tcp_answers" in rule:
            answers = rule["tcp_answers"]
        if udp_truncated:
            answers = []
        records = [encode_record(r, q["name"]) for r in answers]
        body = question + b"".join(records)

        def reply(qid):
            return struct.pack("!HHHHHH", qid, flags, 1, len(records), 0, 0) + body

        out = []
        if rule.get("wrong_id_first"):
            out.append(reply((q["id"] + 1) & 0xFFFF))
        if transport == "tcp" and rule.get("tcp_wrong_id"):
            out.append(reply((q["id"] + 1) & 0xFFFF))
        else:
            out.append(reply(q["id"]))
        return out, rule


def serve_udp(double, sock):
    while True:
        msg, peer = sock.recvfrom(65535)
        try:
            replies, rule = double.answer("udp", msg, peer)
        except Exception as e:  # a malformed query gets no answer
            print("udp: %r" % e, file=sys.stderr)
            continue
        delay = int(rule.get("udp_delay_ms", 0))
        if delay > 0:
            def send(replies=replies, peer=peer):
                for r in replies:
                    sock.sendto(r, peer)
            threading.Timer(delay / 1000.0, send).start()
            continue
        for r in replies:
            sock.sendto(r, peer)


def serve_tcp_conn(double, conn):
    with conn:
        msg = recv_frame(conn)
        if msg is None:
            return
        try:
            replies, rule = double.answer("tcp", msg, conn.getpeername())
        except Exception as e:  # a malformed query gets no answer
            print("tcp: %r" % e, file=sys.stderr)
            return
        if rule.get("tcp_silent") or not replies:
            while conn.recv(4096):  # until the client gives up
                pass
            return
        r = replies[-1]
        if rule.get("tcp_prefix_only"):
            conn.sendall(struct.pack("!H", len(r)))
        elif rule.get("tcp_short_prefix"):
            conn.sendall(struct.pack("!H", 11) + r[:11])
        elif rule.get("tcp_trailing"):
            conn.sendall(struct.pack("!H", len(r)) + r + b"\x00\x01extra")
        else:
            conn.sendall(struct.pack("!H", len(r)) + r)


def serve_tcp(double, sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_conn, args=(double, conn), daemon=True).start()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_frame(conn):
    """One length-framed DNS message, or None when the connection ends first."""
    head = recv_exact(conn, 2)
    if head is None:
        return None
    return recv_exact(conn, struct.unpack("!H", head)[0])


def serve_dot_conn(double, conn):
    with conn:
        while True:
            msg = recv_frame(conn)
            if msg is None:
                return
            replies, rule = double.answer("dot", msg)
            if rule.get("dot_empty"):
                conn.sendall(b"\x00\x00")
                continue
            if not replies:
                continue
            r = replies[-1]
            conn.sendall(struct.pack("!H", len(r)) + r)


def serve_dot(double, sock, tls):
    while True:
        raw, _ = sock.accept()
        def run(raw=raw):
            try:
                serve_dot_conn(double, tls.wrap_socket(raw, server_side=True))
            except (ssl.SSLError, OSError):
                raw.close()
        threading.Thread(target=run, daemon=True).start()


def doh_handler(double):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            replies, rule = double.answer("doh", body)
            status = int(rule.get("doh_status", 200))
            if status != 200 or not replies:
                payload = b"unavailable"
                self.send_response(status if status != 200 else 504)
                self.send_header("Content-Type", "text/plain")
            else:
                payload = replies[-1]
                self.send_response(200)
                self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    return Handler


class TLSHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, tls):
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        super().__init__(addr, handler)
        self.tls = tls

    def get_request(self):
        sock, peer = self.socket.accept()
        return self.tls.wrap_socket(sock, server_side=True), peer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--udp-port", type=int, default=0)
    ap.add_argument("--dot", action="store_true")
    ap.add_argument("--doh", action="store_true")
    ap.add_argument("--cert-dir")
    ap.add_argument("--name", action="append", default=[])
    ap.add_argument("--rules")
    ap.add_argument("--forward")
    ap.add_argument("--log")
    ap.add_argument("--make-certs-only", action="store_true")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    args = ap.parse_args()

    ca = ""
    tls = None
    if args.cert_dir:
        ca, cert, key = make_certificates(args.cert_dir, args.name or ["dns.velto.test"],
                                          ["127.0.0.1", "::1"])
        if args.make_certs_only:
            print(json.dumps({"ready": True, "ca": ca, "cert": cert, "key": key}), flush=True)
            return
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(cert, key)

    double = Double(args)
    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
    ready = {"ready": True, "udp": 0, "dot": 0, "doh": 0, "ca": ca}

    # DNS over TCP on the UDP port: a port the kernel picked for UDP may be taken for TCP, and is
    # given back for another; a port the test chose serves UDP alone when its TCP side is taken.
    for attempt in range(64):
        udp = socket.socket(family, socket.SOCK_DGRAM)
        udp.bind((args.listen, args.udp_port))
        tcp = socket.socket(family, socket.SOCK_STREAM)
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            tcp.bind((args.listen, udp.getsockname()[1]))
            break
        except OSError as e:
            tcp.close()
            tcp = None
            if args.udp_port:
                print("tcp: %r; serving UDP only" % e, file=sys.stderr)
                break
            udp.close()
            if attempt == 63:
                raise
    ready["udp"] = udp.getsockname()[1]
    threading.Thread(target=serve_udp, args=(double, udp), daemon=True).start()
    if tcp is not None:
        tcp.listen(64)
        threading.Thread(target=serve_tcp, args=(double, tcp), daemon=True).start()
    if args.dot:
        dot = socket.socket(family, socket.SOCK_STREAM)
        dot.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        dot.bind((args.listen, 0))
        dot.listen(16)
        ready["dot"] = dot.getsockname()[1]
        threading.Thread(target=serve_dot, args=(double, dot, tls), daemon=True).start()
    if args.doh:
        httpd = TLSHTTPServer((args.listen, 0), doh_handler(double), tls)
        ready["doh"] = httpd.server_address[1]
        threading.Thread(target=httpd.serve_forever, daemon=True).start()

    print(json.dumps(ready), flush=True)
    if args.exit_on_stdin_eof:
        sys.stdin.read()
    else:
        threading.Event().wait()


if __name__ == "__main__":
    main()
