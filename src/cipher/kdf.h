// Key derivations of the legacy codecs: HKDF with SHA-1 and the per-salt sub-key, OpenSSL's
// EVP_BytesToKey with MD5, and the UDP session key derived from a text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cipher/aead.h"

namespace velto::cipher {

using Bytes = std::vector<uint8_t>;

// RFC 5869 with SHA-1; an empty salt stands for 20 zero bytes. Lengths above 5100 fail.
Result<Bytes> hkdfSHA1(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                       std::span<const uint8_t> info, int64_t length);
Bytes hkdfExtractSHA1(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Result<Bytes> hkdfExpandSHA1(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                             int64_t length);

// The direction's sub-key: hkdfSHA1(salt, session key, the sub-key label, KeySize).
Result<Bytes> DeriveSubkey(const MethodSpec& spec, std::span<const uint8_t> salt,
                           std::span<const uint8_t> session_key);

// DeriveSubkey into out (KeySize bytes, at most 32): the same key, with no heap allocation of
// ours, for the legacy UDP codec, which derives one per datagram.
Status DeriveSubkeyInto(const MethodSpec& spec, std::span<const uint8_t> salt,
                        std::span<const uint8_t> session_key, std::span<uint8_t> out);

struct KeyIV {
  Bytes key;
  Bytes iv;
};
// EVP_BytesToKey with MD5, one iteration and no salt. Negative lengths count as 0.
KeyIV evpBytesToKeyMD5(std::span<const uint8_t> password, int key_len, int iv_len);

// The 32-byte key of the legacy UDP codec: EVP_BytesToKey of the trimmed text (the configuration
// loaders pass the server's public key text). Fails first when the method is unknown.
Result<Bytes> DeriveUDPSessionKey(std::string_view password, std::string_view method);

}  // namespace velto::cipher
