// Reading side of the JSON codec: parsing with Boost.JSON and the leaf decoders that the record
// templates of json.h call. The writing side is json_writer.cpp.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/unicode.h"

namespace velto::json {
namespace bj = boost::json;

namespace {

// Go accepts nesting to 10000 levels; records nest a few levels deep, and the raw-value writer
// recurses, so a lower bound keeps hostile input from exhausting the stack.
constexpr size_t kMaxDepth = 1000;

std::string PathText(const detail::DecodeState& st) {
  std::string out;
  for (const auto& seg : st.path) {
    if (seg.key.data() == nullptr) {
      out += '[';
      detail::AppendUint(out, seg.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += seg.key;
    }
  }
  return out;
}

std::string KindWord(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

// "number 300", as Go describes a number that does not fit.
std::string NumberWord(const bj::value& v) {
  std::string out = "number ";
  if (v.is_int64()) {
    detail::AppendInt(out, v.get_int64());
  } else if (v.is_uint64()) {
    detail::AppendUint(out, v.get_uint64());
  } else {
    out += Marshal(v);
  }
  return out;
}

// The parser keeps the literal -0 as a negative zero double; it is still an integer.
bool IsNegativeZero(const bj::value& v) {
  return v.is_double() && v.get_double() == 0 && std::signbit(v.get_double());
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD, as Go's decoder reads strings.
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    unicode::DecodedRune d = unicode::DecodeRune(s);
    if (d.rune == unicode::kRuneError && d.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data(), d.width);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
int EscapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  return hex::Value(s.substr(i + 2, 4));
}

// Boost.JSON rejects a "\u" escape of an unpaired surrogate; Go reads it as U+FFFD. Returns the
// text with such escapes replaced by "\ufffd", or nothing when there are none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view s) {
  std::string out;
  bool changed = false, in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = EscapeUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // skip the escaped character
      continue;
    }
    if (unit <= 0xDBFF) {
      int low = EscapeUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a valid pair
        continue;
      }
    }
    out.append(s.data() + copied, i - copied);
    out += "\\ufffd";
    copied = i + 6;
    changed = true;
    i += 5;
  }
  if (!changed) return std::nullopt;
  out.append(s.data() + copied, s.size() - copied);
  return out;
}

// Boost.JSON's own DOM builder, except for doubles: its conversion of decimal text is not
// always correctly rounded, so a written value could read back as a neighbouring double. The
// literal is converted again with std::from_chars, which is exact, as Go's ParseFloat is.
struct DomHandler {
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  explicit DomHandler(bj::storage_ptr temp) : st(std::move(temp)) {}

  bj::value_stack st;
  std::string number;  // the parts of a number split across input buffers

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  // With a hint (the first-value reader), the parts of a long string gather in `chars`, sized
  // once for the hint, instead of the value stack's buffer, which doubles as it grows: a
  // document with one large string then holds it twice at most, never three times.
  size_t chars_hint = 0;
  std::string chars;

  bool on_string_part(bj::string_view s, size_t, ec_t&) {
    if (chars_hint == 0) {
      st.push_chars(s);
      return true;
    }
    if (chars.capacity() < chars_hint) chars.reserve(chars_hint);
    chars.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, size_t, ec_t&) {
    if (chars.empty()) {
      st.push_string(s);
      return true;
    }
    chars.append(s.data(), s.size());
    st.push_string(chars);
    chars.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view s, ec_t&) {
    // "-0" stays a negative zero, for float fields (integer fields read it as 0).
    const bool negative_zero = i == 0 && ((!number.empty() && number[0] == '-') ||
                                          (number.empty() && !s.empty() && s[0] == '-'));
    number.clear();
    if (negative_zero) {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, ec_t&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    double exact;
    auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, ec_t&) { return true; }
  bool on_comment(bj::string_view, ec_t&) { return true; }
};

Result<bj::value> ParseRaw(std::string_view text, const bj::storage_ptr& sp) {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // replaced before parsing; see ParseText
  bj::basic_parser<DomHandler> p(opt, bj::storage_ptr());
  p.handler().st.reset(sp);
  boost::system::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) {
    SyntaxError e;
    e.offset = ec == bj::error::incomplete ? text.size() : n;
    e.reason = ec == bj::error::incomplete ? "unexpected end of JSON input" : ec.message();
    return Fail(Error::Typed(std::move(e)));
  }
  return p.handler().st.release();
}

Result<bj::value> ParseText(std::string_view text, const bj::storage_ptr& sp) {
  std::string valid;
  std::string_view input = text;
  if (!unicode::ValidUTF8(text)) {
    valid = ReplaceInvalidUTF8(text);
    input = valid;
  }
  auto r = ParseRaw(input, sp);
  if (r) return r;
  if (auto fixed = ReplaceLoneSurrogates(input)) {
    if (auto again = ParseRaw(*fixed, sp)) return again;
  }
  // Report the offset in the caller's text.
  if (input.data() != text.data()) return ParseRaw(text, sp);
  return r;
}

// Go's base64.StdEncoding.DecodeString: padded, with line breaks ignored.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view s) {
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0, pad = 0;
  for (char ch : s) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0 && pad == 0) return out;
  if (have == 2 && pad == 2) {
    out.push_back(static_cast<uint8_t>(acc >> 4));
    return out;
  }
  if (have == 3 && pad == 1) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string SyntaxError::Error() const {
  std::string out = "json: " + reason + " at offset ";
  detail::AppendUint(out, offset);
  return out;
}

std::string TypeError::Error() const {
  if (field.empty()) return "json: cannot decode " + got + " into " + expected;
  return "json: cannot decode " + got + " into field \"" + field + "\" (" + expected + ")";
}

Result<bj::value> Parse(std::string_view text) { return ParseText(text, {}); }

bool Decoder::IsNull() const { return v_->is_null(); }
bool Decoder::IsBool() const { return v_->is_bool(); }
bool Decoder::IsNumber() const { return v_->is_number(); }
bool Decoder::IsString() const { return v_->is_string(); }
bool Decoder::IsArray() const { return v_->is_array(); }
bool Decoder::IsObject() const { return v_->is_object(); }

boost::json::value Decoder::CopyDom() const { return boost::json::value(*v_, {}); }

Error Decoder::TypeMismatch(std::string_view expected) const {
  return detail::MakeTypeError(*st_, *v_, expected);
}

Error Decoder::TypeMismatch(std::string_view got, std::string_view expected) const {
  return detail::MakeTypeErrorGot(*st_, got, expected);
}

namespace detail {

bool RawIsNull(const bj::value& v) { return v.is_null(); }

Kind KindOf(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return Kind::kNull;
    case bj::kind::bool_:
      return Kind::kBool;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return Kind::kNumber;
    case bj::kind::string:
      return Kind::kString;
    case bj::kind::array:
      return Kind::kArray;
    case bj::kind::object:
      return Kind::kObject;
  }
  return Kind::kNull;
}

size_t ArraySize(const bj::value& v) { return v.get_array().size(); }
const bj::value& ArrayAt(const bj::value& v, size_t i) { return v.get_array()[i]; }
size_t ObjectSize(const bj::value& v) { return v.get_object().size(); }
std::string_view ObjectKeyAt(const bj::value& v, size_t i) {
  return (v.get_object().begin() + i)->key();
}
const bj::value& ObjectValueAt(const bj::value& v, size_t i) {
  return (v.get_object().begin() + i)->value();
}

Error MakeTypeErrorGot(const DecodeState& st, std::string_view got, std::string_view expected) {
  return Error::Typed(TypeError{PathText(st), std::string(got), std::string(expected)});
}

Error MakeTypeError(const DecodeState& st, const bj::value& v, std::string_view expected) {
  return MakeTypeErrorGot(st, KindWord(v), expected);
}

int MatchField(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (unicode::EqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Status DecodeBool(DecodeState& st, const bj::value& v, bool& out) {
  if (v.is_bool()) {
    out = v.get_bool();
    return {};
  }
  if (v.is_null()) return {};
  return Fail(MakeTypeError(st, v, "bool"));
}

Status DecodeSigned(DecodeState& st, const bj::value& v, int64_t lo, int64_t hi,
                    std::string_view type, int64_t& out) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x >= lo && x <= hi) {
      out = x;
      return {};
    }
    return Fail(MakeTypeErrorGot(st, NumberWord(v), type));
  }
  if (v.is_null()) return {};
  if (IsNegativeZero(v)) {
    out = 0;
    return {};
  }
  if (v.is_uint64() || v.is_double()) return Fail(MakeTypeErrorGot(st, NumberWord(v), type));
  return Fail(MakeTypeError(st, v, type));
}

Status DecodeUnsigned(DecodeState& st, const bj::value& v, uint64_t hi, std::string_view type,
                      uint64_t& out) {
  if (v.is_int64() || v.is_uint64()) {
    bool fits = v.is_uint64() ? v.get_uint64() <= hi
                              : v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= hi;
    if (fits) {
      out = v.is_uint64() ? v.get_uint64() : static_cast<uint64_t>(v.get_int64());
      return {};
    }
    return Fail(MakeTypeErrorGot(st, NumberWord(v), type));
  }
  if (v.is_null()) return {};
  if (IsNegativeZero(v)) {
    out = 0;
    return {};
  }
  if (v.is_double()) return Fail(MakeTypeErrorGot(st, NumberWord(v), type));
  return Fail(MakeTypeError(st, v, type));
}

Status DecodeFloat(DecodeState& st, const bj::value& v, bool single, double& out) {
  std::string_view type = single ? "float32" : "float64";
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(MakeTypeError(st, v, type));
  double x = v.is_double()  ? v.get_double()
             : v.is_int64() ? static_cast<double>(v.get_int64())
                            : static_cast<double>(v.get_uint64());
  // The parser turns literals beyond the double range into infinities; Go rejects them.
  bool fits = std::isfinite(x) &&
              (!single || std::fabs(x) <= static_cast<double>(std::numeric_limits<float>::max()));
  if (!fits) return Fail(MakeTypeErrorGot(st, "number", type));
  out = x;
  return {};
}

Status DecodeString(DecodeState& st, const bj::value& v, std::string& out) {
  if (v.is_string()) {
    const bj::string& s = v.get_string();
    out.assign(s.data(), s.size());
    return {};
  }
  if (v.is_null()) return {};
  return Fail(MakeTypeError(st, v, "string"));
}

Status DecodeTime(DecodeState& st, const bj::value& v, velto::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(MakeTypeError(st, v, "time"));
  std::string_view s = v.get_string();
  auto t = velto::Time::ParseRFC3339(s);
  if (!t) return Fail(MakeTypeErrorGot(st, "string " + Quote(s), "RFC 3339 time"));
  out = *t;
  return {};
}

Status DecodeBytes(DecodeState& st, const bj::value& v, std::vector<uint8_t>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.is_string()) {
    auto b = DecodeBase64(v.get_string());
    if (!b) return Fail(MakeTypeErrorGot(st, "string", "base64 bytes"));
    out = std::move(*b);
    return {};
  }
  if (v.is_array()) {  // Go also reads a list of numbers into []byte
    const bj::array& a = v.get_array();
    out.assign(a.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
      PathGuard g(st, i);
      uint64_t b = 0;
      if (auto s = DecodeUnsigned(st, a[i], 255, "uint8", b); !s) return s;
      out[i] = static_cast<uint8_t>(b);
    }
    return {};
  }
  return Fail(MakeTypeError(st, v, "base64 bytes"));
}

void DecodeRaw(const bj::value& v, bj::value& out) { out = v; }

Status DecodeIntKey(DecodeState& st, std::string_view key, bool is_signed, int64_t lo, uint64_t hi,
                    std::string_view type, int64_t& s, uint64_t& u) {
  const char* end = key.data() + key.size();
  bool ok;
  if (is_signed) {
    auto r = std::from_chars(key.data(), end, s);
    ok =
        r.ec == std::errc() && r.ptr == end && s >= lo && (s < 0 || static_cast<uint64_t>(s) <= hi);
  } else {
    auto r = std::from_chars(key.data(), end, u);
    ok = r.ec == std::errc() && r.ptr == end && u <= hi;
  }
  if (ok && !key.empty()) return {};
  // The key itself is the last path segment; name the map.
  DecodeState parent = st;
  if (!parent.path.empty()) parent.path.pop_back();
  return Fail(MakeTypeErrorGot(parent, "number " + std::string(key), type));
}

Status ParseOneAndVisit(std::string_view text, DomVisitor visit) {
  // The document is mostly the text's own strings: one block of about the text's size.
  bj::monotonic_resource arena(text.size() + 4096);
  std::optional<bj::value> doc;
  {
    // A stream reader's defaults: 32 levels, strings of valid UTF-8.
    const bj::parse_options opt;
    bj::basic_parser<DomHandler> p(opt, bj::storage_ptr());
    p.handler().st.reset(bj::storage_ptr(&arena));
    p.handler().chars_hint = text.size();
    boost::system::error_code ec;
    size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec || !p.done()) {
      SyntaxError e;
      e.offset = ec == bj::error::incomplete ? text.size() : n;
      e.reason = ec == bj::error::incomplete ? "unexpected end of JSON input" : ec.message();
      return Fail(Error::Typed(std::move(e)));
    }
    // The parser stops at the value's end; only JSON's white space may follow it.
    const size_t rest = text.find_first_not_of(" \t\n\r", n);
    if (rest != std::string_view::npos) {
      SyntaxError e;
      e.offset = rest;
      e.reason = "invalid character after top-level value";
      return Fail(Error::Typed(std::move(e)));
    }
    doc.emplace(p.handler().st.release());
  }  // the parser's buffers go before the record is filled
  return visit.fn(visit.obj, *doc);
}

Status ParseAndVisit(std::string_view text, DomVisitor visit) {
  // The document lives only while it is decoded, so it is built in a monotonic arena that is
  // dropped at once. The arena starts in a per-thread block kept between calls: fresh memory for
  // every large document would cost a page fault per page. A decode nested in another one (a
  // codec that decodes text of its own) starts on the stack instead.
  constexpr size_t kKeep = 8 << 20;  // larger blocks are given back after use
  thread_local std::vector<unsigned char> block;
  thread_local bool block_in_use = false;
  unsigned char small[4096];
  unsigned char* start = small;
  size_t size = sizeof small;
  const bool own_block = !block_in_use;
  if (own_block) {
    block_in_use = true;
    const size_t want = std::max<size_t>(sizeof small, text.size() * 4);
    if (block.size() < want) block.resize(want);
    start = block.data();
    size = block.size();
  }
  Status result;
  {
    bj::monotonic_resource arena(start, size);
    auto doc = ParseText(text, bj::storage_ptr(&arena));
    result = doc ? visit.fn(visit.obj, *doc) : Fail(doc.error());
  }
  if (own_block) {
    block_in_use = false;
    if (block.size() > kKeep) std::vector<unsigned char>().swap(block);
  }
  return result;
}

}  // namespace detail
}  // namespace velto::json
