/*
 * Converts loosely written settings into the exact values the endpoint needs: versions, key bytes,
 * durations, reuse settings and mode words. The functions share no state and can be called in any
 * order. Out-of-range durations and counts are pulled to the nearest limit, whereas an unknown
 * version or mode word is returned as an error. Text that may hold a secret is overwritten before
 * its memory is released.
 */
#include "connectconfig/readers.h"

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/hex.h"
#include "base/secret_bytes.h"
#include "base/unicode.h"

namespace velto::connectconfig {
namespace {

// 9223372036 seconds, the most whole seconds whose nanosecond count still fits int64_t.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;

// Seconds (fractions truncated to nanoseconds), saturating instead of overflowing.
Duration FractionalSeconds(double seconds) {
  const double ns = std::trunc(seconds * 1e9);
  // Written as a negated comparison so that NaN, which fails every ordering test, also ends here
  // instead of reaching the cast. The bound lies just below the int64_t maximum of about 9.223e18.
  if (!(ns < 9.2e18)) return Duration::max();
  if (!(ns > -9.2e18)) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

Duration WholeSeconds(int64_t seconds) {
  if (seconds > kMaxSeconds) return Duration::max();
  if (seconds < -kMaxSeconds) return Duration::min();
  return std::chrono::seconds(seconds);
}

}  // namespace

// The range test precedes the narrowing, so 291, which would wrap to 35 in a uint8_t, is refused.
Result<uint8_t> resolveVeltosocksVersion(int64_t version) {
  if (version == 0) return 36;
  if (version == 35 || version == 36) return static_cast<uint8_t>(version);
  return Fail(errors::Errorf("veltosocks client requires ss_version=35 or 36, got %d", version));
}

Result<std::vector<uint8_t>> tryDecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(errors::New("odd hex length"));
  std::optional<std::vector<uint8_t>> out = hex::Decode(text);
  if (!out) return Fail(errors::New("encoding/hex: invalid byte"));
  return std::move(*out);
}

// Hex wins whenever it fits: "abcd" becomes the two bytes AB CD, while "abc" (odd length) and
// "wxyz" (not hex) keep their characters as bytes.
std::vector<uint8_t> decodeAuthKey(std::string_view text) {
  std::string trimmed = unicode::TrimSpace(text);
  std::vector<uint8_t> out;
  if (trimmed.empty()) return out;
  if (Result<std::vector<uint8_t>> hex = tryDecodeHex(trimmed)) {
    out = std::move(*hex);
  } else {
    out.assign(trimmed.begin(), trimmed.end());
  }
  // The trimmed copy may hold the key, so it is overwritten before it is freed.
  WipeString(trimmed);
  return out;
}

std::vector<std::string> normalizeVeltosocksDNS(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string s = unicode::TrimSpace(entry);
    if (s.empty()) continue;
    bool seen = false;
    // Compares the trimmed text exactly, so two spellings of one address both stay.
    for (const std::string& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

clientReuseConfig resolveClientReuseConfig(std::optional<int64_t> pool_size,
                                           std::optional<int64_t> idle_timeout,
                                           std::optional<int64_t> keepalive_cap,
                                           std::optional<double> interval_min,
                                           std::optional<double> jitter,
                                           std::optional<double> pong_timeout) {
  // A plain cast could wrap, turning 4294967297 into 1; clamping gives the int maximum.
  auto clamp_int = [](int64_t v) {
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  clientReuseConfig c;
  c.PoolSize = clamp_int(pool_size.value_or(0));
  c.IdleTimeout = WholeSeconds(idle_timeout.value_or(0));
  // A negative pool size leaves the keepalive settings at zero. A size of 0, also used when none
  // is given, goes on to them.
  if (c.PoolSize < 0) return c;
  // A missing cap means 2, but an explicit 0 stops at the next line with the intervals and pong
  // timeout still zero.
  c.KeepaliveCap = clamp_int(keepalive_cap.value_or(2));
  if (c.KeepaliveCap <= 0) return c;
  c.KeepaliveIntervalMin =
      interval_min ? FractionalSeconds(*interval_min) : std::chrono::seconds(120);
  c.KeepaliveJitter = jitter ? FractionalSeconds(*jitter) : std::chrono::seconds(60);
  c.PongTimeout = pong_timeout ? FractionalSeconds(*pong_timeout) : std::chrono::seconds(30);
  return c;
}

Result<std::string> resolveClientTCPFastOpenMode(std::string_view text) {
  const std::string word = unicode::ToLower(unicode::TrimSpace(text));
  if (word.empty() || word == "auto") return std::string("auto");
  if (word == "on" || word == "off") return word;
  // Quotes the text as it was given, not the lowered word.
  return Fail(errors::Errorf("tcp_fast_open must be auto, on, or off, got %q", text));
}

Duration secondsOr(int64_t seconds, Duration fallback) {
  return seconds <= 0 ? fallback : WholeSeconds(seconds);
}

// Recurses through arrays and object values, overwriting string contents at their current length;
// numbers, booleans and null are left alone.
void wipeStrings(boost::json::value& v) {
  if (boost::json::string* s = v.if_string()) {
    WipeMemory(s->data(), s->size());
  } else if (boost::json::array* a = v.if_array()) {
    for (boost::json::value& e : *a) wipeStrings(e);
  } else if (boost::json::object* o = v.if_object()) {
    for (auto& kv : *o) wipeStrings(kv.value());
  }
}

}  // namespace velto::connectconfig
