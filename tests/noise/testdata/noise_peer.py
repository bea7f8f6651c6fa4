#!/usr/bin/python3
"""An independent Noise NK or IKpsk2 peer for the handshake tests, built on python3-dissononce.

It listens on 127.0.0.1 (port 0), writes the port to --port-file and serves one connection.
Messages are framed with a 2-byte big-endian length.

  responder: reads message 1, answers with message 2 whose payload is b"echo:" + payload 1.
  initiator: sends message 1 with the payload b"hello from peer", expects b"echo:" + that back.

After the handshake the peer sends its handshake hash as its first transport message, then
answers every transport message with b"echo:" + its plaintext, until the connection closes
(exit 0). Any disagreement ends the peer with a non-zero exit code.
"""
import argparse
import os
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

PEER_PAYLOAD = b"hello from peer"


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_frame(conn):
    head = read_exact(conn, 2)
    if head is None:
        return None
    (n,) = struct.unpack(">H", head)
    body = read_exact(conn, n)
    if body is None:
        sys.exit(4)
    return body


def write_frame(conn, data):
    conn.sendall(struct.pack(">H", len(data)) + bytes(data))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--role", choices=["initiator", "responder"], required=True)
    ap.add_argument("--hash", choices=["SHA256", "BLAKE2s"], default="SHA256")
    ap.add_argument("--prologue", default="")
    ap.add_argument("--pattern", choices=["NK", "IKpsk2"], default="NK")
    ap.add_argument("--static", help="this side's private key, hex (IK: both roles)")
    ap.add_argument("--psk", help="IKpsk2: the pre-shared key, hex")
    ap.add_argument("--expect-remote-static",
                    help="IK responder: the initiator's public key it must learn, hex")
    ap.add_argument("--remote-static", help="initiator: responder's public key, hex")
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()

    hash_fn = SHA256Hash() if args.hash == "SHA256" else Blake2sHash()
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), hash_fn), dh)
    prologue = bytes.fromhex(args.prologue)
    initiator = args.role == "initiator"
    s = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static))) if args.static else None
    rs = PublicKey(bytes.fromhex(args.remote_static)) if args.remote_static else None
    if args.pattern == "NK":
        pattern, psks = NKHandshakePattern(), None
    else:
        pattern = PSKPatternModifier(2).modify(IKHandshakePattern())
        psks = [bytes.fromhex(args.psk)]
    hs.initialize(pattern, initiator, prologue, s=s, rs=rs, psks=psks)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)

    if initiator:
        msg1 = bytearray()
        hs.write_message(PEER_PAYLOAD, msg1)
        write_frame(conn, msg1)
        reply = read_frame(conn)
        if reply is None:
            sys.exit(5)
        payload = bytearray()
        send, recv = hs.read_message(bytes(reply), payload)
        if bytes(payload) != b"echo:" + PEER_PAYLOAD:
            sys.exit(3)
    else:
        msg1 = read_frame(conn)
        if msg1 is None:
            sys.exit(5)
        payload = bytearray()
        hs.read_message(bytes(msg1), payload)
        if args.expect_remote_static and \
                hs.rs.data != bytes.fromhex(args.expect_remote_static):
            sys.exit(6)
        msg2 = bytearray()
        recv, send = hs.write_message(b"echo:" + bytes(payload), msg2)
        write_frame(conn, msg2)

    write_frame(conn, send.encrypt_with_ad(b"", hs.symmetricstate.get_handshake_hash()))
    while True:
        frame = read_frame(conn)
        if frame is None:
            return 0
        plaintext = recv.decrypt_with_ad(b"", frame)
        write_frame(conn, send.encrypt_with_ad(b"", b"echo:" + plaintext))


if __name__ == "__main__":
    sys.exit(main())
