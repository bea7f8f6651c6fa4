/*
 * Computes a stream's two session keys from X25519 keys, makes fresh key pairs, and turns
 * configured hex text into key bytes. DeriveClientSessionKeys checks the lengths, then goes
 * through the provider, whose functions hand raw pointers to libsodium and rely on 32-byte inputs.
 * GetProvider starts libsodium before it hands out those functions, so callers need no start-up
 * step of their own.
 */
#include "cipher/kx.h"

#include <sodium.h>

#include <functional>
#include <mutex>

#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"

namespace velto::cipher {

namespace {

// The key-exchange provider: chosen once, on first use. Only the software one (libsodium's X25519
// and BLAKE2b) exists; this is where one backed by another library would be picked.
struct Provider {
  std::function<Result<SessionKeys>(std::span<const uint8_t>, std::span<const uint8_t>,
                                    std::span<const uint8_t>)>
      derive;
  std::function<Result<X25519KeyPair>()> generate;
};

Result<SessionKeys> SoftwareDerive(std::span<const uint8_t> cpk, std::span<const uint8_t> csk,
                                   std::span<const uint8_t> spk) {
  uint8_t shared[crypto_scalarmult_BYTES];
  // libsodium returns non-zero when the product is all zeros, as a low-order server key gives; no
  // keys are then made from so predictable a secret.
  if (crypto_scalarmult(shared, csk.data(), spk.data()) != 0) {
    return Fail(errors::Errorf("x25519 derive shared key failed: %w",
                               Error::New("bad input point: low order point")));
  }
  uint8_t material[64];
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, sizeof material);
  // The hashing order is part of the protocol: with the public keys swapped, both halves would
  // differ from the server's.
  crypto_generichash_update(&st, shared, sizeof shared);
  crypto_generichash_update(&st, cpk.data(), 32);
  crypto_generichash_update(&st, spk.data(), 32);
  crypto_generichash_final(&st, material, sizeof material);
  // sodium_memzero is not optimised away, as a plain memset of a dying local could be.
  sodium_memzero(shared, sizeof shared);
  SessionKeys k;
  k.rx.assign(material, material + 32);
  k.tx.assign(material + 32, material + 64);
  sodium_memzero(material, sizeof material);
  return k;
}

Result<X25519KeyPair> SoftwareGenerate() {
  X25519KeyPair kp;
  kp.secret_key.resize(32);
  kp.public_key.resize(32);
  // Any 32 random bytes will do as a secret, because the scalar multiplication clamps its own
  // copy.
  randombytes_buf(kp.secret_key.data(), 32);
  if (crypto_scalarmult_base(kp.public_key.data(), kp.secret_key.data()) != 0) {
    return Fail(Error::New("x25519 generate key pair failed"));
  }
  return kp;
}

const Provider& GetProvider() {
  // The provider is never freed, so the returned reference stays valid until the process ends.
  static std::once_flag once;
  static Provider* p = nullptr;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // libsodium cannot start only when the system has no random source; every operation then
      // fails in the random draw or the scalar multiplication.
    }
    p = new Provider{SoftwareDerive, SoftwareGenerate};
  });
  return *p;
}

}  // namespace

Result<X25519KeyPair> GenerateX25519KeyPair() { return GetProvider().generate(); }

Result<SessionKeys> DeriveClientSessionKeys(std::span<const uint8_t> cpk,
                                            std::span<const uint8_t> csk,
                                            std::span<const uint8_t> spk) {
  if (cpk.size() != 32)
    return Fail(errors::Errorf("client public key length mismatch: %d", cpk.size()));
  if (csk.size() != 32)
    return Fail(errors::Errorf("client secret key length mismatch: %d", csk.size()));
  if (spk.size() != 32)
    return Fail(errors::Errorf("server public key length mismatch: %d", spk.size()));
  return GetProvider().derive(cpk, csk, spk);
}

// Checks run in a fixed order that decides the message: empty, bad digit, odd length, wrong size.
// "abz" is thus reported for its 'z', not for its odd length.
Result<std::vector<uint8_t>> DecodeHexKey(std::string_view field, std::string_view text,
                                          size_t want) {
  std::string t = unicode::TrimSpace(text);
  if (t.empty()) return Fail(errors::Errorf("%s is empty", field));
  std::vector<uint8_t> out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); ++i) {
    if (hex::DigitValue(t[i]) < 0) {
      return Fail(
          errors::Errorf("%s is not valid hex: %w", field,
                         errors::Errorf("encoding/hex: invalid byte: U+%04X '%c'",
                                        static_cast<int>(static_cast<unsigned char>(t[i])), t[i])));
    }
  }
  if (t.size() % 2 != 0) {
    return Fail(errors::Errorf("%s is not valid hex: %w", field,
                               Error::New("encoding/hex: odd length hex string")));
  }
  // The text is now known to be even and all digits, so t[i + 1] exists and neither lookup is
  // negative: "3f" gives 3 << 4 | 15 = 63.
  for (size_t i = 0; i < t.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(hex::DigitValue(t[i]) << 4 | hex::DigitValue(t[i + 1])));
  }
  if (out.size() != want) {
    return Fail(errors::Errorf("%s length mismatch: got=%d want=%d", field, out.size(), want));
  }
  return out;
}

}  // namespace velto::cipher
