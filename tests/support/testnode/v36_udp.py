#!/usr/bin/python3
"""A service node for tests that serves protocol version 36 over UDP on one loopback port: the
association handshake, datagram flows relayed to loopback targets, ICMP echo, and the control flow
(probes and their replies, flow queries, path challenges, flow and association close).

  v36_udp.py --port 0 --secret-key HEX [--port-file FILE] [--echo] [--events FILE]
             [--protocol-id TEXT] [--label NAME=TEXT]... [--fault KIND[:ARG]]...
             [--echo-mode self|ping] [--clock-offset SECONDS] [--commands] [--allow PREFIX]...

Prints the bound port on the first line of stdout (and, with --echo, the port of a UDP echo target
on the second), or writes those lines to --port-file, then serves until killed. Datagrams and
echo go to loopback targets only, and to the addresses inside an --allow prefix (the sites of a
test's own namespaces); with --allow the node may listen on an address other than loopback.

Written from the node's side of the wire format, on python3-cryptography and python3-dissononce,
sharing nothing with the client's code, so that a misreading on either side shows up as a failure.

Every packet is a 16-byte header (association, flow, packet number; one AES-256 block under the
direction's header key) and a ChaCha20-Poly1305 body (message, type byte, zero padding; nonce
0000 || number, the plain header as additional data). A packet of association 0, flow 0 is a hello:
message 1 of a Noise NK handshake over the UDP prologue, answered with the accept in message 2.

Faults (--fault; each applies to every association unless a count is given):
  silent              read every datagram and answer none
  closed              take no datagrams (the port stays held), so they draw ICMP port-unreachable
  drop_hellos:N       ignore the first N hellos (default 1)
  corrupt_reply[:N]   flip a byte of the first N handshake replies (default: all)
  forged_reply[:N]    send a reply that cannot authenticate before each of the first N genuine ones
  replace_state[:N]   answer the first N hellos (default 1) with a low-order ephemeral key, so the
                      client must replace its handshake state
  reply_long          make every handshake reply one byte longer than the hello it answers
  caps:N              grant exactly the capability bits N, asked for or not
  budget:N            announce a receive budget of N bytes (default 65507)
  flow_idle:S         announce a flow idle time of S seconds (default 30)
  assoc_idle:S        announce an association idle time of S seconds (default 30)
  no_probe_reply      answer no association probe
  no_query_reply      answer no flow query
  forget_flows        answer every flow query with "no such flow" and forget that flow
  close_flow:R        on the first datagram of an association, close its flow with reason R
                      (1 to 3) instead of relaying it
  close_assoc:R       after relaying the first datagram of an association, close it with reason R
  challenge           send a path challenge on every new flow, after relaying its first datagram
  challenge_control   send a path challenge on the control flow right after every accept
  corrupt_datagram    flip a byte in the body of every datagram reply
  expire              forget flows and associations after their announced idle times
  no_echo_reply       read echo requests and answer none
Commands (--commands): JSON lines on standard input, applied to every live association (or the one
named by "assoc"): {"cmd": "close_flow", "reason": R}, {"cmd": "close_assoc", "reason": R},
{"cmd": "challenge"}, {"cmd": "forget_flows"}, {"cmd": "silent", "on": true}.
Events (--events): one JSON object per line (hello, accept_sent, forged_reply, corrupt_reply,
replace_state_reply, packet, probe_reply, flow_query, datagram, datagram_reply, echo,
echo_reply, flow_closed, assoc_closed, path_response, dropped, auth_failed, replay, ...).

--echo-mode: "self" (default) answers echo requests itself with hop limit 64; "ping" sends them
to the peer through a ping socket (or a raw ICMP socket where ping sockets are not allowed) and
relays the peer's reply; peers off this machine are refused.
--clock-offset runs the node's clock SECONDS away from the system time; a hello whose timestamp
lies more than 90 s from it is dropped ("skewed_hello").
"""
import argparse
import ipaddress
import json
import os
import queue
import select
import socket
import struct
import sys
import threading
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import v36  # noqa: E402

DIR_C2S, DIR_S2C = 1, 2
HEADER = 16
OVERHEAD = 33  # header, type byte, tag
MAX_PACKET = 65535

T_DATAGRAM, T_FLOW_CLOSE, T_EMPTY, T_CHALLENGE, T_RESPONSE = 1, 2, 3, 4, 5
T_PROBE, T_PROBE_REPLY, T_ASSOC_CLOSE, T_ECHO = 16, 17, 20, 21
ECHO_FLOWS = (0xFF000000, 0xFFFFFFFE)
HELLO_MIN = HEADER + 32 + 54 + 16
HOP_LIMIT = 64


class Dropped(Exception):
    pass


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def random_between(lo, hi):
    return lo + int.from_bytes(os.urandom(4), "big") % (hi - lo + 1)


class HeaderCipher:
    def __init__(self, texts, server_public, direction):
        key = texts.derive(server_public, bytes([v36.UDP, direction]), "header")
        self.cipher = Cipher(algorithms.AES(key), modes.ECB())

    def seal(self, assoc, flow, number):
        return self.cipher.encryptor().update(struct.pack(">IIQ", assoc, flow, number))

    def open(self, packet):
        if len(packet) < HEADER:
            raise Dropped("short header")
        return struct.unpack(">IIQ", self.cipher.decryptor().update(bytes(packet[:HEADER])))


class FlowKey:
    def __init__(self, texts, root, flow):
        self.aead = ChaCha20Poly1305(texts.derive(root, struct.pack(">I", flow), "flow"))

    @staticmethod
    def nonce(number):
        return b"\x00\x00\x00\x00" + struct.pack(">Q", number)

    def seal(self, assoc, flow, number, ptype, message, padding):
        plain = bytes(message) + bytes([ptype]) + bytes(padding)
        return self.aead.encrypt(self.nonce(number), plain, struct.pack(">IIQ", assoc, flow, number))

    def open(self, assoc, flow, number, body):
        try:
            plain = self.aead.decrypt(self.nonce(number), bytes(body),
                                      struct.pack(">IIQ", assoc, flow, number))
        except InvalidTag:
            raise Dropped("auth")
        plain = plain.rstrip(b"\x00")
        if not plain:
            raise Dropped("all-zero body")
        return plain[-1], plain[:-1]


class Window:
    """Replay window of 2048 packet numbers below the highest seen."""

    def __init__(self, words=32):
        self.size, self.bits, self.highest = 64 * words, 0, None

    def check(self, n):
        if self.highest is None or n > self.highest:
            return True
        d = self.highest - n
        return d < self.size and not (self.bits >> d) & 1

    def commit(self, n):
        if not self.check(n):
            return False
        if self.highest is None:
            self.highest, self.bits = n, 1
        elif n > self.highest:
            shift = n - self.highest
            self.bits = ((self.bits << shift) & ((1 << self.size) - 1)) | 1 if shift < self.size else 1
            self.highest = n
        else:
            self.bits |= 1 << (self.highest - n)
        return True


def pack_target(host, port):
    ip = ipaddress.ip_address(host)
    if ip.version == 4:
        return bytes([1]) + ip.packed + struct.pack(">H", port)
    return bytes([4]) + ip.packed + struct.pack(">H", port)


def parse_echo_request(msg):
    """(family, peer text, sequence, payload) of a client's echo request."""
    if not msg or msg[0] not in (4, 6):
        raise Dropped("echo family")
    alen = 4 if msg[0] == 4 else 16
    if len(msg) < 1 + alen + 2 or len(msg) - (3 + alen) > 1024:
        raise Dropped("echo length")
    addr = ipaddress.ip_address(bytes(msg[1:1 + alen]))
    if addr.version == 6 and addr.ipv4_mapped is not None:
        raise Dropped("echo to a mapped address")
    (seq,) = struct.unpack(">H", msg[1 + alen:3 + alen])
    return msg[0], str(addr), seq, bytes(msg[3 + alen:])


def echo_reply(family, peer, seq, hop, payload):
    return bytes([family]) + ipaddress.ip_address(peer).packed + struct.pack(">HB", seq, hop) + payload


def icmp_checksum(b):
    if len(b) % 2:
        b += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


class Pinger:
    """ICMP echo to a loopback peer for one echo flow: a ping socket where the system allows one,
    else a raw socket (root)."""

    def __init__(self, family):
        self.v6 = family == 6
        fam = socket.AF_INET6 if self.v6 else socket.AF_INET
        proto = socket.IPPROTO_ICMPV6 if self.v6 else socket.IPPROTO_ICMP
        self.ident = random_between(1, 0xFFFF)
        try:
            self.sock = socket.socket(fam, socket.SOCK_DGRAM, proto)
            self.raw = False
        except OSError:
            self.sock = socket.socket(fam, socket.SOCK_RAW, proto)
            self.raw = True
        if not self.v6:
            try:
                # IP_RECVTTL (12 on Linux) is missing from some Python builds.
                self.sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)
            except OSError:
                pass
        else:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)

    def send(self, peer, seq, payload):
        kind = 128 if self.v6 else 8
        msg = struct.pack("!BBHHH", kind, 0, 0, self.ident, seq) + payload
        if not self.v6:
            msg = msg[:2] + struct.pack("!H", icmp_checksum(msg)) + msg[4:]
        self.sock.sendto(msg, (peer, 0))

    def receive(self):
        """(peer, sequence, hop limit, payload) of an echo reply, or None for anything else."""
        data, anc, _, src = self.sock.recvmsg(65536, 256)
        hop = HOP_LIMIT
        for level, kind, value in anc:
            if kind in (getattr(socket, "IP_TTL", 2), getattr(socket, "IPV6_HOPLIMIT", 52)):
                hop = int.from_bytes(value[:4], sys.byteorder) & 0xFF
        if self.raw and not self.v6:
            hop = data[8]
            data = data[(data[0] & 0x0F) * 4:]
        if len(data) < 8:
            return None
        kind, _, _, ident, seq = struct.unpack("!BBHHH", data[:8])
        if kind != (129 if self.v6 else 0) or (self.raw and ident != self.ident):
            return None
        return src[0], seq, hop, data[8:]


class Flow:
    def __init__(self, node, assoc, fid):
        self.id = fid
        self.rx = FlowKey(node.texts, assoc.rx_root, fid)
        self.tx = FlowKey(node.texts, assoc.tx_root, fid)
        self.counter = 0
        self.window = Window()
        self.addr = None
        self.relay = None
        self.pinger = None
        self.last = time.monotonic()
        self.datagrams = 0
        # Echo flows have a range of their own once the association grants echo.
        self.echo = assoc.caps != 0 and ECHO_FLOWS[0] <= fid <= ECHO_FLOWS[1]
        self.family = 4

    def close(self):
        for s in (self.relay, self.pinger.sock if self.pinger else None):
            if s is not None:
                s.close()


class Association:
    def __init__(self, node, aid, hello, secret, handshake_hash, control_addr, caps):
        self.id, self.caps = aid, caps
        self.budget = hello["recv_budget"]  # the client's: the largest packet it takes
        self.rx_root = node.texts.derive(secret, handshake_hash, "udp_c2s_root")
        self.tx_root = node.texts.derive(secret, handshake_hash, "udp_s2c_root")
        self.control = FlowKey(node.texts, self.rx_root, 0)
        self.control_tx = FlowKey(node.texts, self.tx_root, 0)
        self.control_addr = control_addr
        self.counter = 0
        self.window = Window()
        self.flows = {}
        self.last = time.monotonic()
        self.datagrams = 0
        self.closed_flows = 0

    def close(self):
        for f in self.flows.values():
            f.close()
        self.flows.clear()


class Node:
    def __init__(self, args, events):
        labels = {}
        for item in args.label:
            name, _, text = item.partition("=")
            labels[name] = text
        self.texts = v36.Texts(args.protocol_id, **labels)
        self.secret = bytes.fromhex(args.secret_key)
        self.public = v36.Responder(self.texts, self.secret, v36.UDP).public
        self.rx_header = HeaderCipher(self.texts, self.public, DIR_C2S)
        self.tx_header = HeaderCipher(self.texts, self.public, DIR_S2C)
        self.events = events
        self.faults = {}
        for f in args.fault:
            kind, _, arg = f.partition(":")
            self.faults[kind] = arg
        self.echo_mode = args.echo_mode
        self.allow = [ipaddress.ip_network(p, strict=False) for p in args.allow]
        self.clock_offset = args.clock_offset
        self.budget = self.int_fault("budget", 65507)
        self.flow_idle = self.int_fault("flow_idle", 30)
        self.assoc_idle = self.int_fault("assoc_idle", 30)
        self.hellos = 0
        self.silent = "silent" in self.faults
        self.assocs = {}
        self.commands = queue.Queue()
        self.sock = None

    def int_fault(self, kind, default):
        arg = self.faults.get(kind)
        return int(arg) if arg else default

    def count_fault(self, kind, default=None):
        """Whether a counted fault applies to the hello just seen (counted from 1)."""
        if kind not in self.faults:
            return False
        arg = self.faults[kind]
        n = int(arg) if arg else default
        return n is None or self.hellos <= n

    def emit(self, event, **kv):
        self.events.emit(event=event, **kv)

    # ---- sending ----
    def send_packet(self, assoc, flow, ptype, message, addr, key=None, counter_owner=None,
                    corrupt=False):
        """Seals one packet for the client; False when it cannot fit the client's budget."""
        room = min(assoc.budget, MAX_PACKET) - len(message) - OVERHEAD
        if room < 0:
            self.emit("dropped", reason="too_large", assoc=assoc.id, flow=flow, length=len(message))
            return False
        if ptype in (T_DATAGRAM, T_ECHO):
            pad = random_between(0, 32) if len(message) + 1 < 512 else 0
        else:
            pad = random_between(16, 96)
        owner = counter_owner or assoc
        number = owner.counter
        owner.counter += 1
        body = (key or assoc.control_tx).seal(assoc.id, flow, number, ptype, message,
                                              bytes(min(pad, room)))
        if corrupt:
            body = bytearray(body)
            body[0] ^= 0x01
            body = bytes(body)
        self.sock.sendto(self.tx_header.seal(assoc.id, flow, number) + body, addr)
        return True

    def send_control(self, assoc, ptype, message, addr):
        return self.send_packet(assoc, 0, ptype, message, addr)

    def send_flow(self, assoc, flow, ptype, message, corrupt=False):
        return self.send_packet(assoc, flow.id, ptype, message, flow.addr, flow.tx, flow, corrupt)

    # ---- the handshake ----
    def on_hello(self, data, addr):
        self.hellos += 1
        if self.count_fault("drop_hellos", 1):
            self.emit("dropped", reason="hello", hello=self.hellos)
            return
        responder = v36.Responder(self.texts, self.secret, v36.UDP)
        try:
            payload = responder.read_message1(data[HEADER:])
        except v36.ProtocolError as e:
            self.emit("dropped", reason="hello_auth", error=str(e))
            return
        if len(payload) < 54:
            self.emit("dropped", reason="short_hello")
            return
        try:
            hello = v36.parse_hello(payload[:54], v36.UDP)
        except v36.ProtocolError as e:
            self.emit("dropped", reason="bad_hello", error=str(e))
            return
        self.emit("hello", uid=hello["uid"], caps=hello["caps"], echo_if_room=hello["echo_if_room"],
                  recv_budget=hello["recv_budget"], timestamp=hello["timestamp"],
                  credential=hello["credential"].hex(), length=len(data), client=list(addr))
        if self.clock_offset is not None:
            node_time = int(time.time()) + self.clock_offset
            if abs(hello["timestamp"] - node_time) > 90:
                self.emit("skewed_hello", timestamp=hello["timestamp"], node_time=node_time)
                return
        header = self.tx_header.seal(0, 0, int.from_bytes(os.urandom(8), "big"))
        if self.count_fault("replace_state", 1):
            body = v36.LOW_ORDER_POINT + os.urandom(48 + 16)
            self.sock.sendto(header + self.texts.mask(body, v36.UDP, v36.S2C, self.public), addr)
            self.emit("replace_state_reply", hello=self.hellos)
            return
        caps = hello["caps"] & (v36.CAP_ECHO4 | v36.CAP_ECHO6)
        if "caps" in self.faults:
            caps = int(self.faults["caps"] or "0")
        aid = 0
        while aid == 0 or aid in self.assocs:
            aid = int.from_bytes(os.urandom(4), "big")
        secret = os.urandom(32)
        accept = bytes([v36.VERSION, 0]) + struct.pack(">HIIHH", self.budget, caps, aid,
                                                       self.flow_idle, self.assoc_idle) + secret
        if "reply_long" in self.faults:
            # Bytes after the accept are ignored by its reader; these make the whole reply one
            # byte longer than the hello.
            accept += os.urandom(max(0, len(data) + 1 - (HEADER + 32 + 48 + 16)))
        if self.count_fault("forged_reply"):
            forged = self.texts.mask(os.urandom(32 + len(accept) + 16), v36.UDP, v36.S2C,
                                     self.public)
            self.sock.sendto(self.tx_header.seal(0, 0, int.from_bytes(os.urandom(8), "big")) +
                             forged, addr)
            self.emit("forged_reply", hello=self.hellos)
        msg2 = responder.write_message2(accept)
        if self.count_fault("corrupt_reply"):
            msg2 = bytearray(msg2)
            msg2[-1] ^= 0x01
            msg2 = bytes(msg2)
            self.emit("corrupt_reply", hello=self.hellos)
        assoc = Association(self, aid, hello, secret, responder.handshake_hash, addr, caps)
        self.assocs[aid] = assoc
        self.sock.sendto(header + msg2, addr)
        self.emit("accept_sent", assoc=aid, caps=caps, budget=self.budget, length=HEADER + len(msg2),
                  flow_idle=self.flow_idle, assoc_idle=self.assoc_idle)
        if "challenge_control" in self.faults:
            self.send_control(assoc, T_CHALLENGE, os.urandom(16), addr)
            self.emit("challenge_sent", assoc=aid, flow=0)

    # ---- packets of an association ----
    def on_datagram(self, data, addr):
        if self.silent:
            self.emit("dropped", reason="silent", length=len(data))
            return
        if len(data) <= HEADER:
            self.emit("dropped", reason="short", length=len(data))
            return
        aid, fid, number = self.rx_header.open(data)
        if aid == 0 and fid == 0:
            if len(data) < HELLO_MIN or len(data) > 512:
                self.emit("dropped", reason="hello_length", length=len(data))
                return
            self.on_hello(data, addr)
            return
        assoc = self.assocs.get(aid)
        if assoc is None:
            self.emit("dropped", reason="unknown_association", assoc=aid, flow=fid)
            return
        if fid == 0:
            key, window = assoc.control, assoc.window
            flow = None
        else:
            flow = assoc.flows.get(fid)
            fresh = flow is None
            if fresh:
                flow = Flow(self, assoc, fid)
            key, window = flow.rx, flow.window
        if not window.check(number):
            self.emit("replay", assoc=aid, flow=fid, number=number)
            return
        try:
            ptype, msg = key.open(aid, fid, number, data[HEADER:])
        except Dropped as e:
            self.emit("auth_failed" if str(e) == "auth" else "dropped", assoc=aid, flow=fid,
                      reason=str(e))
            return
        window.commit(number)
        if fid != 0 and fresh:
            assoc.flows[fid] = flow
        assoc.last = time.monotonic()
        self.emit("packet", assoc=aid, flow=fid, type=ptype, length=len(msg), number=number,
                  client=list(addr))
        if fid == 0:
            self.on_control(assoc, ptype, msg, number, addr)
        else:
            flow.addr, flow.last = addr, time.monotonic()
            self.on_flow(assoc, flow, ptype, msg)

    def on_control(self, assoc, ptype, msg, number, addr):
        if ptype == T_PROBE and not msg:
            if "no_probe_reply" in self.faults:
                self.emit("dropped", reason="probe", assoc=assoc.id)
                return
            self.send_control(assoc, T_PROBE_REPLY, struct.pack(">Q", number), addr)
            self.emit("probe_reply", assoc=assoc.id, number=number, client=list(addr))
        elif ptype == T_PROBE and len(msg) == 4 and msg != bytes(4):
            (fid,) = struct.unpack(">I", msg)
            known = fid in assoc.flows
            if "forget_flows" in self.faults and known:
                assoc.flows.pop(fid).close()
                known = False
            self.emit("flow_query", assoc=assoc.id, flow=fid, known=known, number=number,
                      client=list(addr))
            if "no_query_reply" in self.faults:
                return
            self.send_control(assoc, T_PROBE_REPLY, struct.pack(">QIB", number, fid, int(known)),
                              addr)
        elif ptype == T_ASSOC_CLOSE and not msg:
            self.emit("assoc_closed", assoc=assoc.id, by="client")
            self.assocs.pop(assoc.id).close()
        elif ptype == T_RESPONSE and len(msg) == 16:
            self.emit("path_response", assoc=assoc.id, flow=0)
        elif ptype == T_EMPTY and not msg:
            pass
        else:
            self.emit("dropped", reason="invalid_control", assoc=assoc.id, type=ptype)

    def on_flow(self, assoc, flow, ptype, msg):
        if ptype == T_DATAGRAM and not flow.echo:
            try:
                t, host, port, used = v36.parse_target(msg)
            except v36.ProtocolError as e:
                self.emit("dropped", reason="target", assoc=assoc.id, flow=flow.id, error=str(e))
                return
            self.emit("datagram", assoc=assoc.id, flow=flow.id,
                      target={"type": t, "host": host, "port": port}, length=len(msg) - used)
            assoc.datagrams += 1
            flow.datagrams += 1
            reason = self.faults.get("close_flow")
            if reason and assoc.closed_flows == 0:
                assoc.closed_flows += 1
                self.close_flow(assoc, flow, int(reason))
                return
            if not is_loopback(host) and not common.is_allowed(self.allow, host):
                self.emit("dropped", reason="not_loopback", host=host)
                return
            if flow.relay is None:
                flow.relay = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                                           socket.SOCK_DGRAM)
            try:
                flow.relay.sendto(msg[used:], (host, port))
            except OSError as e:
                self.emit("relay_error", assoc=assoc.id, flow=flow.id, error=str(e))
        elif ptype == T_ECHO and flow.echo:
            self.on_echo(assoc, flow, msg)
        elif ptype == T_FLOW_CLOSE and not msg:
            self.emit("flow_closed", assoc=assoc.id, flow=flow.id, by="client")
            assoc.flows.pop(flow.id).close()
        elif ptype == T_RESPONSE and len(msg) == 16:
            self.emit("path_response", assoc=assoc.id, flow=flow.id)
        elif ptype == T_EMPTY and not msg:
            pass
        else:
            self.emit("dropped", reason="invalid_flow_packet", assoc=assoc.id, flow=flow.id,
                      type=ptype)

    def on_echo(self, assoc, flow, msg):
        try:
            family, peer, seq, payload = parse_echo_request(msg)
        except Dropped as e:
            self.emit("dropped", reason=str(e), assoc=assoc.id, flow=flow.id)
            return
        cap = v36.CAP_ECHO4 if family == 4 else v36.CAP_ECHO6
        self.emit("echo", assoc=assoc.id, flow=flow.id, peer=peer, seq=seq, length=len(payload),
                  mode=self.echo_mode)
        if not assoc.caps & cap:
            self.emit("dropped", reason="echo_not_granted", assoc=assoc.id, flow=flow.id)
            return
        if "no_echo_reply" in self.faults:
            self.emit("dropped", reason="echo_unanswered", assoc=assoc.id, flow=flow.id)
            return
        if self.echo_mode == "self":
            self.send_flow(assoc, flow, T_ECHO, echo_reply(family, peer, seq, HOP_LIMIT, payload))
            self.emit("echo_reply", assoc=assoc.id, flow=flow.id, peer=peer, seq=seq)
            return
        if not is_loopback(peer) and not common.is_allowed(self.allow, peer):
            self.emit("dropped", reason="not_loopback", host=peer)
            return
        if flow.pinger is None:
            flow.pinger = Pinger(family)
            flow.family = family
        flow.pinger.send(peer, seq, payload)

    def on_ping_reply(self, assoc, flow):
        got = flow.pinger.receive()
        if got is None:
            return
        peer, seq, hop, payload = got
        self.send_flow(assoc, flow, T_ECHO, echo_reply(flow.family, peer, seq, hop, payload))
        self.emit("echo_reply", assoc=assoc.id, flow=flow.id, peer=peer, seq=seq, hop=hop)

    def on_relay_reply(self, assoc, flow):
        try:
            data, src = flow.relay.recvfrom(65536)
        except OSError as e:
            self.emit("relay_error", assoc=assoc.id, flow=flow.id, error=str(e))
            return
        corrupt = "corrupt_datagram" in self.faults
        if self.send_flow(assoc, flow, T_DATAGRAM, pack_target(src[0], src[1]) + data, corrupt):
            self.emit("datagram_reply", assoc=assoc.id, flow=flow.id, length=len(data),
                      corrupted=corrupt)
        if "challenge" in self.faults and flow.datagrams == 1:
            self.send_flow(assoc, flow, T_CHALLENGE, os.urandom(16))
            self.emit("challenge_sent", assoc=assoc.id, flow=flow.id)
        reason = self.faults.get("close_assoc")
        if reason and assoc.datagrams == 1:
            self.close_assoc(assoc, int(reason))

    def close_flow(self, assoc, flow, reason):
        if flow.addr is not None:
            self.send_flow(assoc, flow, T_FLOW_CLOSE, bytes([reason]))
        assoc.flows.pop(flow.id, None)
        flow.close()
        self.emit("flow_closed", assoc=assoc.id, flow=flow.id, by="node", reason=reason)

    def close_assoc(self, assoc, reason):
        self.send_control(assoc, T_ASSOC_CLOSE, bytes([reason]), assoc.control_addr)
        self.assocs.pop(assoc.id, None)
        assoc.close()
        self.emit("assoc_closed", assoc=assoc.id, by="node", reason=reason)

    # ---- commands and expiry ----
    def run_command(self, cmd):
        self.emit("command", **cmd)
        kind = cmd.get("cmd")
        if kind == "silent":
            self.silent = bool(cmd.get("on", True))
            return
        targets = [a for a in list(self.assocs.values())
                   if cmd.get("assoc") in (None, a.id)]
        for assoc in targets:
            if kind == "close_assoc":
                self.close_assoc(assoc, int(cmd.get("reason", 1)))
            elif kind == "close_flow":
                for flow in list(assoc.flows.values()):
                    self.close_flow(assoc, flow, int(cmd.get("reason", 1)))
            elif kind == "forget_flows":
                for flow in list(assoc.flows.values()):
                    assoc.flows.pop(flow.id).close()
            elif kind == "challenge":
                for flow in assoc.flows.values():
                    if flow.addr is not None:
                        self.send_flow(assoc, flow, T_CHALLENGE, os.urandom(16))
                self.send_control(assoc, T_CHALLENGE, os.urandom(16), assoc.control_addr)

    def expire(self):
        now = time.monotonic()
        for assoc in list(self.assocs.values()):
            if self.assoc_idle and now - assoc.last >= self.assoc_idle:
                self.emit("expired", assoc=assoc.id)
                self.assocs.pop(assoc.id).close()
                continue
            for flow in list(assoc.flows.values()):
                if self.flow_idle and now - flow.last >= self.flow_idle:
                    self.emit("expired", assoc=assoc.id, flow=flow.id)
                    assoc.flows.pop(flow.id).close()

    def serve(self, sock, wake):
        self.sock = sock
        if "closed" in self.faults:
            # Connected to itself, the socket takes datagrams from no one, so they draw
            # port-unreachable as from a closed port, while it keeps the port from other tests.
            sock.connect(sock.getsockname())
            self.emit("closed")
            while True:
                time.sleep(3600)
        while True:
            owners = {}
            for assoc in self.assocs.values():
                for flow in assoc.flows.values():
                    if flow.relay is not None:
                        owners[flow.relay] = (assoc, flow, self.on_relay_reply)
                    if flow.pinger is not None:
                        owners[flow.pinger.sock] = (assoc, flow, self.on_ping_reply)
            ready, _, _ = select.select([sock, wake] + list(owners), [], [], 0.5)
            for s in ready:
                if s is sock:
                    try:
                        data, addr = sock.recvfrom(65536)
                    except OSError as e:  # port-unreachable from an earlier reply
                        self.emit("socket_error", error=str(e))
                        continue
                    try:
                        self.on_datagram(data, addr)
                    except Dropped as e:
                        self.emit("dropped", reason=str(e))
                elif s is wake:
                    wake.recv(64)
                    while not self.commands.empty():
                        self.run_command(self.commands.get())
                elif s in owners:
                    assoc, flow, handler = owners[s]
                    if self.assocs.get(assoc.id) is assoc and assoc.flows.get(flow.id) is flow:
                        handler(assoc, flow)
            if "expire" in self.faults:
                self.expire()


def read_commands(node, wake):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            node.commands.put(json.loads(line))
        except ValueError:
            node.emit("bad_command", line=line)
            continue
        wake.send(b"x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", default=None)
    ap.add_argument("--secret-key", required=True, help="the node's static X25519 secret, hex")
    ap.add_argument("--protocol-id", default="velto-tunnel36")
    ap.add_argument("--label", action="append", default=[], help="NAME=TEXT")
    ap.add_argument("--echo", action="store_true", help="also run a UDP echo target")
    ap.add_argument("--echo-mode", choices=("self", "ping"), default="self")
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--events", default=None)
    ap.add_argument("--clock-offset", type=int, default=None)
    ap.add_argument("--commands", action="store_true", help="read JSON commands from stdin")
    ap.add_argument("--allow", action="append", default=[],
                    help="PREFIX of addresses off this machine to relay to")
    args = ap.parse_args()
    if not is_loopback(args.host) and not args.allow:
        ap.error("the test node serves loopback only")
    events = common.Events(args.events)
    node = Node(args, events)

    sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    lines = [str(sock.getsockname()[1])]
    if args.echo:
        el, eu = common.bind_pair(args.host, 0)
        el.listen(16)
        common.serve_echo(el, eu)
        lines.append(str(eu.getsockname()[1]))
    wake_r, wake_w = socket.socketpair()
    if args.commands:
        threading.Thread(target=read_commands, args=(node, wake_w), daemon=True).start()
    text = "\n".join(lines) + "\n"
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(text)
        os.rename(args.port_file + ".tmp", args.port_file)
    else:
        sys.stdout.write(text)
        sys.stdout.flush()
    node.serve(sock, wake_r)


if __name__ == "__main__":
    main()
