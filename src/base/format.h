// Printf-style formatting with Go's verbs, for error and log texts that must match fixed formats.
//
// Verbs: %s (text), %d (decimal integer), %v (plain value: an error's message, a number, a text,
// true/false), %q (double-quoted with Go's escaping), %x/%X (hex of an integer or of a text's
// bytes), %f/%g/%e (floats), %t (bool), %c (a code point), %% (a percent sign), and %w (the
// message of an Error that Errorf then wraps). Flags '-', '+', ' ', '0' and '#', a width and a
// precision work as in Go. A wrong or missing argument prints Go's "%!v(...)" markers rather
// than failing.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace velto {

// One formatting argument, captured by value or by view (views must outlive the call).
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kNil, kFormatted };

  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? std::string_view(s) : "") {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), f_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), err_(&e) {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  // A value that prints itself as one fixed text whatever the verb (a secret's "[REDACTED]"):
  // its Formatted() gives a view that outlives the call.
  template <typename T>
    requires requires(const T& v) {
      { v.Formatted() } -> std::same_as<std::string_view>;
    }
  FmtArg(const T& v) : kind_(Kind::kFormatted), s_(v.Formatted()) {}
  // Pointers would silently print as "true"; pass the value, or a text.
  FmtArg(const void*) = delete;
  // Enum values print as their underlying integer.
  template <typename E>
    requires std::is_enum_v<E>
  FmtArg(E v) : FmtArg(static_cast<std::underlying_type_t<E>>(v)) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error& err() const { return *err_; }

 private:
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
};

// Formats `format` with `args`. The Errors passed to %w are appended to *wrapped when it is given.
std::string FormatV(std::string_view format, std::initializer_list<FmtArg> args,
                    std::vector<Error>* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatV(format, {FmtArg(args)...});
}

// Go's strconv.Quote: double quotes, with \a \b \f \n \r \t \v \\ \" escaped, printable Unicode
// kept, other runes as \xNN, \uNNNN or \UNNNNNNNN, and invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

namespace errors {

// A new error with the formatted text; every %w argument becomes a wrapped cause (in order), so
// errors::Is sees through it.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> causes;
  std::string text = FormatV(format, {FmtArg(args)...}, &causes);
  return Error::Wrap(text, std::move(causes));
}

inline Error New(std::string_view text) { return Error::New(text); }

}  // namespace errors
}  // namespace velto
