/*
 * Opens sealed text in a fixed order: trim white space, decode base64, check payload and key
 * lengths, decrypt with OpenSSL, then check and strip the padding. DecryptNodeConnectData supplies
 * the configured key to DecryptNodeConnectDataWithKey, which leaves the last step to trimPKCS7. A
 * failure at one step ends the call, and no partly opened text is returned.
 */
#include "apiutil/nodedata.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "apiutil/settings.h"
#include "base/format.h"
#include "base/secret_bytes.h"
#include "base/sentinels.h"
#include "base/unicode.h"

namespace velto::apiutil {
namespace {

constexpr size_t kBlock = 16;

// The vector is cut to the count the decoder reports, so a short decode surfaces later as a wrong
// key size.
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
  // Decoded once, on the first call; C++ makes this initialisation wait for concurrent first
  // callers.
  static const std::vector<uint8_t> key = ConfiguredKey();
  return DecryptNodeConnectDataWithKey(text, key);
}

// The last byte gives the padding length, and that many bytes at the end must all hold it. A
// 16-byte block ending in four 4s keeps 12 bytes; one of sixteen 16s keeps none. The result points
// into data and lives only as long as that buffer.
Result<std::span<const uint8_t>> trimPKCS7(std::span<const uint8_t> data, size_t block_size) {
  if (data.empty() || block_size == 0 || data.size() % block_size != 0) {
    return Fail(errors::Errorf("invalid block length %d", data.size()));
  }
  const size_t pad = data.back();
  if (pad == 0 || pad > block_size || pad > data.size()) {
    return Fail(errors::Errorf("invalid padding length %d", pad));
  }
  for (size_t i = data.size() - pad; i < data.size(); ++i) {
    if (data[i] != pad) return Fail(errors::Errorf("invalid padding byte at %d", i));
  }
  return data.first(data.size() - pad);
}

Result<std::string> DecryptNodeConnectDataWithKey(std::string_view text,
                                                  std::span<const uint8_t> key) {
  const std::string trimmed = unicode::TrimSpace(text);
  // Rounded up: 24 characters get 21 bytes of room, though two of them being "=" leaves 16
  // decoded.
  std::vector<uint8_t> raw(trimmed.size() / 4 * 3 + 3);
  size_t n = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, the decoder reports success even when it stops early, so end
  // must also have reached the end of the text. Line breaks inside the text are skipped.
  if (sodium_base642bin(raw.data(), raw.size(), trimmed.data(), trimmed.size(), "\r\n", &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != trimmed.data() + trimmed.size()) {
    size_t at = end ? static_cast<size_t>(end - trimmed.data()) : 0;
    return Fail(errors::Errorf("decode node connect base64: %w",
                               errors::New(Sprintf("illegal base64 data at input byte %d", at))));
  }
  raw.resize(n);
  if (raw.empty() || raw.size() % kBlock != 0) {
    return Fail(
        errors::Errorf("%w: invalid encrypted node connect payload length", ErrInvalidInput));
  }
  // OpenSSL reads 16 key bytes from a bare pointer, so the length has to be checked before the
  // init call.
  if (key.size() != kBlock) {
    return Fail(
        errors::Errorf("init node connect cipher: %w",
                       errors::New(Sprintf("crypto/aes: invalid key size %d", key.size()))));
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  // OpenSSL's own padding is off, so that EvP_DecryptUpdate gives out every block at once instead
  // of holding back the last; trimPKCS7 checks the padding afterwards.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
    return Fail(errors::Errorf("init node connect cipher: %w", errors::New("openssl init failed")));
  }
  std::string out(raw.size(), '\0');
  int len = 0;
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(out.data()), &len, raw.data(),
                        static_cast<int>(raw.size())) != 1 ||
      static_cast<size_t>(len) != raw.size()) {
    WipeString(out);
    return Fail(
        errors::Errorf("init node connect cipher: %w", errors::New("openssl decrypt failed")));
  }
  Result<std::span<const uint8_t>> kept = trimPKCS7(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()), kBlock);
  if (!kept) {
    WipeString(out);
    return Fail(errors::Errorf("trim node connect padding: %w", kept.error()));
  }
  const size_t keep = kept->size();
  // Shrinking a string leaves the cut bytes in its buffer, so they are wiped first.
  WipeMemory(out.data() + keep, out.size() - keep);
  out.resize(keep);
  return out;
}

}  // namespace velto::apiutil
