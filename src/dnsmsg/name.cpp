#include "dnsmsg/name.h"

#include "base/format.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/wire.h"

namespace velto::dnsmsg {

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

Error InvalidName(std::string_view why, std::string_view text) {
  return errors::Errorf("%w: %s in name %q", ErrInvalid, why, text);
}

}  // namespace

Name NameAccess::Make(std::string_view wire) { return Name(wire); }

Result<Name> Name::Parse(std::string_view text) {
  if (text.empty() || text == ".") return Name();
  std::string wire;
  wire.reserve(text.size() + 2);
  size_t label_start = 0;  // index in wire of the current label's length byte
  wire.push_back('\0');
  auto close_label = [&]() -> Status {
    size_t len = wire.size() - label_start - 1;
    if (len == 0) return Fail(InvalidName("empty label", text));
    if (len > kMaxLabelLength) return Fail(InvalidName("label longer than 63 bytes", text));
    wire[label_start] = static_cast<char>(len);
    label_start = wire.size();
    wire.push_back('\0');
    return {};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto s = close_label(); !s) return Fail(s.error());
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail(InvalidName("dangling escape", text));
      char d = text[i + 1];
      if (d >= '0' && d <= '9') {
        if (i + 3 >= text.size()) return Fail(InvalidName("short \\DDD escape", text));
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char e = text[i + k];
          if (e < '0' || e > '9') return Fail(InvalidName("bad \\DDD escape", text));
          v = v * 10 + (e - '0');
        }
        if (v > 255) return Fail(InvalidName("\\DDD escape above 255", text));
        wire.push_back(static_cast<char>(v));
        i += 3;
      } else {
        wire.push_back(d);
        i += 1;
      }
    } else {
      wire.push_back(c);
    }
    if (wire.size() > kMaxNameLength) return Fail(InvalidName("name longer than 255 bytes", text));
  }
  // A name without its final dot: close the last label. With the dot, the open label is empty
  // and becomes the root's zero byte.
  if (wire.size() - label_start - 1 > 0) {
    if (auto s = close_label(); !s) return Fail(s.error());
  }
  if (wire.size() > kMaxNameLength) return Fail(InvalidName("name longer than 255 bytes", text));
  return Name(std::string_view(wire));
}

Result<Name> Name::FromWire(std::span<const uint8_t> wire) {
  size_t off = 0;
  while (true) {
    if (off >= wire.size()) return Fail(errors::Errorf("%w: name without its end", ErrInvalid));
    uint8_t len = wire[off];
    if (len == 0) break;
    if (len > kMaxLabelLength) return Fail(errors::Errorf("%w: bad label length", ErrInvalid));
    off += 1 + len;
  }
  if (off + 1 != wire.size() || wire.size() > kMaxNameLength) {
    return Fail(errors::Errorf("%w: bad name length", ErrInvalid));
  }
  return Name(std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size()));
}

namespace {

// Hands put the presentation form of a wire name one character at a time, every label with its
// dot (nothing for the root): the one spelling that String, NormalText and IsNormalText share.
template <typename Put>
void PutText(const NameBytes& wire, Put put) {
  size_t off = 0;
  while (true) {
    auto len = static_cast<uint8_t>(wire[off]);
    if (len == 0) return;
    for (size_t i = off + 1; i <= off + len; ++i) {
      auto b = static_cast<uint8_t>(wire[i]);
      if (b == '.' || b == '\\') {
        put('\\');
        put(static_cast<char>(b));
      } else if (b < 0x21 || b > 0x7e) {
        put('\\');
        put(static_cast<char>('0' + b / 100));
        put(static_cast<char>('0' + b / 10 % 10));
        put(static_cast<char>('0' + b % 10));
      } else {
        put(static_cast<char>(b));
      }
    }
    put('.');
    off += 1 + len;
  }
}

}  // namespace

std::string Name::String() const {
  if (IsRoot()) return ".";
  // The text of a name without escapes is one byte shorter than its wire form: a short name then
  // stays in the string's own buffer (escapes, which are rare, may grow it).
  std::string out;
  out.reserve(wire_.size() - 1);
  PutText(wire_, [&](char c) { out.push_back(c); });
  return out;
}

std::string Name::NormalText() const {
  // Without escapes, the text without its trailing dot is two bytes shorter than the wire form.
  std::string out;
  out.reserve(wire_.size() < 2 ? 0 : wire_.size() - 2);
  PutText(wire_, [&](char c) { out.push_back(LowerASCII(c)); });
  if (!out.empty()) out.pop_back();
  return out;
}

bool Name::IsNormalText(std::string_view normal) const {
  // Compared as it is spelled, without the text made; the last character put is the trailing
  // dot, which the normal form leaves out.
  size_t at = 0;
  bool same = true;
  PutText(wire_, [&](char c) {
    same = same && at <= normal.size() &&
           (at == normal.size() ? c == '.' : normal[at] == LowerASCII(c));
    at++;
  });
  return same && (at == 0 ? normal.empty() : at == normal.size() + 1);
}

size_t Name::LabelCount() const {
  size_t n = 0;
  for (size_t off = 0; wire_[off] != 0; off += 1 + static_cast<uint8_t>(wire_[off])) ++n;
  return n;
}

bool Name::EqualFold(const Name& other) const {
  if (wire_.size() != other.wire_.size()) return false;
  // Length bytes are at most 63 and never letters, so folding them is harmless.
  for (size_t i = 0; i < wire_.size(); ++i) {
    if (LowerASCII(wire_[i]) != LowerASCII(other.wire_[i])) return false;
  }
  return true;
}

std::string NormalName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualNames(std::string_view a, std::string_view b) {
  auto na = Name::Parse(a);
  auto nb = Name::Parse(b);
  return na && nb && na->EqualFold(*nb);
}

}  // namespace velto::dnsmsg
