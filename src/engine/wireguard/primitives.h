// The engine's hash, MACs and AEADs: BLAKE2s-256, keyed BLAKE2s-128 (MAC1, MAC2 and the cookie),
// XChaCha20-Poly1305 for the cookie reply, and ChaCha20-Poly1305 for transport data. Internal to
// the engine.
//
// The transport AEAD keeps one cipher context per thread, so sealing and opening a packet
// allocate nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace velto::wireguard {

using Key32 = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

// BLAKE2s-256 of the concatenated parts.
Key32 Blake2s(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte digest (the digest length is part of BLAKE2's parameters, so this
// is not a truncated 32-byte MAC). The key is 1 to 32 bytes.
Mac16 Mac128(std::span<const uint8_t> key, std::span<const uint8_t> data);

// XChaCha20-Poly1305: out gets plaintext.size() + 16 bytes; Open writes ciphertext.size() - 16
// and returns false, writing nothing, when the tag does not match.
void XSeal(const Key32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad,
           std::span<const uint8_t> plaintext, uint8_t* out);
bool XOpen(const Key32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad,
           std::span<const uint8_t> ciphertext, uint8_t* out);

// ChaCha20-Poly1305 (IETF) with the counter as nonce (4 zero bytes, then 8 little-endian bytes)
// and no additional data. `out` may equal `in` (in-place). Seal writes n + 16 bytes; Open reads
// n bytes (tag included) and writes n - 16, returning false on a bad tag.
void TransportSeal(const Key32& key, uint64_t counter, const uint8_t* in, size_t n, uint8_t* out);
bool TransportOpen(const Key32& key, uint64_t counter, const uint8_t* in, size_t n, uint8_t* out);

void RandomBytes(std::span<uint8_t> out);
// Compares in time that does not depend on where the first difference is.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
void Wipe(void* p, size_t n);

}  // namespace velto::wireguard
