#!/usr/bin/python3
"""Stand-in of the service backend on loopback, for the backend client's tests.

    testbackend.py --cert-dir DIR [--listen HOST:PORT]... [--plain-listen HOST:PORT]...
                   [--control-listen HOST:PORT] [--script FILE] [--seal-key HEX]
                   [--host NAME]... [--exit-on-stdin-eof] [--verbose]
                   [--veltosocks-node HOST:PORT] [--veltosocks-public-key HEX]
                   [--veltosocks-dns ADDRESS]... [--veltosocks-ipv6]

Makes a fresh test CA and a server certificate in DIR (DIR/ca.pem is the trust anchor to give
the client), starts the HTTPS listeners (--listen, one per base URL, named https0, https1, ...),
the plain HTTP listeners (--plain-listen, named plain0, ...: a WireGuard node's management
endpoint, or a loopback base URL) and one plain HTTP control listener, then prints one JSON line
on stdout and nothing else:

    {"ready": true, "ca": "DIR/ca.pem", "https": [PORT, ...], "plain": [PORT, ...],
     "control": PORT, "seal_key": "HEX", "hosts": ["api1.velto.test", ...]}

Every listener serves every route (see script.py). The certificate names the hosts listed in
"hosts" (with *.velto.test), 127.0.0.1, ::1 and every address a --listen names; the tests
resolve the names to loopback.

Control endpoint (on the control listener only):
    POST   /__control/script     body: a script (see script.py); replaces the current one
    GET    /__control/requests   {"requests": [ENTRY, ...]}; ?since=SEQ gives entries after SEQ,
                                 ?route=NAME only that route's
    DELETE /__control/requests   empties the log
ENTRY: {"seq", "listener", "scheme", "route", "method", "path" (raw, as sent), "query" (raw),
        "headers": [[name, value], ...] (as sent, in order), "body" (text), "sni",
        "peer" (the client's address)}.
"""

import argparse
import base64
import ipaddress
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Run from the source tree: leave no bytecode cache beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402
import sealing  # noqa: E402
import script as scriptmod  # noqa: E402
from service import Reply, Service, error_reply  # noqa: E402

DEFAULT_HOSTS = ["api1.velto.test", "api2.velto.test", "api3.velto.test", "dir.velto.test",
                 "velto.test", "*.velto.test"]
MAX_BODY = 16 << 20


class Request:
    def __init__(self, listener, scheme, method, target, headers, body, sni, peer=""):
        self.listener = listener
        self.peer = peer  # the client's address
        self.scheme = scheme
        self.method = method
        self.path, _, self.query = target.partition("?")
        self.headers = headers  # [(name, value)] as received
        self.body = body
        self.sni = sni
        self.route = None
        self.params = ()

    def header(self, name):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def host(self):
        """The Host header's name, lower case, without port or brackets."""
        h = (self.header("Host") or "").strip().lower()
        if h.startswith("["):
            return h[1:h.find("]")] if "]" in h else h
        return h.rsplit(":", 1)[0] if h.count(":") == 1 else h

    def query_value(self, key):
        vals = urllib.parse.parse_qs(self.query, keep_blank_values=True).get(key)
        return vals[0] if vals else None

    def log_entry(self, seq):
        return {"seq": seq, "listener": self.listener, "scheme": self.scheme,
                "route": self.route or "", "method": self.method, "path": self.path,
                "query": self.query, "headers": [[k, v] for k, v in self.headers],
                "body": self.body.decode("utf-8", "replace"), "sni": self.sni or "",
                "peer": self.peer or ""}


class App:
    def __init__(self, seal_key, verbose, veltosocks_node=None, veltosocks_public_key=None,
                 wireguard=None, veltosocks_dns=None, veltosocks_ipv6=False):
        self.seal_key = seal_key
        self.verbose = verbose
        self.script = scriptmod.Script()
        self.stopping = threading.Event()
        self.listeners = []  # (name, server), in the order of the ready line
        self._log_mu = threading.Lock()
        self._log = []
        self._seq = 0
        host, port = veltosocks_node or ("127.0.0.1", 8388)
        node_keys = {"veltosocks_public_hex": veltosocks_public_key or os.urandom(32).hex(),
                     "veltosocks_server": host, "veltosocks_port": port,
                     "veltosocks_dns": veltosocks_dns or ["1.1.1.1", "8.8.8.8"],
                     "veltosocks_ipv6": veltosocks_ipv6,
                     "wg_public": base64.b64encode(os.urandom(32)).decode(),
                     "wg_servers": ["127.0.0.1"], "wg_port": 51820, "wg_interfaces": []}
        if wireguard is not None:
            node_keys.update(wireguard)
        self.service = Service(self.seal, self.https_hostports, self.plain_ports, node_keys)
        self.service.releases = self.script.release

    def seal(self, data):
        return sealing.seal(self.seal_key, data)

    def https_hostports(self):
        return ["%s:%d" % s.server_address[:2] for _, s in self.listeners if s.ssl_ctx]

    def plain_ports(self):
        return [s.server_address[1] for _, s in self.listeners if s.ssl_ctx is None]

    def record(self, req):
        with self._log_mu:
            self._seq += 1
            self._log.append(req.log_entry(self._seq))

    def requests(self, since, route):
        with self._log_mu:
            return [e for e in self._log
                    if e["seq"] > since and (route is None or e["route"] == route)]

    def clear_requests(self):
        with self._log_mu:
            self._log.clear()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velto-testbackend"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.app.verbose:
            sys.stderr.write("testbackend %s: peer=%s %s\n" % (self.server.name,
                                                              self.client_address[0], fmt % args))

    def _read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
                if len(out) > MAX_BODY:
                    raise ValueError("body too large")
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, status, headers, body):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        else:
            body = b""  # these statuses carry no body and no length
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def _hang(self):
        # Hold the connection open, unanswered, until the client gives up or we stop.
        self.close_connection = True
        conn = self.connection
        while not self.server.app.stopping.is_set():
            r, _, _ = select.select([conn], [], [], 0.2)
            if r:
                try:
                    if not conn.recv(4096):
                        return
                except ssl.SSLWantReadError:
                    continue
                except OSError:
                    return

    def _stream_installer(self, req):
        """The installer route: a scripted body made piece by piece as it is sent."""
        name = req.params[0]
        inst = self.server.app.script.installer(name)
        if inst is None:
            reply = error_reply(404, "004", "no installer %s" % name)
            self._send(reply.status, reply.headers, reply.body)
            return
        hop = int(req.params[1] or 0)
        redirects = inst.get("redirects", 0)
        if hop < redirects:
            if hop == redirects - 1 and "redirect_to" in inst:
                loc = inst["redirect_to"]
            else:
                loc = "%s://%s/installers/%s/hop/%d" % (self.server.scheme, req.header("Host"),
                                                       name, hop + 1)
            self._send(302, {"Location": loc}, b"")
            return
        seed, total = inst["seed"], inst["size"] + inst.get("extra", 0)
        length = inst.get("length", "right")
        stall = inst.get("stall_after")
        rate = inst.get("rate")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length == "right":
            self.send_header("Content-Length", str(total))
        elif length != "absent":
            self.send_header("Content-Length", str(length))
        if length == "absent" or stall is not None:
            self.close_connection = True
            self.send_header("Connection", "close")
        self.end_headers()
        sent, j = 0, 0
        limit = total if stall is None else min(stall, total)
        app = self.server.app
        try:
            while sent < limit and not app.stopping.is_set():
                piece = scriptmod.installer_piece(seed, j)[:limit - sent]
                j += 1
                if rate:
                    step = max(1, rate // 10)
                    for k in range(0, len(piece), step):
                        self.wfile.write(piece[k:k + step])
                        self.wfile.flush()
                        if app.stopping.wait(len(piece[k:k + step]) / rate):
                            return
                else:
                    self.wfile.write(piece)
                sent += len(piece)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
            return
        if stall is not None:
            self._hang()

    def _handle(self):
        try:
            body = self._read_body()
        except ValueError:
            self.close_connection = True
            self._send(400, {}, b"")
            return
        headers = [(k, v) for k, v in self.headers.items()]
        req = Request(self.server.name, self.server.scheme, self.command, self.path, headers,
                      body, getattr(self.connection, "velto_sni", None), self.client_address[0])
        req.route, raw_params = scriptmod.match_route(self.command, req.path)
        req.params = tuple(urllib.parse.unquote(p or "") for p in raw_params)
        app = self.server.app
        app.record(req)

        rule = app.script.take(req.route, self.server.name, self.server.index, req.host()) or {}
        if rule.get("delay_ms"):
            if app.stopping.wait(rule["delay_ms"] / 1000.0):
                return
        action = scriptmod.action_of(rule)
        if action == "hang":
            self._hang()
            return
        if action == "close":
            self.close_connection = True
            return
        if action != "reply" and req.route == "installer":
            self._stream_installer(req)
            return
        if action == "reply":
            status, rheaders, rbody = scriptmod.scripted_reply(rule, app.seal)
        elif req.route is None:
            reply = error_reply(404, "", "no route for %s %s" % (self.command, req.path))
            status, rheaders, rbody = reply.status, reply.headers, reply.body
        else:
            reply = getattr(app.service, req.route)(req)
            status, rheaders, rbody = reply.status, reply.headers, reply.body
        self._send(status, rheaders, scriptmod.pad(rbody, rule.get("pad_to")))

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = _handle


class _ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send_json(self, status, value):
        self.send_response(status)
        if value is None:
            self.end_headers()
            return
        body = json.dumps(value).encode()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        if urllib.parse.urlsplit(self.path).path != "/__control/script":
            return self._send_json(404, {"error": "unknown control path"})
        try:
            self.server.app.script.load(json.loads(body or b"{}"))
        except (ValueError, scriptmod.ScriptError) as e:
            return self._send_json(400, {"error": str(e)})
        self._send_json(204, None)

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if u.path != "/__control/requests":
            return self._send_json(404, {"error": "unknown control path"})
        q = urllib.parse.parse_qs(u.query)
        try:
            since = int(q.get("since", ["0"])[0])
        except ValueError:
            return self._send_json(400, {"error": "since must be an integer"})
        route = q.get("route", [None])[0]
        self._send_json(200, {"requests": self.server.app.requests(since, route)})

    def do_DELETE(self):
        if urllib.parse.urlsplit(self.path).path != "/__control/requests":
            return self._send_json(404, {"error": "unknown control path"})
        self.server.app.clear_requests()
        self._send_json(204, None)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, app, name, index, ssl_ctx):
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.app, self.name, self.index, self.ssl_ctx = app, name, index, ssl_ctx
        self.scheme = "https" if ssl_ctx else "http"
        super().__init__(addr, handler)

    def finish_request(self, request, client_address):
        if self.ssl_ctx is None:
            return super().finish_request(request, client_address)
        # The handshake runs on the connection's own thread, so a stalled client cannot hold up
        # the accept loop; a client that refuses our certificate just ends here.
        request.settimeout(30)
        try:
            tls = self.ssl_ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if self.app.verbose:
            super().handle_error(request, client_address)


def _in_own_network_namespace():
    """Whether this process runs in a network namespace other than its parent's (the test's: one
    the test made, with no route out), where listening beyond the loopback reaches nothing
    outside."""
    try:
        return os.readlink("/proc/self/ns/net") != os.readlink("/proc/%d/ns/net" % os.getppid())
    except OSError:
        return False


def _parse_hostport(text):
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("want HOST:PORT, got %r" % text)
    host = host.strip("[]")
    loopback = host in ("127.0.0.1", "::1") or host.startswith("127.")
    if not loopback and not _in_own_network_namespace():
        raise argparse.ArgumentTypeError("listen on loopback only, got %r" % text)
    return host, int(port)


def _parse_node_hostport(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("want HOST:PORT, got %r" % text)
    return host.strip("[]"), int(port)


def _parse_public_key(text):
    try:
        if len(bytes.fromhex(text)) == 32:
            return text.lower()
    except ValueError:
        pass
    raise argparse.ArgumentTypeError("want 64 hex digits, got %r" % text)


def _is_ip(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


def _tls_context(cert_path, key_path):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert_path, key_path)

    def note_sni(sock, server_name, _ctx):
        sock.velto_sni = server_name

    ctx.sni_callback = note_sni
    return ctx


def main():
    p = argparse.ArgumentParser(description="velto test backend")
    p.add_argument("--cert-dir", required=True)
    p.add_argument("--listen", action="append", default=[], type=_parse_hostport)
    p.add_argument("--plain-listen", action="append", default=[], type=_parse_hostport)
    p.add_argument("--control-listen", default=("127.0.0.1", 0), type=_parse_hostport)
    p.add_argument("--script")
    p.add_argument("--seal-key", help="16-byte sealing key in hex; random when absent")
    p.add_argument("--host", action="append", default=[], help="another DNS name to certify")
    p.add_argument("--veltosocks-node", type=_parse_node_hostport,
                   help="HOST:PORT of the veltosocks node that connect replies name")
    p.add_argument("--veltosocks-public-key", type=_parse_public_key,
                   help="the node's public key (64 hex digits) that connect replies carry")
    p.add_argument("--veltosocks-dns", action="append", default=[],
                   help="a DNS server that veltosocks connect replies name (default 1.1.1.1, 8.8.8.8)")
    p.add_argument("--veltosocks-ipv6", action="store_true",
                   help="veltosocks connect replies say the node carries IPv6")
    p.add_argument("--wg-server", action="append", default=[],
                   help="an address of the WireGuard node that connect replies name, in order")
    p.add_argument("--wg-port", type=int, default=51820, help="the WireGuard node's port")
    p.add_argument("--wg-public-key", help="the WireGuard node's public key (base64)")
    p.add_argument("--wg-interface", action="append", default=[],
                   help="a wireguard-go interface that a peer registration adds the key to")
    p.add_argument("--exit-on-stdin-eof", action="store_true")
    p.add_argument("--verbose", action="store_true")
    a = p.parse_args()

    try:
        key = sealing.parse_key(a.seal_key) if a.seal_key else os.urandom(sealing.KEY_SIZE)
    except ValueError as e:
        p.error(str(e))
    wireguard = None
    if a.wg_server or a.wg_public_key or a.wg_interface:
        wireguard = {"wg_servers": a.wg_server or ["127.0.0.1"], "wg_port": a.wg_port,
                     "wg_interfaces": a.wg_interface}
        if a.wg_public_key:
            wireguard["wg_public"] = a.wg_public_key
    app = App(key, a.verbose, a.veltosocks_node, a.veltosocks_public_key, wireguard,
              a.veltosocks_dns, a.veltosocks_ipv6)
    if a.script:
        try:
            with open(a.script, "rb") as f:
                app.script.load(json.load(f))
        except (OSError, ValueError, scriptmod.ScriptError) as e:
            p.error("script %s: %s" % (a.script, e))

    hosts = DEFAULT_HOSTS + [h for h in a.host if h not in DEFAULT_HOSTS]
    # A listener on an address of a test's namespace is named by that address in the certificate.
    ips = ["127.0.0.1", "::1"]
    for host, _ in a.listen:
        if _is_ip(host) and host not in ips:
            ips.append(host)
    ca_path, cert_path, key_path = certs.make_certificates(a.cert_dir, hosts, ips)
    ctx = _tls_context(cert_path, key_path)

    index = 0
    for i, addr in enumerate(a.listen):
        app.listeners.append(("https%d" % i, _Server(addr, _Handler, app, "https%d" % i, index, ctx)))
        index += 1
    for i, addr in enumerate(a.plain_listen):
        app.listeners.append(("plain%d" % i, _Server(addr, _Handler, app, "plain%d" % i, index, None)))
        index += 1
    control = _Server(a.control_listen, _ControlHandler, app, "control", -1, None)

    threads = [threading.Thread(target=s.serve_forever, args=(0.1,), daemon=True)
               for s in [srv for _, srv in app.listeners] + [control]]
    for t in threads:
        t.start()

    ready = {
        "ready": True, "ca": ca_path,
        "https": [s.server_address[1] for _, s in app.listeners if s.ssl_ctx],
        "plain": app.plain_ports(), "control": control.server_address[1],
        "seal_key": key.hex(), "hosts": [h for h in hosts if not h.startswith("*")],
    }
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    # Nothing more goes to stdout: the reader may have closed its end after the ready line.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)

    try:
        if a.exit_on_stdin_eof:
            # The test holds our stdin open; its end (even by a crash) ends us.
            while os.read(0, 4096):
                pass
        else:
            while True:
                time.sleep(3600)
    except KeyboardInterrupt:
        pass
    app.stopping.set()
    os._exit(0)


if __name__ == "__main__":
    main()
