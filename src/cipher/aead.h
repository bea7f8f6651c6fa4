// The legacy AEAD methods: the method table, name normalisation and the AEAD constructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::cipher {

// Returned by Open when a record does not authenticate.
inline const Error ErrOpen = Error::Sentinel("cipher: message authentication failed");

inline constexpr std::string_view kDefaultMethod = "chacha20-ietf-poly1305";
inline constexpr size_t kTagSize = 16;

struct MethodSpec {
  std::string Name;   // canonical lower-case name
  int KeySize = 0;    // bytes of key and of salt
  int NonceSize = 0;  // bytes of nonce

  friend bool operator==(const MethodSpec&, const MethodSpec&) = default;
};

bool IsAEADMethod(std::string_view name);
Result<std::string> NormalizeAEADMethod(std::string_view name);
Result<MethodSpec> ResolveMethod(std::string_view name);

// One keyed AEAD. Not safe for concurrent use (it keeps its cipher state between calls, so that
// a record costs no key schedule).
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // Seals plaintext into out, which has room for plaintext.size() + 16 bytes and may start at
  // plaintext's first byte (in place). No associated data.
  virtual Status Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                      uint8_t* out) = 0;
  // Opens ciphertext (tag at the end) into out, which has room for ciphertext.size() - 16 bytes
  // and may start at ciphertext's first byte. Fails with ErrOpen when the record is forged.
  virtual Status Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                      uint8_t* out) = 0;
};

// The construction of the method table for the exact canonical name.
Result<std::unique_ptr<AEAD>> newAEADCipher(std::string_view canonical_name,
                                            std::span<const uint8_t> key);

// Fills out from the system's cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

// RandomBytes for a salt drawn per datagram: the same source, read a block at a time per thread,
// each byte handed out once and wiped from the block as it leaves. A child process made by fork
// starts from a fresh block, so parent and child never hand out the same bytes.
Status RandomSaltBytes(std::span<uint8_t> out);

}  // namespace velto::cipher
