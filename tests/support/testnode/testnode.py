#!/usr/bin/python3
"""A service node for tests: serves the legacy tunnel protocol on one loopback port (TCP streams
and UDP packets on the same number) and relays to loopback targets.

  testnode.py --port 0 --secret-key HEX [--method M] [--no-ephemeral] [--echo]
              [--fault KIND[:ARG]]... [--script FILE] [--events FILE] [--subkey-label TEXT]

Every reply stream opens with a fresh ephemeral public key before its salt and is sealed with keys
derived from it: a client arms that one-time switch on every fresh stream, and the preface has no
field that says whether the key is there, so a node that leaves it out cannot be read at all.
--no-ephemeral leaves it out (replies under the static key), for codec tests of an unarmed codec.

Prints the bound port on the first line of stdout (and, with --echo, the port of its built-in
TCP and UDP echo target on the second), then serves until killed.

Faults (from --fault, applying to every stream, or from a JSON script
{"faults": [{"kind": ..., "conn": N, ...}]} where "conn" picks the Nth accepted stream, 0-based):
  refuse            bind the port but never listen (connections are refused)
  accept_close      accept, then close at once
  delay:MS          wait MS milliseconds before every reply write
  truncate          close halfway through the payload record of the first reply chunk
  flip[:OFFSET]     flip one byte of the reply stream (default: the first payload byte)
  unknown_control[:CODE]  send a control chunk with CODE (default 9) before the first reply
  ping              send a ping (control 6) before the first reply
UDP faults (every packet of the UDP relay):
  udp_silent        read every packet and answer none
  udp_closed        take no UDP packets (the port stays held), so they draw ICMP port-unreachable
  udp_corrupt       flip one byte of every sealed reply
  udp_forged        send a reply sealed with another key before every genuine one
  udp_drop:N        drop the first N packets (default 1), then relay as usual
Events (--events): one JSON object per line for each accepted stream, request, sent chunk
(with the offsets of its header, padding and payload in the reply stream), control frame and
error, so tests can check what the node saw.
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import legacy  # noqa: E402
from common import Events, bind_pair, serve_echo  # noqa: E402
import nacl.bindings as sodium  # noqa: E402


def parse_fault(text):
    kind, _, arg = text.partition(":")
    f = {"kind": kind}
    if kind == "delay":
        f["ms"] = int(arg or "100")
    elif kind == "flip" and arg:
        f["offset"] = int(arg)
    elif kind == "unknown_control":
        f["code"] = int(arg or "9")
    elif kind == "udp_drop":
        f["count"] = int(arg or "1")
    return f


def is_loopback(host):
    return host in ("localhost", "::1") or host.startswith("127.")


class Config:
    def __init__(self, args):
        self.method = args.method
        self.label = args.subkey_label.encode()
        self.secret = bytes.fromhex(args.secret_key)
        self.public = sodium.crypto_scalarmult_base(self.secret)
        self.ephemeral = args.ephemeral
        password = (args.udp_password if args.udp_password is not None else self.public.hex())
        key, _ = legacy.evp_bytes_to_key_md5(password.strip().encode(), 32)
        self.udp = legacy.UDPCodec(self.method, key, self.label)
        self.faults = [parse_fault(f) for f in args.fault]
        if args.script:
            with open(args.script) as fh:
                self.faults += json.load(fh).get("faults", [])

    def faults_for(self, conn):
        return {f["kind"]: f for f in self.faults if f.get("conn", conn) == conn}


class Stream:
    """One accepted legacy stream: requests, relaying and reuse after a clean exchange."""

    def __init__(self, cfg, events, sock, index):
        self.cfg, self.events, self.sock, self.index = cfg, events, sock, index
        # Each stream gets its own copy: the flip fault records where it struck.
        self.faults = {k: dict(v) for k, v in cfg.faults_for(index).items()}
        if "offset" in self.faults.get("flip", {}):
            self.faults["flip"]["at"] = self.faults["flip"]["offset"]
        self.codec = legacy.ServerStreamCodec(cfg.method, cfg.public, cfg.secret, cfg.label,
                                              cfg.ephemeral)
        self.tx_offset = 0
        self.replied = False
        self.fresh = True
        self.new_exchange()

    def new_exchange(self):
        self.target = None
        self.request = b""
        self.client_fin = False
        self.sent_fin = False
        self.target_eof = False

    # ---- sending ----
    def send_raw(self, data):
        if "delay" in self.faults:
            time.sleep(self.faults["delay"]["ms"] / 1000.0)
        flip = self.faults.get("flip")
        if flip is not None and "at" in flip and self.tx_offset <= flip["at"] < self.tx_offset + len(data):
            data = bytearray(data)
            data[flip["at"] - self.tx_offset] ^= 0x01
            data = bytes(data)
            self.events.emit(event="flipped", conn=self.index, offset=flip["at"])
        self.sock.sendall(data)
        self.tx_offset += len(data)

    def send_chunk(self, payload, control_code=None):
        pre = self.codec.preface()
        if pre:
            self.send_raw(pre)
        if not self.replied:
            self.replied = True
            if "ping" in self.faults:
                self.send_chunk(b"", legacy.CTRL_PING)
            if "unknown_control" in self.faults:
                self.send_chunk(b"", self.faults["unknown_control"]["code"])
        chunk, layout = self.codec.seal_chunk(payload, control_code)
        base = self.tx_offset
        self.events.emit(event="tx_chunk", conn=self.index, control=control_code,
                         payload_len=len(payload),
                         **{k: [base + v[0], v[1]] for k, v in layout.items()})
        flip = self.faults.get("flip")
        if flip is not None and "at" not in flip and control_code is None:
            flip["at"] = base + layout["payload"][0]
        if "truncate" in self.faults and control_code is None:
            cut = layout["payload"][0] + layout["payload"][1] // 2
            self.send_raw(chunk[:cut])
            raise ConnectionAbortedError("truncated by script")
        self.send_raw(chunk)

    def send_data(self, data):
        for i in range(0, len(data), legacy.MAX_PAYLOAD):
            self.send_chunk(data[i:i + legacy.MAX_PAYLOAD])

    # ---- receiving ----
    def on_request_bytes(self, data):
        self.request += data
        b = self.request
        auth = None
        if self.fresh and b and b[0] >= 0x20:
            parsed = legacy.parse_auth_header(b)
            if parsed is None:
                return
            auth, n = parsed
            b = b[n:]
        t = legacy.parse_target(b)
        if t is None:
            return
        addr_type, host, port, n = t
        rest = b[n:]
        self.events.emit(event="request", conn=self.index, auth=auth, reused=not self.fresh,
                         target={"type": addr_type, "host": host, "port": port})
        self.fresh = False
        self.target = socket.create_connection((host, port), timeout=10)
        self.target.settimeout(None)
        if rest:
            self.target.sendall(rest)

    def on_frame(self, control, code, payload):
        if not control:
            if self.target is None:
                self.on_request_bytes(payload)
            elif not self.client_fin:
                self.target.sendall(payload)
            return
        self.events.emit(event="control", conn=self.index, code=code, payload_len=len(payload))
        if code == legacy.CTRL_FIN:
            self.client_fin = True
            if self.target is not None:
                try:
                    self.target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            if self.sent_fin:
                self.finish_exchange()
        elif code == legacy.CTRL_FIN_ACK:
            if self.sent_fin:
                self.finish_exchange()
        elif code == legacy.CTRL_PING:
            self.send_chunk(b"", legacy.CTRL_PONG)

    def on_target_eof(self):
        self.target_eof = True
        self.sent_fin = True
        self.send_chunk(b"", legacy.CTRL_FIN)
        if self.client_fin:
            self.finish_exchange()

    def finish_exchange(self):
        if self.target is not None:
            self.target.close()
        self.events.emit(event="exchange_done", conn=self.index)
        self.new_exchange()

    def run(self):
        self.events.emit(event="accepted", conn=self.index)
        try:
            if "accept_close" in self.faults:
                return
            while True:
                rlist = [self.sock]
                if self.target is not None and not self.target_eof:
                    rlist.append(self.target)
                ready, _, _ = select.select(rlist, [], [])
                if self.sock in ready:
                    data = self.sock.recv(65536)
                    if not data:
                        self.events.emit(event="client_eof", conn=self.index,
                                         buffered=len(self.codec.opener.buf) if self.codec.opener else
                                         len(self.codec.rx_preface))
                        return
                    for control, code, payload in self.codec.feed(data):
                        if control and code == legacy.CTRL_EPHEMERAL_ACK:
                            self.events.emit(event="ephemeral_ack", conn=self.index)
                            continue
                        self.on_frame(control, code, payload)
                if self.target is not None and self.target in ready:
                    data = self.target.recv(65536)
                    if data:
                        self.send_data(data)
                    else:
                        self.on_target_eof()
        except (legacy.ProtocolError, OSError) as e:
            self.events.emit(event="error", conn=self.index, error="%s: %s" % (type(e).__name__, e))
        finally:
            if self.target is not None:
                self.target.close()
            self.sock.close()
            self.events.emit(event="closed", conn=self.index)


def serve_udp(cfg, events, usock):
    """Legacy UDP: each packet carries a target address and a payload; replies come back with the
    replying address in front. Targets off this machine are refused."""
    faults = cfg.faults_for(0)
    if "udp_closed" in faults:
        # Connected to itself, the socket takes datagrams from no one, so they draw port-unreachable
        # as from a closed port, while it keeps the port from other tests' sockets.
        usock.connect(usock.getsockname())
        events.emit(event="udp_closed")
        return
    drop = faults.get("udp_drop", {}).get("count", 0)
    forger = legacy.UDPCodec(cfg.method, os.urandom(32), cfg.label)
    relays = {}  # client address -> relay socket
    owners = {}

    def reply(packet, client):
        if "udp_forged" in faults:
            usock.sendto(forger.seal(packet), client)
            events.emit(event="udp_forged_reply")
        sealed = cfg.udp.seal(packet)
        if "udp_corrupt" in faults:
            sealed = bytearray(sealed)
            sealed[len(sealed) // 2] ^= 0x01
            sealed = bytes(sealed)
            events.emit(event="udp_corrupted_reply")
        usock.sendto(sealed, client)

    while True:
        ready, _, _ = select.select([usock] + list(owners), [], [])
        for s in ready:
            if s is usock:
                packet, client = usock.recvfrom(65536)
                try:
                    plain = cfg.udp.open(packet)
                    t = legacy.parse_target(plain)
                    if t is None:
                        raise legacy.ProtocolError("short target address")
                except legacy.ProtocolError as e:
                    events.emit(event="udp_error", error=str(e))
                    continue
                addr_type, host, port, n = t
                events.emit(event="udp", target={"type": addr_type, "host": host, "port": port},
                            payload_len=len(plain) - n, client=list(client))
                if "udp_silent" in faults or drop > 0:
                    drop = max(0, drop - 1)
                    events.emit(event="udp_dropped")
                    continue
                if not is_loopback(host) or port == 0:
                    events.emit(event="udp_refused", host=host)
                    continue
                r = relays.get(client)
                if r is None:
                    r = socket.socket(socket.AF_INET6 if addr_type == 4 and ":" in host else
                                      socket.AF_INET, socket.SOCK_DGRAM)
                    relays[client], owners[r] = r, client
                try:
                    r.sendto(plain[n:], (host, port))
                except OSError as e:
                    events.emit(event="udp_relay_error", error=str(e))
            else:
                try:
                    data, src = s.recvfrom(65536)
                except OSError as e:
                    # A relayed datagram drew port-unreachable; nothing to hand back.
                    events.emit(event="udp_relay_error", error=str(e))
                    continue
                addr_type = 4 if ":" in src[0] else 1
                reply(legacy.pack_target(addr_type, src[0], src[1]) + data, owners[s])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--secret-key", required=True, help="the node's static X25519 secret, hex")
    ap.add_argument("--method", default="chacha20-ietf-poly1305")
    ap.add_argument("--subkey-label", default="ss-subkey")
    ap.add_argument("--udp-password", default=None,
                    help="text the UDP key is derived from (default: the public key in hex)")
    ap.add_argument("--no-ephemeral", dest="ephemeral", action="store_false",
                    help="reply under the static key, with no ephemeral public key in the preface")
    ap.add_argument("--echo", action="store_true", help="also run a TCP and UDP echo target")
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--script", default=None)
    ap.add_argument("--events", default=None)
    args = ap.parse_args()
    if len(args.subkey_label.encode()) != 9:
        ap.error("--subkey-label must be 9 bytes")
    cfg = Config(args)
    events = Events(args.events)

    lsock, usock = bind_pair(args.host, args.port)
    refuse = any(f["kind"] == "refuse" for f in cfg.faults)
    if not refuse:
        lsock.listen(64)
    lines = [str(lsock.getsockname()[1])]
    if args.echo:
        el, eu = bind_pair(args.host, 0)
        el.listen(64)
        serve_echo(el, eu)
        lines.append(str(el.getsockname()[1]))
    threading.Thread(target=serve_udp, args=(cfg, events, usock), daemon=True).start()
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()
    if refuse:
        while True:
            time.sleep(3600)
    index = 0
    while True:
        c, _ = lsock.accept()
        threading.Thread(target=Stream(cfg, events, c, index).run, daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()
