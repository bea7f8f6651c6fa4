// The primitives under the Noise layers: hashing, HMAC-based HKDF, X25519 and the ChaChaPoly
// AEAD. Internal to this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"
#include "noise/noise.h"

namespace velto::noise::crypto {

// Overwrites memory in a way the compiler may not drop.
void Wipe(void* p, size_t n);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(a.data(), a.size());
}

// HASH(parts[0] || parts[1] || ...).
void Hash(HashKind hash, std::initializer_list<std::span<const uint8_t>> parts, Key& out);

// The framework's HKDF(chaining_key, input_key_material, 2) (HMAC-HASH, i.e. RFC 5869 with the
// chaining key as salt and empty info). out1 may be the chaining key itself: it is read before
// out1 is written.
void Hkdf(HashKind hash, const Key& chaining_key, std::span<const uint8_t> input_key_material,
          Key& out1, Key& out2);
// HKDF(chaining_key, input_key_material, 3), for MixKeyAndHash; the same aliasing rule for out1.
void Hkdf(HashKind hash, const Key& chaining_key, std::span<const uint8_t> input_key_material,
          Key& out1, Key& out2, Key& out3);

// X25519 of a private key and a public key; ErrDHFailed when the result is all zeros.
Status X25519(const Key& private_key, const Key& public_key, Key& out);
void X25519Base(const Key& private_key, Key& public_key);

// Fills `out` from the system's secure random source.
void SystemRandom(std::span<uint8_t> out);

// ChaCha20-Poly1305 (IETF) with the framework's nonce: 4 zero bytes, then n little-endian.
// Seal writes plaintext.size() + 16 bytes to `out`; Open writes ciphertext.size() - 16 and
// returns false, writing nothing, when the tag does not match.
void Seal(const Key& key, uint64_t n, std::span<const uint8_t> ad,
          std::span<const uint8_t> plaintext, uint8_t* out);
bool Open(const Key& key, uint64_t n, std::span<const uint8_t> ad,
          std::span<const uint8_t> ciphertext, uint8_t* out);

}  // namespace velto::noise::crypto
