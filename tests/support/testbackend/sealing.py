"""The backend's sealing of node connect data and of the API domain directory.

The client opens these payloads with a fixed 16-byte key: standard base64 of AES-128 in ECB mode
(every block on its own) over the text padded by PKCS#7. That form is the peer's and cannot be
changed here; the key is configuration, handed in by the test so that the client under test can
be given the same value.
"""

import base64

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_SIZE = 16


def parse_key(hex_text):
    try:
        key = bytes.fromhex(hex_text.strip())
    except ValueError as e:
        raise ValueError("seal key must be hexadecimal: %s" % e) from None
    if len(key) != KEY_SIZE:
        raise ValueError("seal key must be %d bytes (%d hex digits), got %d bytes"
                         % (KEY_SIZE, 2 * KEY_SIZE, len(key)))
    return key


def seal(key, plaintext):
    """plaintext (bytes) -> base64 text the client opens."""
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return base64.b64encode(enc.update(padded) + enc.finalize()).decode("ascii")


def unseal(key, text):
    """The reverse of seal, for the backend's own checks."""
    raw = base64.b64decode(text.strip(), validate=True)
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    padded = dec.update(raw) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()
