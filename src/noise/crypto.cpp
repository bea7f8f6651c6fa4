/*
 * Supplies the primitives of the handshake: digests and HMAC come from OpenSSL, X25519, random
 * bytes and the AEAD from libsodium. Hkdf is built from HmacInto calls. Functions that use
 * libsodium run SodiumInit first, and a library failure that has no status to return aborts the
 * process. X25519 and Open are the exceptions that report to the caller, because their result
 * depends on data the peer sent.
 */
#include "noise/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto::noise::crypto {
namespace {

// OpenSSL fails these calls only when it cannot allocate or its default provider is missing;
// neither leaves a way to go on with a handshake, and every caller would turn it into a crash
// anyway.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "noise: %s failed\n", what);
  std::abort();
}

void SodiumInit() {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure. The static makes the call happen once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  if (!ok) Fatal("sodium_init");
}

// HMAC takes its digest by name, while Digest below returns a fetched object; both must map a
// HashKind to the same algorithm.
const char* DigestName(HashKind hash) {
  return hash == HashKind::kSHA256 ? "SHA256" : "BLAKE2S-256";
}

// Fetched once: fetching by name on every call would cost a provider lookup per hash.
const EVP_MD* Digest(HashKind hash) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MD* md = hash == HashKind::kSHA256 ? sha256 : blake2s;
  if (md == nullptr) Fatal("EVP_MD_fetch");
  return md;
}

EVP_MAC* Hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) Fatal("EVP_MAC_fetch");
  return mac;
}

// Computes the HMAC over the concatenated parts. `out` is written by the final call, after key and
// parts have been consumed, so it may be the same object as one of them.
void HmacInto(HashKind hash, const Key& key, std::initializer_list<std::span<const uint8_t>> parts,
              Key& out) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Hmac());
  if (ctx == nullptr) Fatal("EVP_MAC_CTX_new");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                          const_cast<char*>(DigestName(hash)), 0),
                         OSSL_PARAM_construct_end()};
  // Once a step fails, the later ones are skipped, and the context is still freed before Fatal.
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (auto part : parts) {
    ok = ok && EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  }
  size_t len = 0;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // Frees the HMAC's padded key and digest states with cleansing.
  EVP_MAC_CTX_free(ctx);
  if (!ok) Fatal("HMAC");
}

// Writes n in little-endian order after four zero bytes: n = 0x0102 gives 00 00 00 00 02 01 00 00
// 00 00 00 00.
void Nonce(uint64_t n, uint8_t (&nonce)[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

}  // namespace

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void Hash(HashKind hash, std::initializer_list<std::span<const uint8_t>> parts, Key& out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) Fatal("EVP_MD_CTX_new");
  bool ok = EVP_DigestInit_ex2(ctx, Digest(hash), nullptr) == 1;
  for (auto part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned len = 0;
  // Both digests are 32 bytes long and must fill Key exactly. The parts are already absorbed here,
  // so `out` may also be one of them, as when a running hash is extended.
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) Fatal("digest");
}

// Extracts a temporary key from the chaining key and the input, then expands it: out1 = HMAC(temp,
// 1) and out2 = HMAC(temp, out1 || 2). The second step reads out1 back, so out1 and out2 must be
// different objects.
void Hkdf(HashKind hash, const Key& chaining_key, std::span<const uint8_t> input_key_material,
          Key& out1, Key& out2) {
  Key temp_key;
  HmacInto(hash, chaining_key, {input_key_material}, temp_key);
  const uint8_t one = 1, two = 2;
  HmacInto(hash, temp_key, {{&one, 1}}, out1);
  HmacInto(hash, temp_key, {out1, {&two, 1}}, out2);
  // Anyone holding this key could recompute every output, so it does not stay on the stack.
  Wipe(temp_key);
}

void Hkdf(HashKind hash, const Key& chaining_key, std::span<const uint8_t> input_key_material,
          Key& out1, Key& out2, Key& out3) {
  Key temp_key;
  HmacInto(hash, chaining_key, {input_key_material}, temp_key);
  const uint8_t one = 1, two = 2, three = 3;
  HmacInto(hash, temp_key, {{&one, 1}}, out1);
  HmacInto(hash, temp_key, {out1, {&two, 1}}, out2);
  // Chains on out2 alone, not on out1, so all three outputs have to be separate objects.
  HmacInto(hash, temp_key, {out2, {&three, 1}}, out3);
  Wipe(temp_key);
}

Status X25519(const Key& private_key, const Key& public_key, Key& out) {
  SodiumInit();
  // libsodium refuses (returns -1 on) an all-zero result, which is what every low-order point
  // produces.
  if (crypto_scalarmult(out.data(), private_key.data(), public_key.data()) != 0) {
    // Callers that ignore the status still find no usable secret in `out`.
    Wipe(out);
    return Fail(ErrDHFailed);
  }
  return {};
}

void X25519Base(const Key& private_key, Key& public_key) {
  SodiumInit();
  if (crypto_scalarmult_base(public_key.data(), private_key.data()) != 0) {
    Fatal("crypto_scalarmult_base");
  }
}

void SystemRandom(std::span<uint8_t> out) {
  SodiumInit();
  randombytes_buf(out.data(), out.size());
}

// The 16-byte tag follows the ciphertext. A key and n pair must not encrypt two different
// messages; CipherState sees to that by counting n up.
void Seal(const Key& key, uint64_t n, std::span<const uint8_t> ad,
          std::span<const uint8_t> plaintext, uint8_t* out) {
  SodiumInit();
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  Nonce(n, nonce);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce, key.data());
}

// Expects the tag as the last 16 bytes of `ciphertext`; input shorter than a tag is refused as
// well.
bool Open(const Key& key, uint64_t n, std::span<const uint8_t> ad,
          std::span<const uint8_t> ciphertext, uint8_t* out) {
  SodiumInit();
  uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  Nonce(n, nonce);
  unsigned long long len = 0;
  // libsodium checks the tag before it decrypts, so a forged message yields no plaintext.
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(),
                                                   ciphertext.size(), ad.data(), ad.size(), nonce,
                                                   key.data()) == 0;
}

}  // namespace velto::noise::crypto
