// Cancellation, deadlines and keyed values for work that may block, in the manner of Go's
// context package. A Context is a cheap copyable handle; all methods are thread-safe.
//
// Cancelling a context cancels every context derived from it. OnCancel registers a callback that
// runs once when the context ends (at once, on the calling thread, if it has already ended). The
// returned registration unregisters it with std::stop_callback's guarantee: once Stop() (or the
// destructor) returns, the callback is not running and will not run, unless Stop() is called from
// inside the callback itself. Callbacks run on the cancelling thread and must only post or
// signal; they must not take locks that a thread calling Stop() may hold.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace velto {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context;

// Cancels the context it was made with (and its descendants). Safe to call many times and from any
// thread; a copy cancels the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<void> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<void> impl_;
};

// Cancels like CancelFunc and records why: Cause() of the context and its descendants answers the
// first cause given (ErrCanceled for an empty one), while Err() stays ErrCanceled.
class CancelCauseFunc {
 public:
  CancelCauseFunc() = default;
  void operator()(const Error& cause) const;

 private:
  friend class Context;
  explicit CancelCauseFunc(std::shared_ptr<void> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<void> impl_;
};

// Calls its CancelFunc when it goes out of scope: a derived context ends with the scope that made
// it on every way out, and its timer and its place in the parent go with it.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnExit() { f_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc f_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();  // unregisters
  void Stop();
  // Whether ctx needs no registration of its own beside this one: this one is live on the
  // cancellation state that ends ctx, or ctx can never end.
  bool Covers(const Context& ctx) const;

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<void> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  std::weak_ptr<void> node_;
  uint64_t id_ = 0;
};

// Key for context values: compare by address, e.g. `inline const ContextKey kAuthTimeKey{"auth"};`.
struct ContextKey {
  const char* name;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  static Context Background();

  // Derived contexts. The clock decides when a deadline passes; there is no default, so every
  // caller says which time it runs on.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                                    Clock& clock);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline,
                                                     Clock& clock);
  // With a cause: the cancel function takes one, or the deadline gives the one named here
  // (ErrDeadlineExceeded for an empty one). A parent that ends first passes its own cause on.
  static std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration d,
                                                         Clock& clock, const Error& cause);
  static std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, MonoTime deadline,
                                                          Clock& clock, const Error& cause);
  static Context WithValue(const Context& parent, const ContextKey& key, std::any value);
  // A context with the parent's values but none of its cancellation or deadline.
  static Context WithoutCancel(const Context& parent);

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The earliest deadline of this context and its ancestors, on the monotonic timeline of the
  // clock that set it (compare it only with that clock's Monotonic()).
  std::optional<MonoTime> Deadline() const;
  // The value for key from the nearest context that carries it, or nullptr.
  const std::any* Value(const ContextKey& key) const;

  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Blocks the calling thread until the context ends (for threads, not coroutines).
  void Wait() const;
  bool WaitFor(Duration d) const;

  Context();  // the background context

  struct Node;

 private:
  friend class CancelRegistration;
  friend Error Cause(const Context& ctx);
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// Why ctx ended: the first cause given to it or to the ancestor whose end it shares, else Err();
// empty while it is live.
Error Cause(const Context& ctx);

// Blocks the calling thread for d on clock (a fake clock's Advance ends it), or until ctx ends:
// then ctx's error. For worker threads; coroutines use SleepFor (base/asio_context.h).
Status SleepOn(const Context& ctx, Clock& clock, Duration d);

}  // namespace velto
