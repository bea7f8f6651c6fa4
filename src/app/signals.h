// A context that SIGINT and SIGTERM also cancel while the object lives. The earlier handling of
// both signals is restored when it goes, on every way out of the command that made it.
//
//   SignalContext sig(ctx);
//   runUntil(sig.ctx());
//
// Threads: one watcher thread of its own reads the signal pipe and cancels; it is joined by the
// destructor. One SignalContext at a time per process.
#pragma once

#include <signal.h>

#include <thread>

#include "base/context.h"

namespace velto::app {

class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  struct sigaction saved_int_ {};
  struct sigaction saved_term_ {};
  std::thread watcher_;
};

}  // namespace velto::app
