#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/format.h"
#include "base/unicode.h"
#include "sensitive/sensitive.h"
#include "sensitive/settings.h"

namespace velto::sensitive {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Derived once; read-only afterwards.
const std::array<uint8_t, 32>& SealKey() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k{};
    SHA256(reinterpret_cast<const uint8_t*>(kStateSealLabel.data()), kStateSealLabel.size(),
           k.data());
    return k;
  }();
  return key;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Error OpenSSLError(std::string_view what) { return errors::New(std::string(what) + " failed"); }

// One keyed context per thread and direction: keying AES and looking the cipher up again for each
// of a catalog's thousands of hosts would cost more than the sealing itself. Each use only sets a
// new nonce. The cipher and the GCM mode are one OpenSSL context; the two failure texts split its
// set-up into the block cipher and the mode.
Result<EVP_CIPHER_CTX*> KeyedGCM(bool encrypt, std::string_view cipher_err,
                                 std::string_view gcm_err) {
  thread_local CipherCtx seal_ctx, open_ctx;
  CipherCtx& slot = encrypt ? seal_ctx : open_ctx;
  if (slot) return slot.get();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(errors::Errorf("%s: %w", cipher_err, OpenSSLError("EVP_CIPHER_CTX_new")));
  const EVP_CIPHER* aead = EVP_aes_256_gcm();
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), aead, nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), aead, nullptr, nullptr, nullptr);
  if (ok != 1) return Fail(errors::Errorf("%s: %w", gcm_err, OpenSSLError("EVP_CipherInit")));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return Fail(errors::Errorf("%s: %w", gcm_err, OpenSSLError("EVP_CTRL_GCM_SET_IVLEN")));
  }
  ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, SealKey().data(), nullptr)
               : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, SealKey().data(), nullptr);
  if (ok != 1) return Fail(errors::Errorf("%s: %w", cipher_err, OpenSSLError("EVP_CipherInit")));
  slot = std::move(ctx);
  return slot.get();
}

std::string EncodeRawURL(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

Result<std::string> DecodeRawURL(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<uint8_t*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    size_t at = end != nullptr ? static_cast<size_t>(end - text.data()) : 0;
    return Fail(errors::New(Sprintf("illegal base64 data at input byte %d", at)));
  }
  out.resize(len);
  return out;
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

Result<std::string> SealString(std::string_view value, std::string_view label) {
  const std::string plain = unicode::TrimSpace(value);
  if (plain.empty()) return std::string();
  Result<EVP_CIPHER_CTX*> ctx = KeyedGCM(true, "create state seal cipher", "create state seal gcm");
  if (!ctx) return Fail(ctx.error());

  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<uint8_t*>(sealed.data());
  if (RAND_bytes(out, kNonceSize) != 1) {
    return Fail(errors::Errorf("create state seal nonce: %w", OpenSSLError("RAND_bytes")));
  }
  int len = 0;
  bool ok =
      EVP_EncryptInit_ex(*ctx, nullptr, nullptr, nullptr, out) == 1 &&
      EVP_EncryptUpdate(*ctx, nullptr, &len, Bytes(label), static_cast<int>(label.size())) == 1 &&
      EVP_EncryptUpdate(*ctx, out + kNonceSize, &len, Bytes(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(*ctx, out + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plain.size()) ==
          1;
  if (!ok) return Fail(errors::Errorf("create state seal gcm: %w", OpenSSLError("AES-GCM seal")));
  return std::string(kSealPrefix) + EncodeRawURL(sealed);
}

Result<std::string> OpenString(std::string_view sealed, std::string_view label) {
  const std::string text = unicode::TrimSpace(sealed);
  if (text.empty()) return std::string();
  if (!std::string_view(text).starts_with(kSealPrefix)) {
    return Fail(errors::New("sealed value has unsupported prefix"));
  }
  Result<std::string> raw = DecodeRawURL(std::string_view(text).substr(kSealPrefix.size()));
  if (!raw) return Fail(errors::Errorf("decode sealed value: %w", raw.error()));
  Result<EVP_CIPHER_CTX*> ctx =
      KeyedGCM(false, "create state open cipher", "create state open gcm");
  if (!ctx) return Fail(ctx.error());
  if (raw->size() < kNonceSize) return Fail(errors::New("sealed value is truncated"));
  if (raw->size() < kNonceSize + kTagSize) {
    return Fail(errors::Errorf("open sealed value: %w",
                               errors::New("cipher: message authentication failed")));
  }
  const auto* in = Bytes(*raw);
  const size_t body = raw->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  int len = 0;
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(in + kNonceSize + body, kTagSize, tag.begin());
  bool ok =
      EVP_DecryptInit_ex(*ctx, nullptr, nullptr, nullptr, in) == 1 &&
      EVP_DecryptUpdate(*ctx, nullptr, &len, Bytes(label), static_cast<int>(label.size())) == 1 &&
      EVP_DecryptUpdate(*ctx, out, &len, in + kNonceSize, static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(*ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(*ctx, out + len, &len) == 1;
  if (!ok) {
    return Fail(errors::Errorf("open sealed value: %w",
                               errors::New("cipher: message authentication failed")));
  }
  return plain;
}

}  // namespace velto::sensitive
