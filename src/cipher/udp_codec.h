// The legacy UDP packet codec: every datagram is salt || AEAD(sub-key(salt), zero nonce,
// plaintext). No sequence state, so one codec may seal and open from any number of threads.
//
// The session key is derived from the node's public key text, which every user of the service
// knows: legacy UDP is therefore not confidential against anyone who has that text. That is what
// the nodes speak, so it is kept.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cipher/aead.h"

namespace velto::cipher {

inline const Error ErrUDPPacketTooShort = Error::Sentinel("udp packet too short");

class UDPPacketCodec {
 public:
  // A key longer than KeySize is cut to its first KeySize bytes.
  static Result<UDPPacketCodec> New(std::string_view method, std::span<const uint8_t> session_key);
  UDPPacketCodec() = default;  // not initialised: every operation fails

  // The sealed length of a datagram of `plaintext` bytes: salt, body and tag.
  size_t SealedSize(size_t plaintext) const {
    return static_cast<size_t>(spec_.KeySize) + plaintext + kTagSize;
  }
  // Seals the parts, joined, as one datagram into out (at least SealedSize bytes) and returns its
  // length. For the methods the nodes speak (ChaCha20-Poly1305, XChaCha20-Poly1305, AES-256-GCM on
  // a processor with AES instructions) it allocates nothing.
  Result<size_t> SealPartsInto(std::span<const std::span<const uint8_t>> parts,
                               std::span<uint8_t> out) const;
  // Opens a datagram in place: the plain text is then the returned number of bytes from
  // packet[KeySize]. Allocates nothing where SealPartsInto does not.
  Result<size_t> OpenInPlace(std::span<uint8_t> packet) const;

  Result<std::vector<uint8_t>> EncryptParts(std::span<const std::span<const uint8_t>> parts) const;
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext) const;
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> packet) const;

  const MethodSpec& spec() const { return spec_; }

 private:
  enum class Direct { kNone, kChaCha, kXChaCha, kAes256 };
  // Seals or opens body in place with the sub-key of salt; the tag right after the body.
  Status crypt(bool seal, std::span<const uint8_t> salt, std::span<uint8_t> body,
               uint8_t* tag) const;
  MethodSpec spec_;
  Direct direct_ = Direct::kNone;  // the construction run straight on libsodium, when one is
  std::vector<uint8_t> session_key_;
};

}  // namespace velto::cipher
