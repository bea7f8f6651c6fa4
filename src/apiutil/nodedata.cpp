#include "apiutil/nodedata.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "apiutil/settings.h"
#include "base/format.h"
#include "base/sentinels.h"

namespace velto::apiutil {
namespace {

constexpr size_t kBlock = 16;

std::vector<uint8_t> ConfiguredKey() {
  std::vector<uint8_t> key(kNodeDataKeyHex.size() / 2);
  size_t len = 0;
  sodium_hex2bin(key.data(), key.size(), kNodeDataKeyHex.data(), kNodeDataKeyHex.size(), nullptr,
                 &len, nullptr);
  key.resize(len);
  return key;
}

}  // namespace

Result<std::string> DecryptNodeConnectData(std::string_view text) {
  static const std::vector<uint8_t> key = ConfiguredKey();
  return DecryptNodeConnectDataWithKey(text, key);
}

Result<std::string> DecryptNodeConnectDataWithKey(std::string_view text,
                                                  std::span<const uint8_t> key) {
  std::vector<uint8_t> raw(text.size() / 4 * 3 + 3);
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), "\r\n", &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    return Fail(errors::Errorf("decode node connect base64: %w",
                               errors::New(Sprintf("illegal base64 data at input byte %d", at))));
  }
  raw.resize(n);
  if (raw.empty() || raw.size() % kBlock != 0) {
    return Fail(
        errors::Errorf("%w: invalid encrypted node connect payload length", ErrInvalidInput));
  }
  if (key.size() != kBlock) {
    return Fail(
        errors::Errorf("init node connect cipher: %w",
                       errors::New(Sprintf("crypto/aes: invalid key size %d", key.size()))));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
    return Fail(errors::Errorf("init node connect cipher: %w", errors::New("openssl init failed")));
  }
  std::string out(raw.size(), '\0');
  int len = 0;
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(out.data()), &len, raw.data(),
                        static_cast<int>(raw.size())) != 1 ||
      static_cast<size_t>(len) != raw.size()) {
    return Fail(
        errors::Errorf("init node connect cipher: %w", errors::New("openssl decrypt failed")));
  }
  const uint8_t pad = static_cast<uint8_t>(out.back());
  bool ok = pad >= 1 && pad <= kBlock;
  for (size_t i = 0; ok && i < pad; ++i) {
    ok = static_cast<uint8_t>(out[out.size() - 1 - i]) == pad;
  }
  if (!ok) {
    return Fail(errors::Errorf("trim node connect padding: %w", errors::New("invalid padding")));
  }
  out.resize(out.size() - pad);
  return out;
}

}  // namespace velto::apiutil
