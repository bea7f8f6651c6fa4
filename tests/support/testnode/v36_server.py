#!/usr/bin/python3
"""A service node for tests that speaks protocol version 36 over TCP on one loopback port.

  v36_server.py --port 0 --secret-key HEX [--port-file FILE] [--echo] [--events FILE]
                [--protocol-id TEXT] [--label NAME=TEXT]... [--fault KIND[:ARG]]...
                [--time-sample T,PAST,FUTURE,SCOPE] [--clock-offset SECONDS]
                [--map NAME=PORT]... [--allow PREFIX]...

Prints the bound port on the first line of stdout (and, with --echo, the port of its built-in
TCP and UDP echo target on the second), or writes those lines to --port-file instead, then serves until
killed.

Each connection: message 1 is unmasked and read, the hello checked, and the first record opened
with the early key. A time-probe hello gets the time reply and the connection ends. Otherwise the
node answers with the masked accept, reads the client's early records until its switch record,
then its records under the traffic key; it relays each stream (OPEN, data, FIN, ACK) to a
loopback target and answers pings. At most 1024 client records may come under the early key.
An OPEN for a name under .test (or an address of 10.99.1.0/24, which the VPN tests route into
their TUN) given with --map goes to that port on 127.0.0.1 (whatever port the OPEN names), so
tests can ask for names the way applications do; other targets off this machine are refused,
but for those inside an --allow prefix (the sites of a test's own namespaces). With --allow the
node may listen on an address other than loopback, so a client in another namespace reaches it;
its "accepted" event names the client's address and port ("peer").

Faults (--fault; each applies to every connection):
  wrong_static        hold another static key than the client expects (message 1 cannot be read)
                      and answer with a forged reply
  low_order           answer with a reply whose ephemeral key is a low-order point
  reply_short         answer with the reply one byte short, then close
  reply_long          answer with the reply one byte long, then close
  caps_not_asked[:C]  grant capabilities C (default 2) that a TCP hello never asks for
  late_accept:MS      send the accept only MS milliseconds after the first flight
  hold_accept         never send the accept (the client's early records pile up)
  flood_garbage:N     after the accept send N random bytes, then close
  ping                send a ping right after the accept (the pong is logged)
  close_after_stream  after each clean stream ask to close the tunnel and expect the CloseACK
  ping_after_stream   after each clean stream send a ping on the idle tunnel (the pong is logged)
  no_pong             leave the client's pings unanswered
  skew_hold           with --clock-offset: keep a connection with a skewed hello open, silent,
                      until the client closes it
  time_padding:R      pad the time reply with R bytes (default: random within the limit)
  probe_gets_accept   answer a time probe with an ordinary accept
Events (--events): one JSON object per line (accepted, hello, early_record, accept_sent, record,
open, stream_done, ping, pong, close_ack, skewed_hello, error, closed, ...), so tests can check
what the node saw.

--clock-offset runs the node's clock SECONDS away from the system time: time replies report that
time (unless --time-sample fixes them), and a hello whose timestamp lies more than 90 s from it is
refused ("skewed_hello" event) and the connection closed without an accept.
"""
import argparse
import ipaddress
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import v36  # noqa: E402


def parse_fault(text):
    kind, _, arg = text.partition(":")
    return kind, arg


class Config:
    def __init__(self, args):
        labels = {}
        for item in args.label:
            name, _, text = item.partition("=")
            labels[name] = text
        self.texts = v36.Texts(args.protocol_id, **labels)
        self.secret = bytes.fromhex(args.secret_key)
        self.faults = dict(parse_fault(f) for f in args.fault)
        self.time_sample = [int(x) for x in args.time_sample.split(",")] if args.time_sample else None
        self.clock_offset = args.clock_offset
        self.allow = [ipaddress.ip_network(p, strict=False) for p in args.allow]
        self.map = {}
        for item in args.map:
            name, _, port = item.partition("=")
            if not name.endswith(".test") and not is_test_network(name):
                raise SystemExit("--map takes names under .test or 10.99.1.x only: %s" % name)
            self.map[name.lower()] = int(port)

    def now(self):
        return int(time.time()) + (self.clock_offset or 0)


def is_test_network(host):
    """An address of the tests' routed-away network, which leads nowhere but to the tests."""
    return host.startswith("10.99.1.") and host.count(".") == 3


def is_loopback(host):
    return host in ("localhost", "::1") or host.startswith("127.")


class Tunnel:
    def __init__(self, cfg, events, sock, index):
        self.cfg, self.events, self.sock, self.index = cfg, events, sock, index
        self.faults = cfg.faults
        self.accepted = False
        self.switched = False
        self.early_records = 0
        self.queued = []  # records waiting for the accept
        self.tx = None
        self.reset_stream()
        self.completed = 0

    def emit(self, event, **kv):
        self.events.emit(event=event, conn=self.index, **kv)

    def reset_stream(self):
        self.gen = 0
        self.target = None
        self.target_eof = False
        self.client_fin = self.client_acked = self.sent_fin = self.sent_ack = False
        self.close_sent = False

    def read_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("client closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return buf

    # ---- sending ----
    def send(self, code, payload=b""):
        padding = v36.random_padding(1, 32) if code != v36.CODE_DATA or len(payload) < 512 else b""
        if not self.accepted:
            self.queued.append((code, payload, padding))
            return
        self.sock.sendall(self.tx.seal(code, payload, padding))

    def send_accept(self):
        f = self.faults
        caps = int(f["caps_not_asked"] or "2") if "caps_not_asked" in f else 0
        secret = os.urandom(32)
        msg2 = self.responder.write_message2(v36.tcp_accept(secret, caps), self.public)
        if "reply_short" in f:
            msg2 = msg2[:-1]
        elif "reply_long" in f:
            msg2 = msg2 + b"\x00"
        self.sock.sendall(msg2)
        self.emit("accept_sent", length=len(msg2), caps=caps)
        if {"reply_short", "reply_long", "caps_not_asked"} & f.keys():
            raise EOFError("scripted bad reply sent")
        h = self.responder.handshake_hash
        self.c2s_key = self.cfg.texts.derive(secret, h, "tcp_c2s")
        self.tx = v36.RecordWriter(self.cfg.texts.derive(secret, h, "tcp_s2c"))
        self.accepted = True
        if "flood_garbage" in f:
            n = int(f["flood_garbage"] or "200000")
            self.sock.sendall(os.urandom(n))
            raise EOFError("flooded %d bytes" % n)
        if "ping" in f:
            self.send(v36.CODE_PING)
        for code, payload, padding in self.queued:
            self.sock.sendall(self.tx.seal(code, payload, padding))
        self.queued = []

    # ---- the handshake ----
    def handshake(self):
        masked = self.read_exact(v36.MSG1_TCP)
        cfg = self.cfg
        secret = os.urandom(32) if "wrong_static" in self.faults else cfg.secret
        self.responder = v36.Responder(cfg.texts, secret)
        real_public = v36.Responder(cfg.texts, cfg.secret).public
        try:
            hello = v36.parse_hello(self.responder.read_message1(masked, real_public), v36.TCP)
        except v36.ProtocolError:
            if "wrong_static" in self.faults:
                # An impostor cannot read message 1; it answers with a well-formed forgery.
                forged = cfg.texts.mask(os.urandom(v36.MSG2_TCP), v36.TCP, v36.S2C, real_public)
                self.sock.sendall(forged)
                self.emit("forged_reply")
            raise
        self.public = real_public
        self.emit("hello", uid=hello["uid"], caps=hello["caps"], timestamp=hello["timestamp"],
                  credential=hello["credential"].hex())
        early = cfg.texts.derive(hello["early_secret"], self.responder.client_ephemeral, "early")
        self.rx = v36.RecordReader(early)
        return hello

    def first_record(self):
        while True:
            rec = self.rx.next()
            if rec is not None:
                return rec
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("client closed before its first record")
            self.rx.feed(data)

    def time_reply(self, rec):
        code, payload, padding = rec
        if code != v36.CODE_DATA or payload or not 1 <= len(padding) <= 255:
            raise v36.ProtocolError("bad time-probe record")
        t, past, future, scope = self.cfg.time_sample or (self.cfg.now(), 90, 90, 1)
        payload = v36.time_reply(t, past, future, scope)
        if "probe_gets_accept" in self.faults:
            payload = v36.tcp_accept(os.urandom(32))
        msg2 = self.responder.write_message2(payload, self.public)
        key = self.cfg.texts.derive(self.responder.responder_to_initiator_key(),
                                    self.responder.handshake_hash, "time_padding")
        limit = min(len(padding) + 46, 255)
        r = int(self.faults["time_padding"]) if "time_padding" in self.faults else (
            1 + int.from_bytes(os.urandom(1), "big") % limit)
        record = v36.RecordWriter(key).seal(v36.CODE_DATA, b"", os.urandom(r))
        self.sock.sendall(msg2 + record)
        self.emit("time_reply", padding=len(padding), reply_padding=r)

    # ---- records from the client ----
    def on_record(self, code, payload, padding):
        if not self.switched:
            self.early_records += 1
            self.emit("early_record", code=code, length=len(payload), count=self.early_records)
            if self.early_records > v36.MAX_EARLY_RECORDS:
                raise v36.ProtocolError("too many early records")
        else:
            self.emit("record", code=code, length=len(payload))
        if code == v36.CODE_SWITCH:
            if self.switched or not self.accepted:
                raise v36.ProtocolError("switch out of order")
            self.switched = True
            self.rx.rekey(self.c2s_key)
        elif code == v36.CODE_OPEN:
            gen, (t, host, port), first = v36.parse_open(payload)
            if self.target is not None or gen != self.completed + 1:
                raise v36.ProtocolError("OPEN of generation %d while at %d" % (gen, self.completed))
            self.emit("open", gen=gen, target={"type": t, "host": host, "port": port},
                      first=len(first))
            mapped = self.cfg.map.get(host.lower())
            if mapped is not None:
                host, port = "127.0.0.1", mapped
            elif not is_loopback(host) and not common.is_allowed(self.cfg.allow, host):
                raise v36.ProtocolError("target %s is not on this machine" % host)
            self.gen = gen
            self.target = socket.create_connection((host, port), timeout=10)
            self.target.settimeout(None)
            if first:
                self.target.sendall(first)
        elif code == v36.CODE_DATA:
            if payload:
                if self.target is None or self.client_fin:
                    raise v36.ProtocolError("data outside a stream")
                self.target.sendall(payload)
        elif code == v36.CODE_FIN:
            g = int.from_bytes(payload, "big")
            if g == self.gen and not self.client_fin:
                self.client_fin = True
                try:
                    self.target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                self.send(v36.CODE_ACK, payload)
                self.sent_ack = True
        elif code == v36.CODE_ACK:
            if int.from_bytes(payload, "big") == self.gen and self.sent_fin:
                self.client_acked = True
        elif code == v36.CODE_PING:
            self.emit("ping")
            if "no_pong" not in self.faults:
                self.send(v36.CODE_PONG)
        elif code == v36.CODE_PONG:
            self.emit("pong")
        elif code == v36.CODE_CLOSE_ACK:
            self.emit("close_ack", gen=int.from_bytes(payload, "big"))
            raise EOFError("closed by a close exchange")
        else:
            raise v36.ProtocolError("unexpected record code %d" % code)
        self.maybe_finish_stream()

    def maybe_finish_stream(self):
        if self.target is not None and self.client_fin and self.sent_ack and self.sent_fin and \
                self.client_acked:
            self.target.close()
            self.completed = self.gen
            self.emit("stream_done", gen=self.gen)
            self.reset_stream()
            if "close_after_stream" in self.faults:
                self.send(v36.CODE_CLOSE, v36.gen_payload(self.completed))
                self.close_sent = True
            if "ping_after_stream" in self.faults:
                self.send(v36.CODE_PING)

    def on_target_eof(self):
        self.target_eof = True
        self.sent_fin = True
        self.send(v36.CODE_FIN, v36.gen_payload(self.gen))
        self.maybe_finish_stream()

    def run(self):
        peer = self.sock.getpeername()
        self.emit("accepted", peer="%s:%d" % (peer[0], peer[1]))
        try:
            hello = self.handshake()
            rec = self.first_record()
            if hello["caps"] == v36.CAP_TIME_PROBE:
                self.time_reply(rec)
                return
            if self.cfg.clock_offset is not None and abs(hello["timestamp"] - self.cfg.now()) > 90:
                self.emit("skewed_hello", timestamp=hello["timestamp"], node_time=self.cfg.now())
                if "skew_hold" in self.faults:
                    while self.sock.recv(65536):
                        pass
                return
            if "low_order" in self.faults:
                body = os.urandom(v36.MSG2_TCP - 32)
                self.sock.sendall(self.cfg.texts.mask(v36.LOW_ORDER_POINT + body, v36.TCP, v36.S2C,
                                                      self.public))
                self.emit("low_order_reply")
                return
            accept_at = time.monotonic()
            if "late_accept" in self.faults:
                accept_at += int(self.faults["late_accept"] or "200") / 1000.0
            hold = "hold_accept" in self.faults
            self.on_record(*rec)
            while True:
                if not self.accepted and not hold and time.monotonic() >= accept_at:
                    self.send_accept()
                rec = self.rx.next()
                if rec is not None:
                    self.on_record(*rec)
                    continue
                rlist = [self.sock]
                if self.target is not None and not self.target_eof:
                    rlist.append(self.target)
                wait = None if self.accepted or hold else max(0.0, accept_at - time.monotonic())
                ready, _, _ = select.select(rlist, [], [], wait)
                if self.sock in ready:
                    data = self.sock.recv(65536)
                    if not data:
                        self.emit("client_eof", buffered=len(self.rx.buf))
                        return
                    self.rx.feed(data)
                if self.target is not None and self.target in ready:
                    data = self.target.recv(v36.MAX_PAYLOAD)
                    if data:
                        self.send(v36.CODE_DATA, data)
                    else:
                        self.on_target_eof()
        except (v36.ProtocolError, EOFError, OSError) as e:
            self.emit("error", error="%s: %s" % (type(e).__name__, e))
        finally:
            if self.target is not None:
                self.target.close()
            self.sock.close()
            self.emit("closed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", default=None)
    ap.add_argument("--secret-key", required=True, help="the node's static X25519 secret, hex")
    ap.add_argument("--protocol-id", default="velto-tunnel36")
    ap.add_argument("--label", action="append", default=[], help="NAME=TEXT")
    ap.add_argument("--echo", action="store_true", help="also run a TCP and UDP echo target")
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--events", default=None)
    ap.add_argument("--time-sample", default=None, help="T,PAST,FUTURE,SCOPE of time replies")
    ap.add_argument("--map", action="append", default=[], help="NAME=PORT, NAME under .test")
    ap.add_argument("--clock-offset", type=int, default=None,
                    help="seconds between the node's clock and the system time")
    ap.add_argument("--allow", action="append", default=[],
                    help="PREFIX of addresses off this machine to relay to")
    args = ap.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost") and not args.allow:
        ap.error("the test node serves loopback only")
    cfg = Config(args)
    events = common.Events(args.events)

    lsock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((args.host, args.port))
    lsock.listen(64)
    lines = [str(lsock.getsockname()[1])]
    if args.echo:
        el, eu = common.bind_pair(args.host, 0)
        el.listen(64)
        common.serve_echo(el, eu)
        lines.append(str(el.getsockname()[1]))
    text = "\n".join(lines) + "\n"
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(text)
        os.rename(args.port_file + ".tmp", args.port_file)
    else:
        sys.stdout.write(text)
        sys.stdout.flush()
    index = 0
    while True:
        c, _ = lsock.accept()
        threading.Thread(target=Tunnel(cfg, events, c, index).run, daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()
