/*
 * Derives keys: HKDF with SHA-1 for per-salt sub-keys, and an MD5 chain that turns a password into
 * a session key. DeriveSubkey and DeriveSubkeyInto compute the same sub-key; the first builds it
 * from the general extract and expand functions, the second writes into the caller's buffer and
 * reuses precomputed HMAC states. Both take the label from the configuration and the length from
 * the method, so a change to one derivation has to be made in the other as well.
 */
#include "cipher/kdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/format.h"
#include "base/unicode.h"
#include "cipher/config.h"

namespace velto::cipher {

namespace {
constexpr size_t kSHA1Size = 20;
// The block counter is a single byte, so expansion ends after 255 blocks of 20 bytes, which is
// 5100 bytes.
constexpr int64_t kMaxHKDF = 255 * kSHA1Size;

// A view, not a copy: the text has to outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

Bytes hkdfExtractSHA1(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  uint8_t zeros[kSHA1Size] = {};
  // HKDF defines a missing salt as one digest length of zero bytes.
  if (salt.empty()) salt = zeros;
  Bytes prk(kSHA1Size);
  unsigned int n = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk.data(),
       &n);
  return prk;
}

Result<Bytes> hkdfExpandSHA1(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                             int64_t length) {
  if (length < 0) return Fail(errors::Errorf("invalid HKDF length %d", length));
  if (length == 0) return Bytes{};
  if (length > kMaxHKDF) return Fail(errors::Errorf("HKDF length too large %d", length));
  Bytes out;
  out.reserve(static_cast<size_t>(length));
  // T(i) = HMAC(PRK, T(i-1) || info || i)
  Bytes msg;
  uint8_t t[kSHA1Size];
  // Each round yields 20 bytes. For a 32-byte key the first round gives 20 and the second gives
  // 12, its last 8 bytes being dropped.
  for (int i = 1; out.size() < static_cast<size_t>(length); ++i) {
    msg.insert(msg.end(), info.begin(), info.end());
    msg.push_back(static_cast<uint8_t>(i));
    unsigned int n = 0;
    HMAC(EVP_sha1(), prk.data(), static_cast<int>(prk.size()), msg.data(), msg.size(), t, &n);
    size_t take = std::min<size_t>(n, static_cast<size_t>(length) - out.size());
    out.insert(out.end(), t, t + take);
    // Leaves just the previous block in msg, so the next round appends the info and the counter
    // behind it. In the first round msg starts empty, as T(0) is the empty string.
    msg.assign(t, t + n);
  }
  return out;
}

Result<Bytes> hkdfSHA1(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                       std::span<const uint8_t> info, int64_t length) {
  Bytes prk = hkdfExtractSHA1(salt, ikm);
  return hkdfExpandSHA1(prk, info, length);
}

Result<Bytes> DeriveSubkey(const MethodSpec& spec, std::span<const uint8_t> salt,
                           std::span<const uint8_t> session_key) {
  return hkdfSHA1(salt, session_key, AsBytes(kSubkeyLabel), spec.KeySize);
}

namespace {

// HMAC-SHA1 for the per-datagram sub-key, on OpenSSL's plain SHA-1 functions: the EVP digest
// interface costs a provider dispatch and context bookkeeping at every initialisation and final
// step, which was most of a datagram's key derivation (six of each per datagram, two datagrams per
// round trip). The plain functions run the same compression code. They are marked deprecated in
// OpenSSL 3, which keeps them; the warning is silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

constexpr size_t kSHA1Block = 64;

// The inner and outer hash states of one HMAC key, each after its padded key block: an HMAC under
// that key continues from copies of them.
struct HmacSHA1Key {
  // Both states contain key material, so the destructor wipes them. Mac works on copies and leaves
  // them unchanged, which allows any number of MACs under one key.
  SHA_CTX inner, outer;
  bool ok = false;

  explicit HmacSHA1Key(std::span<const uint8_t> key) {
    uint8_t k[kSHA1Block] = {};
    bool good = true;
    // HMAC replaces a key longer than the 64-byte block with its 20-byte digest. In either case
    // the rest of k stays zero, which is the padding HMAC requires.
    if (key.size() > kSHA1Block) {
      SHA_CTX c;
      good = SHA1_Init(&c) == 1 && SHA1_Update(&c, key.data(), key.size()) == 1 &&
             SHA1_Final(k, &c) == 1;
      OPENSSL_cleanse(&c, sizeof c);
    } else if (!key.empty()) {
      std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[kSHA1Block];
    // 0x36 and 0x5c are HMAC's fixed inner and outer pad bytes. Each padded key fills exactly one
    // SHA-1 block, so that block's work is done here once and not again for each MAC.
    for (size_t i = 0; i < kSHA1Block; ++i) pad[i] = k[i] ^ 0x36;
    good = good && SHA1_Init(&inner) == 1 && SHA1_Update(&inner, pad, kSHA1Block) == 1;
    for (size_t i = 0; i < kSHA1Block; ++i) pad[i] = k[i] ^ 0x5c;
    good = good && SHA1_Init(&outer) == 1 && SHA1_Update(&outer, pad, kSHA1Block) == 1;
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    ok = good;
  }
  ~HmacSHA1Key() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
  HmacSHA1Key(const HmacSHA1Key&) = delete;
  HmacSHA1Key& operator=(const HmacSHA1Key&) = delete;

  // The HMAC of the concatenated parts.
  bool Mac(std::span<const std::span<const uint8_t>> parts, uint8_t out[kSHA1Size]) const {
    // A failed set-up in the constructor shows up here, so callers need to check only the result
    // of Mac.
    if (!ok) return false;
    SHA_CTX c = inner;
    bool good = true;
    // Empty parts are skipped, since their data pointer may be null. All parts are absorbed before
    // out is written, so out may be the same memory as one of them.
    for (auto p : parts) good = good && (p.empty() || SHA1_Update(&c, p.data(), p.size()) == 1);
    uint8_t digest[kSHA1Size];
    good = good && SHA1_Final(digest, &c) == 1;
    c = outer;
    good = good && SHA1_Update(&c, digest, kSHA1Size) == 1 && SHA1_Final(out, &c) == 1;
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(&c, sizeof c);
    return good;
  }
};

#pragma GCC diagnostic pop

}  // namespace

Status DeriveSubkeyInto(const MethodSpec& spec, std::span<const uint8_t> salt,
                        std::span<const uint8_t> session_key, std::span<uint8_t> out) {
  const size_t length = static_cast<size_t>(spec.KeySize);
  // The cast turns a negative KeySize into a huge value, which the upper bound then rejects. Bytes
  // of out beyond KeySize are left untouched.
  if (out.size() < length || length > 32) {
    return Fail(errors::Errorf("invalid HKDF length %d", spec.KeySize));
  }
  uint8_t zeros[kSHA1Size] = {};
  if (salt.empty()) salt = zeros;
  uint8_t prk[kSHA1Size];
  std::span<const uint8_t> ikm[] = {session_key};
  // Extract step: the salt is the HMAC key and the session key is the message. The temporary key
  // object is destroyed, and so wiped, at the end of this statement.
  if (!HmacSHA1Key(salt).Mac(ikm, prk)) return Fail(Error::New("hkdf: digest failed"));
  // T(i) = HMAC(PRK, T(i-1) || info || i); two rounds give the 40 bytes that cover 32, both
  // under the one PRK key.
  const HmacSHA1Key prk_key(prk);
  // The states in prk_key now carry all that the rounds need, so the raw key can go.
  OPENSSL_cleanse(prk, sizeof prk);
  const std::span<const uint8_t> info = AsBytes(kSubkeyLabel);
  uint8_t t[kSHA1Size];
  size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    const uint8_t counter[1] = {i};
    std::span<const uint8_t> first[] = {info, counter};
    std::span<const uint8_t> next[] = {std::span<const uint8_t>(t), info, counter};
    // The first round leaves out t, which holds nothing yet. Later rounds read t as input and
    // overwrite it with the result, which works because Mac writes its output last.
    bool ok = i == 1 ? prk_key.Mac(first, t) : prk_key.Mac(next, t);
    if (!ok) return Fail(Error::New("hkdf: digest failed"));
    const size_t take = std::min(kSHA1Size, length - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  OPENSSL_cleanse(t, sizeof t);
  return {};
}

// Chains D(i) = MD5(D(i-1) || password) until key and IV are covered, then cuts the key from the
// front and the IV from the bytes after it. With a 16-byte key and a 12-byte IV, two rounds give
// 32 bytes and the last 4 are dropped. There is no salt, so the same password and lengths give the
// same result, which lets both ends arrive at the same key.
KeyIV evpBytesToKeyMD5(std::span<const uint8_t> password, int key_len, int iv_len) {
  // Negative lengths count as zero; cast to size_t they would become enormous totals.
  key_len = std::max(key_len, 0);
  iv_len = std::max(iv_len, 0);
  KeyIV r;
  size_t total = static_cast<size_t>(key_len) + static_cast<size_t>(iv_len);
  if (total == 0) return r;
  Bytes d;
  uint8_t prev[MD5_DIGEST_LENGTH];
  bool first = true;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  while (d.size() < total) {
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(ctx, prev, sizeof prev);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, prev, &n);
    first = false;
    d.insert(d.end(), prev, prev + n);
  }
  EVP_MD_CTX_free(ctx);
  r.key.assign(d.begin(), d.begin() + key_len);
  if (iv_len > 0) r.iv.assign(d.begin() + key_len, d.begin() + key_len + iv_len);
  return r;
}

// The method is checked only for being a known name, with blank meaning the default; it does not
// affect the key. The result is 32 bytes, or two MD5 rounds, even for "aes-128-gcm" with its
// KeySize of 16. Space around the password is removed first, so " abc " and "abc" give the same
// key.
Result<Bytes> DeriveUDPSessionKey(std::string_view password, std::string_view method) {
  if (Result<MethodSpec> spec = ResolveMethod(method); !spec) return Fail(spec.error());
  std::string pw = unicode::TrimSpace(password);
  return evpBytesToKeyMD5(AsBytes(pw), 32, 0).key;
}

}  // namespace velto::cipher
