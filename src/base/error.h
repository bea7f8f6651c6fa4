// Error values in the manner of Go: a cheap copyable handle to an immutable node that carries a
// message, the causes it wraps and an optional typed payload. An empty Error means success.
//
// Sentinels are compared by identity, through any depth of wrapping:
//   inline const Error ErrClosed = Error::Sentinel("closed");
//   if (errors::Is(err, ErrClosed)) ...
// Typed payloads are found with errors::As<T>(err), which returns a pointer to the first payload
// of type T in a depth-first walk of the chain (the error itself first, then each cause in order).
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace velto {

class Error {
 public:
  Error() = default;

  // A distinct value with a fixed text, to be stored once (typically as an inline const) and
  // compared by identity.
  static Error Sentinel(std::string_view text);
  // A fresh error with a text and no cause.
  static Error New(std::string_view text);
  // An error with the given text that wraps the given causes (empty causes are dropped).
  static Error Wrap(std::string_view text, std::vector<Error> causes);
  // An error whose payload is `value`; its text is value.Error(). Causes are optional.
  template <typename T>
  static Error Typed(T value, std::vector<Error> causes = {});
  // An error built from an OS or Asio error code; the code is kept as a payload of type
  // std::error_code so error classes can be derived from it.
  static Error FromCode(std::error_code code, std::string_view context = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text: for a wrapping error, the text that was formatted with its causes.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  const std::any* Payload() const;

  // Identity: two handles are the same error when they share a node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static Error Make(std::string message, std::vector<Error> causes, std::any payload);

  std::shared_ptr<const Node> node_;
};

// The failure type of Result and Status.
template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Turns an Error into an unexpected value: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The error of a Status or Result, or an empty Error on success.
template <typename T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

// The standard I/O outcomes that many layers test for.
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
inline const Error ErrClosedConnection = Error::Sentinel("use of closed network connection");
inline const Error ErrShortWrite = Error::Sentinel("short write");

namespace errors {

// True when `target` (by identity) stands anywhere in err's chain.
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's chain, or nullptr. The pointer lives as long as err's
// node, so As on a temporary is refused: name the error first.
template <typename T>
const T* As(const Error& err);
template <typename T>
const T* As(const Error&& err) = delete;

// Go's errors.Join: one error wrapping every non-empty err, its text their texts one per line;
// empty when all are empty.
Error Join(std::vector<Error> errs);

// The OS error code found in err's chain (a std::error_code payload), or an empty code.
std::error_code CodeOf(const Error& err);

}  // namespace errors

// ---- implementation details ----

template <typename T>
Error Error::Typed(T value, std::vector<Error> causes) {
  std::string msg = value.Error();
  return Make(std::move(msg), std::move(causes), std::any(std::move(value)));
}

namespace errors {
namespace detail {
bool Walk(const Error& err, const void* ctx, bool (*visit)(const Error&, const void*));
}  // namespace detail

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::Walk(err, &found, [](const Error& e, const void* ctx) {
    const std::any* p = e.Payload();
    if (p == nullptr) return false;
    if (const T* v = std::any_cast<T>(p)) {
      *static_cast<const T**>(const_cast<void*>(ctx)) = v;
      return true;
    }
    return false;
  });
  return found;
}
}  // namespace errors

}  // namespace velto
