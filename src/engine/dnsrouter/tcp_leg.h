// The TCP leg: every DNS-over-TCP exchange made for one query (a client's TCP query, a truncation
// fallback, a race) runs under one leg, so that a close or a session reset of the router can
// abort them all at once and the router can tell how many are still in use (tcp_side.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velto::dnsrouter {

class dnsRouterTCPSide;

struct dnsRouterTCPLeg {
  dnsRouterTCPSide* side = nullptr;
  Context requestCtx;  // the context the leg was started with
  Context ctx;         // every exchange of the leg runs under it
  CancelCauseFunc cancel;

  // Fails when the leg was aborted; otherwise one more holder, with closer (if any) run by an
  // abort.
  bool hold(std::function<void()> closer = {});
  // Drops one hold; the last one retires the leg from the TCP side and cancels its context.
  void release();
  // Cancels the leg's context with cause (the first cause stays) and runs its closers.
  void abort(const Error& cause);
  // The abort's cause, else the request context's cause when it was cancelled (a passed
  // deadline does not count); else none.
  Error interruptedError() const;
  // " stream=reused" and the like, or empty for direct exchanges.
  std::string streamLogField() const;
  void setStream(std::string s);

 private:
  mutable std::mutex mu_;
  std::string stream_;
  bool aborted_ = false;
  Error abortCause_;
  int holders_ = 1;
  std::vector<std::function<void()>> closers_;
};

// The leg's interruption, else its context's cause, else the closed-connection error.
Error dnsTCPAbortedLegError(const dnsRouterTCPLeg& leg);

// fn wrapped so that only its first call runs it, from whichever task calls first.
std::function<void()> dnsRunOnce(std::function<void()> fn);

}  // namespace velto::dnsrouter
