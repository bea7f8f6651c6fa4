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

  Result<std::vector<uint8_t>> EncryptParts(std::span<const std::span<const uint8_t>> parts) const;
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext) const;
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> packet) const;

  const MethodSpec& spec() const { return spec_; }

 private:
  Result<std::unique_ptr<AEAD>> deriveAEADFromSalt(std::span<const uint8_t> salt) const;
  MethodSpec spec_;
  std::vector<uint8_t> session_key_;
};

}  // namespace velto::cipher
