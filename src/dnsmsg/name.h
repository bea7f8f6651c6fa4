// Domain names: the uncompressed wire form held by Name, and the presentation (text) form that
// logs, rules and configuration use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::dnsmsg {

// RFC 1035 limits: a label carries at most 63 bytes, a whole name at most 255 bytes on the wire
// (length bytes and the final zero included).
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameLength = 255;

// A fully qualified domain name. It always holds a valid wire form (labels of 1 to 63 bytes, 255
// bytes at most), so packing one never fails on the name itself. Letter case is kept as given:
// comparison that ignores case is EqualFold.
class Name {
 public:
  // The root name.
  Name() = default;

  // Reads presentation form: labels separated by dots, one trailing dot optional (every name is
  // absolute), "" and "." are the root. `\X` stands for the byte X and `\DDD` for the byte with
  // decimal value DDD, so any byte can be written.
  static Result<Name> Parse(std::string_view text);
  // Takes an uncompressed wire form (length-prefixed labels ending with a zero byte), checked.
  static Result<Name> FromWire(std::span<const uint8_t> wire);

  // Presentation form with the trailing dot ("example.com.", root "."). A dot or backslash
  // inside a label is written `\.` or `\\`, other bytes outside printable ASCII as `\DDD`, so
  // Parse(String()) gives the same name back.
  std::string String() const;

  std::span<const uint8_t> Wire() const {
    return {reinterpret_cast<const uint8_t*>(wire_.data()), wire_.size()};
  }
  bool IsRoot() const { return wire_.size() == 1; }
  size_t LabelCount() const;

  // DNS comparison: equal labels, ASCII letters compared without regard to case (RFC 4343).
  bool EqualFold(const Name& other) const;
  // Exact comparison, letter case included.
  friend bool operator==(const Name& a, const Name& b) { return a.wire_ == b.wire_; }

 private:
  friend struct NameAccess;
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_ = std::string(1, '\0');
};

// The normal form in which question names and rule names are compared: the presentation text
// with one trailing dot removed, then ASCII letters lower-cased. The root becomes "".
std::string NormalName(std::string_view text);

// True when two presentation-form names denote the same name: trailing dots and ASCII letter
// case do not matter, escapes are decoded. Text that is not a valid name equals nothing.
bool EqualNames(std::string_view a, std::string_view b);

}  // namespace velto::dnsmsg
