"""The legacy tunnel protocol (ss_version 35) as a node speaks it.

Written from the client's description of the wire format only, on python3-cryptography and
python3-nacl, so that a misreading on the client side shows up as a failure here instead of
cancelling itself out.
"""
import hashlib
import os
import struct

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
import nacl.bindings as sodium
import nacl.exceptions

TAG = 16
MAX_PAYLOAD = 16383

# name: (key and salt size, nonce size, construction)
METHODS = {
    "aes-128-gcm": (16, 12, "gcm"),
    "aes-192-gcm": (24, 12, "gcm"),
    "aes-256-gcm": (32, 12, "gcm"),
    "chacha20-ietf-poly1305": (32, 12, "chacha"),
    "xchacha20-ietf-poly1305": (32, 24, "xchacha"),
    "sodium-aes-256-gcm": (32, 12, "gcm"),
}

CTRL_FIN, CTRL_FIN_ACK, CTRL_PING, CTRL_PONG, CTRL_EPHEMERAL_ACK = 1, 3, 6, 7, 8


class ProtocolError(Exception):
    pass


class AuthError(ProtocolError):
    pass


class Aead:
    def __init__(self, kind, key):
        self.kind = kind
        self.key = key
        if kind == "gcm":
            self.impl = AESGCM(key)
        elif kind == "chacha":
            self.impl = ChaCha20Poly1305(key)

    def seal(self, nonce, plaintext):
        if self.kind == "xchacha":
            return sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, None, nonce, self.key)
        return self.impl.encrypt(nonce, plaintext, None)

    def open(self, nonce, ciphertext):
        try:
            if self.kind == "xchacha":
                return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(ciphertext, None, nonce,
                                                                         self.key)
            return self.impl.decrypt(nonce, ciphertext, None)
        except (InvalidTag, nacl.exceptions.CryptoError):
            raise AuthError("record failed authentication")


def hkdf_sha1(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA1(), length=length, salt=salt or None, info=info).derive(ikm)


def evp_bytes_to_key_md5(password, key_len, iv_len=0):
    d, prev = b"", b""
    while len(d) < key_len + iv_len:
        prev = hashlib.md5(prev + password).digest()
        d += prev
    return d[:key_len], d[key_len:key_len + iv_len]


def direction_aead(method, session_key, salt, label):
    key_size, _, kind = METHODS[method]
    return Aead(kind, hkdf_sha1(salt, session_key, label, key_size))


class Nonce:
    def __init__(self, size):
        self.size = size
        self.value = 0

    def next(self):
        n = self.value.to_bytes(self.size, "little")
        self.value = (self.value + 1) % (1 << (8 * self.size))
        return n


class Sealer:
    def __init__(self, method, session_key, salt, label):
        self.aead = direction_aead(method, session_key, salt, label)
        self.nonce = Nonce(METHODS[method][1])

    def record(self, plaintext):
        return self.aead.seal(self.nonce.next(), plaintext)


class Opener:
    """Incremental chunk opener: feed bytes, take frames (control, code, payload)."""

    def __init__(self, method, session_key, salt, label):
        self.aead = direction_aead(method, session_key, salt, label)
        self.nonce = Nonce(METHODS[method][1])
        self.buf = b""

    def next_frame(self):
        """One complete chunk from the buffer, or None (bytes stay buffered)."""
        if len(self.buf) < 4 + TAG:
            return None
        # Peek: the header must authenticate before its length is trusted; keep the nonce until
        # the whole chunk is here.
        saved = self.nonce.value
        header = self.aead.open(self.nonce.next(), self.buf[:4 + TAG])
        word, length = struct.unpack(">HH", header)
        if length > MAX_PAYLOAD:
            raise ProtocolError("chunk payload length %d" % length)
        control = bool(word & 0x8000)
        if control:
            code, padding = (word >> 8) & 0x7F, word & 0xFF
        else:
            code, padding = 0, (word if word <= 512 else 0)
        end = 4 + TAG + padding + length + TAG
        if len(self.buf) < end:
            self.nonce.value = saved
            return None
        payload = self.aead.open(self.nonce.next(), self.buf[4 + TAG + padding:end])
        self.buf = self.buf[end:]
        return control, code, payload


def pack_target(addr_type, host, port):
    if addr_type == 1:
        return bytes([1]) + bytes(int(x) for x in host.split(".")) + struct.pack(">H", port)
    if addr_type == 4:
        import ipaddress
        ip = ipaddress.ip_address(host)
        if ip.version == 4:
            ip = ipaddress.IPv6Address("::ffff:" + host)
        return bytes([4]) + ip.packed + struct.pack(">H", port)
    raw = host.encode()
    return bytes([3, len(raw)]) + raw + struct.pack(">H", port)


def parse_target(b):
    """(type, host, port, consumed), or None when more bytes are needed."""
    import ipaddress
    if not b:
        return None
    t = b[0] & 0x0F
    if t == 1:
        if len(b) < 7:
            return None
        return 1, ".".join(str(x) for x in b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if t == 3:
        if len(b) < 2 or len(b) < b[1] + 4:
            return None
        n = b[1]
        return 3, b[2:2 + n].decode("latin-1"), struct.unpack(">H", b[2 + n:4 + n])[0], n + 4
    if t == 4:
        if len(b) < 19:
            return None
        ip = ipaddress.IPv6Address(b[1:17])
        host = str(ip.ipv4_mapped) if ip.ipv4_mapped else str(ip)
        return 4, host, struct.unpack(">H", b[17:19])[0], 19
    raise ProtocolError("unsupported addr type %d" % t)


def parse_auth_header(b):
    """The legacy auth header: (fields, consumed) or None when incomplete."""
    if len(b) < 12:
        return None
    version, key_len, reserved, auth_time, uid = struct.unpack(">BBHII", b[:12])
    if len(b) < 12 + key_len:
        return None
    return {"version": version, "reserved": reserved, "auth_time": auth_time, "uid": uid,
            "key": b[12:12 + key_len].hex()}, 12 + key_len


class ServerStreamCodec:
    """The node's side of one legacy stream."""

    def __init__(self, method, server_public, server_secret, label, ephemeral):
        self.method = method
        self.key_size = METHODS[method][0]
        self.server_public, self.server_secret = server_public, server_secret
        self.label = label
        self.ephemeral = None
        if ephemeral:
            esk = os.urandom(32)
            self.ephemeral = (sodium.crypto_scalarmult_base(esk), esk)
        self.client_public = None
        self.rx_preface = b""
        self.opener = None
        self.sealer = None
        self.tx_salt = os.urandom(self.key_size)
        self.preface_sent = False
        self.ephemeral_rx_key = None
        self.acked = False

    def feed(self, data):
        """Frames of the client's bytes; handles the client preface and the EPHEMERAL_ACK."""
        frames = []
        if self.opener is None:
            self.rx_preface += data
            need = 32 + self.key_size
            if len(self.rx_preface) < need:
                return frames
            self.client_public = self.rx_preface[:32]
            salt = self.rx_preface[32:need]
            data = self.rx_preface[need:]
            rx, tx = sodium.crypto_kx_server_session_keys(self.server_public, self.server_secret,
                                                          self.client_public)
            self.opener = Opener(self.method, rx, salt, self.label)
            if self.ephemeral:
                erx, etx = sodium.crypto_kx_server_session_keys(
                    self.ephemeral[0], self.ephemeral[1], self.client_public)
                self.ephemeral_rx_key = erx
                tx = etx
            self.sealer = Sealer(self.method, tx, self.tx_salt, self.label)
        self.opener.buf += data
        while True:
            f = self.opener.next_frame()
            if f is None:
                return frames
            control, code, payload = f
            if control and code == CTRL_EPHEMERAL_ACK:
                if not self.ephemeral or self.acked or len(payload) != self.key_size:
                    raise ProtocolError("unexpected EPHEMERAL_ACK")
                # Everything after the acknowledgement is sealed with the ephemeral key and the
                # salt it carries, from nonce zero.
                rest = self.opener.buf
                self.opener = Opener(self.method, self.ephemeral_rx_key, payload, self.label)
                self.opener.buf = rest
                self.acked = True
            frames.append(f)

    def preface(self):
        if self.preface_sent:
            return b""
        self.preface_sent = True
        return (self.ephemeral[0] if self.ephemeral else b"") + self.tx_salt

    def seal_chunk(self, payload, control_code=None, padding=None):
        """(bytes, layout) of one chunk: layout gives the offsets of its parts within the bytes."""
        if control_code is not None:
            word = 0x8000 | (control_code & 0x7F) << 8
            pad = b""
        else:
            if padding is None:
                padding = 1 + os.urandom(1)[0] % 32 if len(payload) < 512 else 0
            if padding:
                word, pad = padding, os.urandom(padding)
            else:
                word, pad = 513 + struct.unpack(">H", os.urandom(2))[0] % (32767 - 513 + 1), b""
        header = self.sealer.record(struct.pack(">HH", word, len(payload)))
        body = self.sealer.record(payload)
        layout = {"header": [0, len(header)], "padding": [len(header), len(pad)],
                  "payload": [len(header) + len(pad), len(body)]}
        return header + pad + body, layout


class UDPCodec:
    def __init__(self, method, session_key, label):
        self.method = method
        self.key_size, self.nonce_size, self.kind = METHODS[method]
        self.key = session_key[:self.key_size]
        self.label = label

    def _aead(self, salt):
        return Aead(self.kind, hkdf_sha1(salt, self.key, self.label, self.key_size))

    def open(self, packet):
        if len(packet) <= self.key_size:
            raise ProtocolError("udp packet too short")
        salt = packet[:self.key_size]
        return self._aead(salt).open(bytes(self.nonce_size), packet[self.key_size:])

    def seal(self, plaintext):
        salt = os.urandom(self.key_size)
        return salt + self._aead(salt).seal(bytes(self.nonce_size), plaintext)
