// Domain names: the uncompressed wire form held by Name, and the presentation (text) form that
// logs, rules and configuration use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::dnsmsg {

// RFC 1035 limits: a label carries at most 63 bytes, a whole name at most 255 bytes on the wire
// (length bytes and the final zero included).
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameLength = 255;

// The bytes of a name's wire form: inline up to kInline bytes, which nearly every name fits, else
// on the heap, so that reading a message allocates nothing for its names. A moved-from value is
// the root.
class NameBytes {
 public:
  NameBytes() { inline_[0] = 0; }
  NameBytes(const char* p, size_t n) { assign(p, n); }
  NameBytes(const NameBytes& o) { assign(o.data(), o.size()); }
  NameBytes& operator=(const NameBytes& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  NameBytes(NameBytes&& o) noexcept { take(o); }
  NameBytes& operator=(NameBytes&& o) noexcept {
    if (this != &o) take(o);
    return *this;
  }

  size_t size() const { return size_; }
  const char* data() const { return heap_ ? heap_.get() : inline_; }
  char operator[](size_t i) const { return data()[i]; }
  friend bool operator==(const NameBytes& a, const NameBytes& b) {
    return a.size_ == b.size_ && std::memcmp(a.data(), b.data(), a.size_) == 0;
  }
  void assign(const char* p, size_t n) {
    if (n <= kInline) {
      heap_.reset();
      std::memcpy(inline_, p, n);
    } else {
      auto h = std::make_unique_for_overwrite<char[]>(n);
      std::memcpy(h.get(), p, n);
      heap_ = std::move(h);
    }
    size_ = static_cast<uint16_t>(n);
  }
  // Room for n bytes (the new size), to be filled by the caller.
  char* prepare(size_t n) {
    size_ = static_cast<uint16_t>(n);
    if (n <= kInline) {
      heap_.reset();
      return inline_;
    }
    heap_ = std::make_unique_for_overwrite<char[]>(n);
    return heap_.get();
  }

 private:
  static constexpr size_t kInline = 48;
  void take(NameBytes& o) {
    if (o.heap_) {
      heap_ = std::move(o.heap_);
    } else {
      heap_.reset();
      // The whole array, a size known when compiling: a few register moves, no library call.
      std::memcpy(inline_, o.inline_, kInline);
    }
    size_ = o.size_;
    o.size_ = 1;
    o.inline_[0] = 0;
  }

  uint16_t size_ = 1;
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
};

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
  // NormalName(String()), made without the presentation form in between.
  std::string NormalText() const;
  // Whether NormalText() == normal, told without making it.
  bool IsNormalText(std::string_view normal) const;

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
  explicit Name(std::string_view wire) : wire_(wire.data(), wire.size()) {}
  NameBytes wire_;
};

// The normal form in which question names and rule names are compared: the presentation text
// with one trailing dot removed, then ASCII letters lower-cased. The root becomes "".
std::string NormalName(std::string_view text);

// True when two presentation-form names denote the same name: trailing dots and ASCII letter
// case do not matter, escapes are decoded. Text that is not a valid name equals nothing.
bool EqualNames(std::string_view a, std::string_view b);

}  // namespace velto::dnsmsg
