#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "v36/record.h"

namespace velto::v36 {

AEAD::AEAD(const Key& key) : key_(key), ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) std::abort();  // out of memory
}

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(ctx_);
  Wipe(key_);
}

AEAD::AEAD(AEAD&& other) noexcept
    : key_(other.key_), ctx_(std::exchange(other.ctx_, nullptr)), mode_(other.mode_) {
  Wipe(other.key_);
}

AEAD& AEAD::operator=(AEAD&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    key_ = other.key_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    mode_ = other.mode_;
    Wipe(other.key_);
  }
  return *this;
}

namespace {

// Messages this short (every record's header, control records, small data) cost more in
// OpenSSL's per-message set-up than in the cipher itself; libsodium's implementation of the same
// construction has none. Longer ones go through OpenSSL, whose bulk code is the faster.
constexpr size_t kSmallMessage = 256;

}  // namespace

// The key schedule runs once per direction; each message then only sets its nonce.
void AEAD::Init(bool encrypt) {
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    std::abort();  // only fails without memory
  }
  mode_ = encrypt ? 1 : 0;
}

void AEAD::Seal(const uint8_t nonce[12], std::span<const uint8_t> ad,
                std::span<const uint8_t> plaintext, uint8_t* out) {
  if (plaintext.size() <= kSmallMessage) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out, out + plaintext.size(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
        ad.size(), nullptr, nonce, key_.data());
    return;
  }
  if (mode_ != 1) Init(true);
  int n = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1);
  if (!ad.empty()) EVP_CipherUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  if (!plaintext.empty()) {
    EVP_CipherUpdate(ctx_, out, &n, plaintext.data(), static_cast<int>(plaintext.size()));
  }
  EVP_CipherFinal_ex(ctx_, out + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size());
}

bool AEAD::Open(const uint8_t nonce[12], std::span<const uint8_t> ad,
                std::span<const uint8_t> ciphertext, uint8_t* out) {
  if (ciphertext.size() < 16) return false;
  const size_t n_plain = ciphertext.size() - 16;
  if (n_plain <= kSmallMessage) {
    // The tag is checked before anything is written, so out may equal the ciphertext.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
               out, nullptr, ciphertext.data(), n_plain, ciphertext.data() + n_plain, ad.data(),
               ad.size(), nonce, key_.data()) == 0;
  }
  if (mode_ != 0) Init(false);
  // The library's call takes a writable tag pointer; the caller's bytes stay untouched.
  uint8_t tag[16];
  std::copy_n(ciphertext.data() + n_plain, 16, tag);
  int n = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0);
  if (!ad.empty()) EVP_CipherUpdate(ctx_, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
  if (n_plain > 0) {
    EVP_CipherUpdate(ctx_, out, &n, ciphertext.data(), static_cast<int>(n_plain));
  }
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  return EVP_CipherFinal_ex(ctx_, out + n_plain, &n) == 1;
}

}  // namespace velto::v36
