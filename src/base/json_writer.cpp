// Writing side of the JSON codec: Go's encoder forms for strings and numbers, written straight
// into the output string.
#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.h"
#include "base/json.h"
#include "base/unicode.h"

namespace velto::json {
namespace bj = boost::json;

namespace {

// Bytes written as they stand: ASCII other than controls, '"', '\\' and the HTML characters
// '<', '>' and '&', which Go's encoder escapes. Bytes from 0x80 need a look at their sequence.
constexpr std::array<bool, 256> kPlain = [] {
  // Value-initialised to false, so controls and all bytes from 0x80 up stay false without being
  // named; 0x7f falls inside the loop and counts as plain.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// False means only that the slow path must look: valid non-ASCII text fails here too, though
// AppendQuoted then copies most of it unchanged. An empty string is plain.
bool AllPlain(std::string_view s) {
  for (char c : s) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Appends before, the quoted text and after in one step (before/after may be '\0' for none):
// most strings and keys need no escaping, and one resize beats several appends.
void AppendPlain(std::string& out, char before, std::string_view s, char after) {
  const size_t old = out.size();
  // The key "id" between ',' and ':' takes 2 + 2 + 1 + 1 = 6 bytes.
  const size_t len = s.size() + 2 + (before != 0) + (after != 0);
  // The callback gets the whole buffer, old text included, hence the step to p + old; what it
  // returns becomes the string's final size. As the resize may move the buffer, s must not point
  // into out.
  out.resize_and_overwrite(old + len, [&](char* p, size_t) {
    char* q = p + old;
    if (before != 0) *q++ = before;
    *q++ = '"';
    std::memcpy(q, s.data(), s.size());
    q += s.size();
    *q++ = '"';
    if (after != 0) *q++ = after;
    return old + len;
  });
}

// Unchanged bytes are copied in runs: start marks the first byte not yet copied, and a run is
// flushed only when an escape interrupts it. For a<b, the stop at i = 1 flushes "a", writes the
// escape and sets start to 2; the tail "b" goes out after the loop.
void AppendQuoted(std::string& out, std::string_view s) {
  if (AllPlain(s)) {
    AppendPlain(out, 0, s, 0);
    return;
  }
  out += '"';
  size_t start = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // The remaining controls land here, and so do '<', '>' and '&', which have no short
        // escape.
        default:
          out += "\\u00";
          hex::AppendByte(out, static_cast<uint8_t>(c));
      }
      start = ++i;
      continue;
    }
    unicode::DecodedRune d = unicode::DecodeRune(s.substr(i));
    // The width tells a malformed byte from a genuine U+FFFD in the input, which is three bytes
    // long and is copied as it is. Only one byte is skipped, so decoding resumes at the very next
    // one.
    if (d.rune == unicode::kRuneError && d.width == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      out.append(s.data() + start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    // A valid sequence joins the current run: start stays put, and the bytes are copied with the
    // next flush.
    i += d.width;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

// Go's float encoding: the shortest text that reads back to the same value, in plain decimal
// for 1e-6 <= |v| < 1e21 and in exponent form otherwise, with a one-digit negative exponent
// written without its leading zero ("1e-7", but "1e+21").
template <typename F>
void AppendFloat(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  const F a = std::fabs(v);
  // The limits are converted to F, so a float is compared at its own precision. Zero is excluded
  // by hand, since it would otherwise count as below 1e-6 and take the exponent form.
  const bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  // Ample for either form: fixed is used only below 1e21, so at most 21 digits stand before the
  // point.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t len = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits: "1e-07" has '0' at len - 2, which the last digit
  // overwrites to give "1e-7". "1e-10" has '1' there and stays whole.
  if (exp && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

void AppendTime(std::string& out, const velto::Time& t) {
  out += '"';
  t.AppendRFC3339Nano(out);
  out += '"';
}

void AppendBase64(std::string& out, std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Four characters for each started group of three, plus two for the quotes: 5 bytes reserve 7 /
  // 3 * 4 + 2 = 10.
  out.reserve(out.size() + (b.size() + 2) / 3 * 4 + 2);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain, padded with zero bits to a full group. The single byte 0x4d gives
  // indexes 19 and 16, hence "TQ==".
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace

namespace detail {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace detail

void Encoder::NewLine() {
  out_ += '\n';
  out_ += prefix_;
  for (size_t i = 0; i < empty_.size(); ++i) out_ += indent_;
}

// Every value writer calls this first. A value after a key needs no separator, because Key has
// already written it; otherwise empty_.back() tells whether the innermost container still awaits
// its first element.
void Encoder::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) NewLine();
}

void Encoder::Null() {
  BeforeValue();
  out_ += "null";
}

void Encoder::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Encoder::Int(int64_t v) {
  BeforeValue();
  detail::AppendInt(out_, v);
}

void Encoder::Uint(uint64_t v) {
  BeforeValue();
  detail::AppendUint(out_, v);
}

void Encoder::Double(double v) {
  BeforeValue();
  AppendFloat(out_, v);
}

// Kept as a float rather than widened: 0.1f gives "0.1", while the same value as a double would
// need "0.10000000149011612".
void Encoder::Float(float v) {
  BeforeValue();
  AppendFloat(out_, v);
}

void Encoder::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Encoder::Bytes(std::span<const uint8_t> b) {
  BeforeValue();
  out_ += '"';
  AppendBase64(out_, b);
  out_ += '"';
}

void Encoder::Time(const velto::Time& t) {
  BeforeValue();
  AppendTime(out_, t);
}

void Encoder::Raw(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      Null();
      break;
    case bj::kind::bool_:
      Bool(v.get_bool());
      break;
    case bj::kind::int64:
      Int(v.get_int64());
      break;
    case bj::kind::uint64:
      Uint(v.get_uint64());
      break;
    case bj::kind::double_:
      Double(v.get_double());
      break;
    case bj::kind::string:
      String(v.get_string());
      break;
    case bj::kind::array:
      BeginArray();
      for (const bj::value& x : v.get_array()) Raw(x);
      EndArray();
      break;
    case bj::kind::object:
      BeginObject();
      for (const auto& kv : v.get_object()) {
        Key(kv.key());
        Raw(kv.value());
      }
      EndObject();
      break;
  }
}

// The text goes in as it stands, so it must already be one complete JSON value; its own line
// breaks get no indentation here.
void Encoder::Encoded(std::string_view text) {
  BeforeValue();
  out_ += text;
}

void Encoder::BeginObject() {
  BeforeValue();
  out_ += '{';
  empty_.push_back(true);
}

// Needs an open object, as it reads empty_.back(). It writes the comma itself and sets after_key_,
// so the value that follows adds none.
void Encoder::Key(std::string_view key) {
  const bool first = empty_.back();
  empty_.back() = false;
  after_key_ = true;
  if (!pretty_ && AllPlain(key)) {
    AppendPlain(out_, first ? 0 : ',', key, ':');
    return;
  }
  if (!first) out_ += ',';
  if (pretty_) NewLine();
  AppendQuoted(out_, key);
  out_ += ':';
  if (pretty_) out_ += ' ';
}

void Encoder::Close(char c) {
  const bool was_empty = empty_.back();
  // Popped before NewLine, so that the closing bracket is indented like the line that opened it.
  // An empty container skips the break and stays "{}" or "[]".
  empty_.pop_back();
  if (pretty_ && !was_empty) NewLine();
  out_ += c;
}

void Encoder::EndObject() { Close('}'); }

void Encoder::BeginArray() {
  BeforeValue();
  out_ += '[';
  empty_.push_back(true);
}

void Encoder::EndArray() { Close(']'); }

std::string Marshal(const bj::value& v) {
  std::string out;
  Encoder e(out);
  e.Raw(v);
  return out;
}

// The prefix is written only after a line break, so the first line of the result carries none.
std::string MarshalIndent(const bj::value& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  Encoder e(out, prefix, indent);
  e.Raw(v);
  return out;
}

}  // namespace velto::json
