/*
 * Wraps OpenSSL for hashing, MACs and transport packets, and libsodium for the cookie AEAD and
 * random bytes. Algorithms are fetched once per process and shared, while each thread keeps its
 * own transport contexts. A library failure aborts the process; a ciphertext that does not
 * authenticate is an ordinary false return.
 */
#include "engine/wireguard/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto::wireguard {
namespace {

// OpenSSL fails these only when it cannot allocate or lacks its default provider; there is no
// way to go on without the primitives.
[[noreturn]] void CryptoFatal(const char* what) {
  std::fprintf(stderr, "wireguard: %s failed\n", what);
  std::abort();
}

// A fetch searches the providers by name, so it runs once; the static's initialisation is
// thread-safe, and the object is kept until the process ends.
const EVP_MD* Blake2sDigest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) CryptoFatal("EVP_MD_fetch");
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) CryptoFatal("EVP_MAC_fetch");
  return mac;
}

const EVP_CIPHER* ChaChaPoly() {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) CryptoFatal("EVP_CIPHER_fetch");
  return c;
}

// One context per thread and direction, set up once with the cipher; each packet only sets the
// key and nonce.
struct ThreadCipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  // Fixes the cipher and direction, leaving key and nonce null for each packet to supply.
  explicit ThreadCipher(bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, ChaChaPoly(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
      CryptoFatal("EVP_CipherInit");
    }
  }
  ~ThreadCipher() { EVP_CIPHER_CTX_free(ctx); }
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;
};

void CounterNonce(uint64_t counter, uint8_t (&nonce)[12]) {
  // Counter 0x0102 gives four zero bytes, then 02 01 and six more zero bytes.
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void SodiumReady() {
  // sodium_init returns 1 when it has already run, so just a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) CryptoFatal("sodium_init");
}

}  // namespace

Key32 Blake2s(std::initializer_list<std::span<const uint8_t>> parts) {
  Key32 out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) CryptoFatal("EVP_MD_CTX_new");
  bool ok = EVP_DigestInit_ex2(ctx, Blake2sDigest(), nullptr) == 1;
  // The first failure skips the remaining steps but still reaches the free below.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) CryptoFatal("BLAKE2s");
  return out;
}

Mac16 Mac128(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac16 out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  if (ctx == nullptr) CryptoFatal("EVP_MAC_CTX_new");
  size_t size = out.size();
  // The parameter holds a pointer to `size`, which must therefore live until EVP_MAC_init has read
  // it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) CryptoFatal("BLAKE2s MAC");
  return out;
}

void XSeal(const Key32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad,
           std::span<const uint8_t> plaintext, uint8_t* out) {
  SodiumReady();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
}

bool XOpen(const Key32& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> ad,
           std::span<const uint8_t> ciphertext, uint8_t* out) {
  SodiumReady();
  unsigned long long len = 0;
  // Input shorter than the 16-byte tag also comes back as false.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(),
                                                    ciphertext.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

// A counter must never repeat under one key, or two packets would share a keystream. `n` must fit
// an int. An empty payload still yields the 16-byte tag.
void TransportSeal(const Key32& key, uint64_t counter, const uint8_t* in, size_t n, uint8_t* out) {
  thread_local ThreadCipher seal(true);
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  int len = 0, fin = 0;
  // A null cipher keeps the one already set up in the context, so just the key and nonce change.
  if (EVP_CipherInit_ex2(seal.ctx, nullptr, key.data(), nonce, 1, nullptr) != 1 ||
      EVP_CipherUpdate(seal.ctx, out, &len, in, static_cast<int>(n)) != 1 ||
      EVP_CipherFinal_ex(seal.ctx, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n) != 1) {
    CryptoFatal("ChaCha20-Poly1305 seal");
  }
}

bool TransportOpen(const Key32& key, uint64_t counter, const uint8_t* in, size_t n, uint8_t* out) {
  if (n < 16) return false;
  thread_local ThreadCipher open(false);
  uint8_t nonce[12];
  CounterNonce(counter, nonce);
  uint8_t tag[16];
  std::memcpy(tag, in + n - 16, 16);  // `out` may overwrite `in`
  int len = 0, fin = 0;
  if (EVP_CipherInit_ex2(open.ctx, nullptr, key.data(), nonce, 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(open.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_CipherUpdate(open.ctx, out, &len, in, static_cast<int>(n - 16)) != 1) {
    CryptoFatal("ChaCha20-Poly1305 open");
  }
  // The plaintext is already in `out` by now, so on false the caller must discard it. A bad tag is
  // expected input, unlike the failures above, and does not abort.
  return EVP_CipherFinal_ex(open.ctx, out + len, &fin) == 1;
}

void RandomBytes(std::span<uint8_t> out) {
  SodiumReady();
  randombytes_buf(out.data(), out.size());
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are compared first and are not hidden; CRYPTO_memcmp needs them equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OPENSSL_cleanse is not optimised away, as a memset of memory about to be freed could be.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace velto::wireguard
