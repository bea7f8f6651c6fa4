"""Protocol version 36 as a node speaks it: key derivation, masking, hello and accept, records.

Written from the client's description of the wire format only, on python3-cryptography and
python3-dissononce, so that a misreading on the client side shows up as a failure here instead
of cancelling itself out.

The protocol identifier and the key labels are configuration: Texts() holds the defaults, which
match the client's built-in values, and the server's command line can replace each of them.
"""
import hashlib
import os
import struct

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

VERSION = 36
TCP, UDP = 1, 2
C2S, S2C = 1, 2
CAP_TIME_PROBE, CAP_ECHO4, CAP_ECHO6 = 1, 2, 4

MSG1_TCP = 32 + 86 + 16
MSG2_TCP = 32 + 40 + 16
MAX_PAYLOAD = 16383
MAX_EARLY_RECORDS = 1024

CODE_DATA, CODE_FIN, CODE_ACK, CODE_CLOSE, CODE_CLOSE_ACK = 0, 1, 3, 4, 5
CODE_PING, CODE_PONG, CODE_SWITCH, CODE_OPEN = 6, 7, 8, 9

# A point of order 8 on Curve25519: any scalar times it gives an all-zero shared secret.
LOW_ORDER_POINT = bytes.fromhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")


class ProtocolError(Exception):
    pass


class Texts:
    """The 14-byte protocol identifier and the nine key labels."""
    LENGTHS = {"mask": 11, "early": 13, "tcp_c2s": 7, "tcp_s2c": 7, "time_padding": 20,
               "header": 10, "udp_c2s_root": 12, "udp_s2c_root": 12, "flow": 8}

    def __init__(self, protocol_id="velto-tunnel36", **labels):
        self.protocol_id = protocol_id.encode()
        self.labels = {"mask": "eph-mask-v1", "early": "early-data-v1", "tcp_c2s": "tcp c2s",
                       "tcp_s2c": "tcp s2c", "time_padding": "time-reply-padding-1",
                       "header": "udp-header", "udp_c2s_root": "udp-c2s-root",
                       "udp_s2c_root": "udp-s2c-root", "flow": "udp-flow"}
        self.labels.update(labels)
        if len(self.protocol_id) != 14:
            raise ValueError("the protocol identifier is 14 bytes")
        for name, n in self.LENGTHS.items():
            if len(self.labels[name].encode()) != n:
                raise ValueError("label %s must be %d bytes" % (name, n))

    def derive(self, secret, context, name):
        label = self.labels[name].encode()
        info = self.protocol_id + b"/" + struct.pack(">H", len(label)) + label
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=hashlib.sha256(context).digest(),
                    info=info).derive(secret)

    def prologue(self, transport):
        return self.protocol_id + bytes([0, transport])

    def mask(self, message, transport, direction, server_public):
        """XOR the first 32 bytes with ChaCha20 (counter 0, nonce = bytes 32..43)."""
        if len(message) < 48:
            raise ProtocolError("message too short to mask")
        key = self.derive(server_public, bytes([transport, direction]), "mask")
        nonce = b"\x00\x00\x00\x00" + bytes(message[32:44])  # 32-bit counter 0, then the nonce
        stream = Cipher(algorithms.ChaCha20(key, nonce), mode=None).encryptor().update(bytes(32))
        return bytes(a ^ b for a, b in zip(message[:32], stream)) + bytes(message[32:])


def parse_hello(payload, transport):
    """The client's hello; raises ProtocolError on anything a node must refuse."""
    want = 86 if transport == TCP else 54
    if len(payload) != want:
        raise ProtocolError("hello of %d bytes" % len(payload))
    if payload[0] != VERSION:
        raise ProtocolError("hello version %d" % payload[0])
    flags = payload[1]
    budget, ts, uid, caps = struct.unpack(">HQII", payload[2:20])
    if flags not in (0, 1) or (transport == TCP and (flags or budget)):
        raise ProtocolError("hello flags %d budget %d" % (flags, budget))
    if uid == 0:
        raise ProtocolError("hello without a user")
    if payload[20] != 1 or payload[21] != 24:
        raise ProtocolError("credential kind %d length %d" % (payload[20], payload[21]))
    if any(payload[46:54]):
        raise ProtocolError("reserved hello bytes not zero")
    if transport == TCP and caps not in (0, CAP_TIME_PROBE):
        raise ProtocolError("TCP hello asks for capabilities %d" % caps)
    return {"echo_if_room": bool(flags), "recv_budget": budget, "timestamp": ts, "uid": uid,
            "caps": caps, "credential": bytes(payload[22:46]),
            "early_secret": bytes(payload[54:86]) if transport == TCP else b""}


def tcp_accept(traffic_secret, caps=0):
    return bytes([VERSION, 0]) + struct.pack(">HI", 0, caps) + traffic_secret


def time_reply(t, past, future, scope):
    return bytes([VERSION, 1]) + struct.pack(">HIQQQHHI", 0, CAP_TIME_PROBE, t, past, future,
                                            scope, 0, 0)


class Responder:
    """The node's side of one NK handshake."""

    def __init__(self, texts, static_secret, transport=TCP):
        self.texts, self.transport = texts, transport
        dh = X25519DH()
        self.static = dh.generate_keypair(PrivateKey(static_secret))
        self.public = self.static.public.data
        self.hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
        self.hs.initialize(NKHandshakePattern(), False, texts.prologue(transport), s=self.static)
        self.client_ephemeral = None
        self.ciphers = None

    def read_message1(self, masked, server_public=None):
        """Unmasks (with the public key the client believes in) and reads message 1."""
        plain = self.texts.mask(masked, self.transport, C2S, server_public or self.public)
        payload = bytearray()
        try:
            self.hs.read_message(plain, payload)
        except Exception as e:  # dissononce raises the cipher's own error types
            raise ProtocolError("message 1 did not authenticate: %r" % e)
        self.client_ephemeral = plain[:32]
        return bytes(payload)

    def write_message2(self, payload, server_public=None):
        msg = bytearray()
        self.ciphers = self.hs.write_message(payload, msg)
        return self.texts.mask(bytes(msg), self.transport, S2C, server_public or self.public)

    @property
    def handshake_hash(self):
        return self.hs.symmetricstate.get_handshake_hash()

    def responder_to_initiator_key(self):
        return self.ciphers[1]._key


def record_nonce(x):
    return struct.pack("<Q", x) + b"\x00\x00\x00\x00"


class RecordWriter:
    def __init__(self, key):
        self.aead, self.q = ChaCha20Poly1305(key), 0

    def seal(self, code, payload=b"", padding=b""):
        p, n = len(padding), len(payload)
        if code == CODE_DATA:
            if p > 512:
                raise ValueError("data padding above 512")
            h = struct.pack(">HH", p, n)
        else:
            if not 0 < code < 128 or p > 255:
                raise ValueError("bad control record")
            h = bytes([0x80 | code, p]) + struct.pack(">H", n)
        out = self.aead.encrypt(record_nonce(self.q), h, None) + padding
        out += self.aead.encrypt(record_nonce(self.q + 1), payload, h + padding)
        self.q += 2
        return out


class RecordReader:
    """Reassembles records from a byte stream; the key can change between two records."""

    def __init__(self, key):
        self.buf = bytearray()
        self.rekey(key)

    def rekey(self, key):
        self.aead, self.q, self.header = ChaCha20Poly1305(key), 0, None

    def feed(self, data):
        self.buf += data

    def next(self):
        """(code, payload, padding) of the next whole record, or None."""
        if self.header is None:
            if len(self.buf) < 20:
                return None
            try:
                h = self.aead.decrypt(record_nonce(self.q), bytes(self.buf[:20]), None)
            except InvalidTag:
                raise ProtocolError("record header did not authenticate")
            if h[0] & 0x80:
                code, p = h[0] & 0x7F, h[1]
                if code == 0:
                    raise ProtocolError("control record with code 0")
            else:
                code, p = 0, struct.unpack(">H", h[:2])[0]
                if p > 512:
                    raise ProtocolError("data padding %d" % p)
            n = struct.unpack(">H", h[2:])[0]
            if n > MAX_PAYLOAD:
                raise ProtocolError("record payload %d" % n)
            self.header = (h, code, p, n)
        h, code, p, n = self.header
        total = 36 + p + n
        if len(self.buf) < total:
            return None
        padding = bytes(self.buf[20:20 + p])
        try:
            payload = self.aead.decrypt(record_nonce(self.q + 1), bytes(self.buf[20 + p:total]),
                                        h + padding)
        except InvalidTag:
            raise ProtocolError("record body did not authenticate")
        del self.buf[:total]
        self.q += 2
        self.header = None
        return code, payload, padding


def parse_target(b):
    """(type, host, port, used) of an address in the client's encoding; ProtocolError if bad."""
    if not b:
        raise ProtocolError("empty target")
    t = b[0]
    if t == 1 and len(b) >= 7:
        host, rest = ".".join(str(x) for x in b[1:5]), b[5:]
        used = 7
    elif t == 3 and len(b) >= 2 and b[1] > 0 and len(b) >= 4 + b[1]:
        host, rest = bytes(b[2:2 + b[1]]).decode("ascii", "replace"), b[2 + b[1]:]
        used = 4 + b[1]
    elif t == 4 and len(b) >= 19:
        import ipaddress
        host, rest = str(ipaddress.IPv6Address(bytes(b[1:17]))), b[17:]
        used = 19
    else:
        raise ProtocolError("bad target address")
    port = struct.unpack(">H", rest[:2])[0]
    if port == 0:
        raise ProtocolError("target port 0")
    return t, host, port, used


def parse_open(payload):
    if len(payload) < 8:
        raise ProtocolError("short OPEN")
    (gen,) = struct.unpack(">Q", payload[:8])
    if gen == 0:
        raise ProtocolError("OPEN of generation 0")
    t, host, port, used = parse_target(payload[8:])
    return gen, (t, host, port), bytes(payload[8 + used:])


def gen_payload(g):
    return struct.pack(">Q", g)


def random_padding(lo=1, hi=32):
    n = lo + int.from_bytes(os.urandom(2), "big") % (hi - lo + 1)
    return os.urandom(n)
