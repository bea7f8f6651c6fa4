// The envelope codec. The digest covers the payload's bytes as stored, so the payload's span is
// found by parsing the stored text itself (a handler on the streaming parser), never by writing a
// parsed value out again, which could differ in escapes or number forms.
#include "engine/split/fakeip_cache_codec.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/json/basic_parser_impl.hpp>
#include <memory>

#include "base/hex.h"

namespace velto::split {
namespace {

namespace bj = boost::json;
using ec_t = boost::system::error_code;

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The algorithm is fetched once and a context kept per thread: the one-shot SHA256() looks the
  // algorithm up in the provider at every call, which cost more than hashing a record of a few
  // hundred bytes, and every lease published is sealed under the fake-IP mutex.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                &EVP_MD_CTX_free);
  unsigned int n = 0;
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != sizeof digest) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  }
  return hex::Encode(std::span<const uint8_t>(digest, sizeof digest));
}

// Tracks the envelope's shape: one object holding the key "payload" with an object value and the
// key "sha256" with a string value, each once, and nothing else. `pos` is the offset of the byte
// being fed, which the input is given one byte at a time for.
struct envelopeHandler {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  size_t pos = 0;
  int depth = 0;
  std::string key, chars;
  enum class Want { None, Payload, Digest } want = Want::None;
  bool havePayload = false, haveDigest = false, bad = false;
  size_t payloadBegin = 0, payloadEnd = 0;
  std::string digest;

  bool fail() {
    bad = true;
    return false;
  }
  // A scalar value: only the digest may be one, at the top level.
  bool scalar(ec_t&) {
    if (depth == 1) return fail();
    return true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    if (depth == 0) {
      ++depth;
      return true;
    }
    if (depth == 1) {
      if (want != Want::Payload) return fail();
      payloadBegin = pos;
    }
    ++depth;
    return true;
  }
  bool on_object_end(size_t, ec_t&) {
    --depth;
    if (depth == 1) {
      payloadEnd = pos + 1;
      havePayload = true;
      want = Want::None;
    }
    return true;
  }
  bool on_array_begin(ec_t&) {
    if (depth <= 1) return fail();
    ++depth;
    return true;
  }
  bool on_array_end(size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, ec_t&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, size_t, ec_t&) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    if (key == "payload" && !havePayload) {
      want = Want::Payload;
    } else if (key == "sha256" && !haveDigest) {
      want = Want::Digest;
    } else {
      return fail();
    }
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, ec_t&) {
    if (depth == 1) chars.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, ec_t&) {
    if (depth != 1) return true;
    if (want != Want::Digest) return fail();
    chars.append(s.data(), s.size());
    digest = std::move(chars);
    chars.clear();
    haveDigest = true;
    want = Want::None;
    return true;
  }
  bool on_number_part(bj::string_view, ec_t&) { return true; }
  bool on_int64(int64_t, bj::string_view, ec_t& ec) { return scalar(ec); }
  bool on_uint64(uint64_t, bj::string_view, ec_t& ec) { return scalar(ec); }
  bool on_double(double, bj::string_view, ec_t& ec) { return scalar(ec); }
  bool on_bool(bool, ec_t& ec) { return scalar(ec); }
  bool on_null(ec_t& ec) { return scalar(ec); }
  bool on_comment_part(bj::string_view, ec_t&) { return fail(); }
  bool on_comment(bj::string_view, ec_t&) { return fail(); }
};

}  // namespace

std::string fakeIPCacheSeal(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 88);
  out.append("{\"payload\":").append(payload).append(",\"sha256\":\"");
  out.append(sha256Hex(payload)).append("\"}");
  return out;
}

Result<std::string_view> fakeIPCacheOpen(std::string_view stored) {
  if (stored.size() > kFakeIPCacheMaxValue) return Fail(ErrInvalidFakeIPCache);
  bj::parse_options opt;
  opt.max_depth = 16;
  bj::basic_parser<envelopeHandler> p(opt);
  envelopeHandler& h = p.handler();
  ec_t ec;
  for (size_t i = 0; i < stored.size() && !ec; ++i) {
    h.pos = i;
    const bool last = i + 1 == stored.size();
    const size_t n = p.write_some(!last, stored.data() + i, 1, ec);
    if (!ec && n != 1) ec = bj::error::extra_data;
  }
  if (ec || stored.empty() || h.bad || !p.done() || !h.havePayload || !h.haveDigest) {
    return Fail(ErrInvalidFakeIPCache);
  }
  const std::string_view payload = stored.substr(h.payloadBegin, h.payloadEnd - h.payloadBegin);
  if (h.digest != sha256Hex(payload)) return Fail(ErrInvalidFakeIPCache);
  return payload;
}

bool fakeIPCacheAccount::Matches(const fakeip::FakeIPAccountScope& cur) const {
  if (device.empty() || device != cur.Device) return false;
  if (anonymous != cur.Anonymous) return false;
  if (anonymous) return true;
  if (!id.empty() && !cur.ID.empty() && id != cur.ID) return false;
  if (!number.empty() && !cur.Number.empty() && number != cur.Number) return false;
  return (!id.empty() && id == cur.ID) || (!number.empty() && number == cur.Number);
}

}  // namespace velto::split
