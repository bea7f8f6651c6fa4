// The X25519 session key exchange of legacy streams, the key-pair generator, and the hex key
// decoder of the configuration loaders.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_bytes.h"

namespace velto::cipher {

// Secret halves are wiped when the record goes, on every path, failures included.
struct X25519KeyPair {
  std::vector<uint8_t> public_key;  // 32 bytes
  SecretBytes secret_key;           // 32 bytes
};

struct SessionKeys {
  SecretBytes rx;  // 32 bytes: what the server's transmit key opens
  SecretBytes tx;  // 32 bytes
};

// A fresh key pair from the system's cryptographic random source.
Result<X25519KeyPair> GenerateX25519KeyPair();

// The client half of the crypto_kx construction: BLAKE2b-512 over the X25519 shared secret, the
// client public key and the server public key; the first half receives, the second transmits.
Result<SessionKeys> DeriveClientSessionKeys(std::span<const uint8_t> client_public,
                                            std::span<const uint8_t> client_secret,
                                            std::span<const uint8_t> server_public);

// Trimmed hex text of exactly `want` bytes; `field` names the setting in messages.
Result<std::vector<uint8_t>> DecodeHexKey(std::string_view field, std::string_view text,
                                          size_t want);

}  // namespace velto::cipher
