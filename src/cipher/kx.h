// The X25519 session key exchange of legacy streams, the key-pair generator, and the hex key
// decoder of the configuration loaders.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::cipher {

struct X25519KeyPair {
  std::vector<uint8_t> public_key;  // 32 bytes
  std::vector<uint8_t> secret_key;  // 32 bytes
};

struct SessionKeys {
  std::vector<uint8_t> rx;  // 32 bytes: what the server's transmit key opens
  std::vector<uint8_t> tx;  // 32 bytes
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
