#include "engine/dnsrouter/tcp_leg.h"

#include <atomic>

#include "engine/dnsrouter/tcp_side.h"

namespace velto::dnsrouter {

bool dnsRouterTCPLeg::hold(std::function<void()> closer) {
  std::lock_guard l(mu_);
  if (aborted_) return false;
  holders_++;
  if (closer) closers_.push_back(std::move(closer));
  return true;
}

void dnsRouterTCPLeg::release() {
  {
    std::lock_guard l(mu_);
    if (--holders_ != 0) return;
  }
  CancelCauseFunc c = cancel;  // the TCP side's entry may be the last owner of this leg
  side->retireTCPLeg(this);
  c(ErrCanceled);
}

void dnsRouterTCPLeg::abort(const Error& cause) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard l(mu_);
    if (!abortCause_) abortCause_ = cause;
    aborted_ = true;
    closers = closers_;
  }
  cancel(cause);
  for (auto& c : closers) c();
}

Error dnsRouterTCPLeg::interruptedError() const {
  {
    std::lock_guard l(mu_);
    if (abortCause_) return abortCause_;
  }
  if (requestCtx.Err() == ErrCanceled) return Cause(requestCtx);
  return Error();
}

std::string dnsRouterTCPLeg::streamLogField() const {
  std::lock_guard l(mu_);
  return stream_.empty() ? std::string() : " stream=" + stream_;
}

void dnsRouterTCPLeg::setStream(std::string s) {
  std::lock_guard l(mu_);
  stream_ = std::move(s);
}

Error dnsTCPAbortedLegError(const dnsRouterTCPLeg& leg) {
  if (Error e = leg.interruptedError()) return e;
  if (Error c = Cause(leg.ctx)) return c;
  return ErrClosedConnection;
}

std::function<void()> dnsRunOnce(std::function<void()> fn) {
  auto once = std::make_shared<std::once_flag>();
  return [once, fn = std::move(fn)] { std::call_once(*once, fn); };
}

dnsRouterTCPSide::dnsRouterTCPSide(std::mutex& mu, dnsRouterParent& parent,
                                   dnsRouterUDPMarks& marks,
                                   std::shared_ptr<DirectDialer> directStream,
                                   std::shared_ptr<StreamDialer> proxyStream,
                                   protocol::TargetAddr tunnelTarget, Clock& clock)
    : mu_(mu),
      parent_(parent),
      marks_(marks),
      directStream_(std::move(directStream)),
      proxyStream_(std::move(proxyStream)),
      tunnelTarget_(std::move(tunnelTarget)),
      clock_(clock) {}

std::shared_ptr<dnsRouterTCPLeg> dnsRouterTCPSide::startTCPLeg(const Context& ctx) {
  auto leg = std::make_shared<dnsRouterTCPLeg>();
  leg->side = this;
  leg->requestCtx = ctx;
  std::tie(leg->ctx, leg->cancel) = Context::WithCancelCause(ctx);
  {
    std::lock_guard l(mu_);
    if (!parent_.closedLocked()) {
      tcpLegs_.emplace(leg.get(), leg);
      return leg;
    }
  }
  leg->cancel(ErrClosedConnection);
  return nullptr;
}

void dnsRouterTCPSide::retireTCPLeg(dnsRouterTCPLeg* leg) {
  std::shared_ptr<dnsRouterTCPLeg> last;  // dropped after the lock
  std::lock_guard l(mu_);
  if (auto it = tcpLegs_.find(leg); it != tcpLegs_.end()) {
    last = std::move(it->second);
    tcpLegs_.erase(it);
  }
}

std::vector<std::shared_ptr<dnsRouterTCPLeg>> dnsRouterTCPSide::legsLocked() const {
  std::vector<std::shared_ptr<dnsRouterTCPLeg>> out;
  for (const auto& [p, leg] : tcpLegs_) out.push_back(leg);
  return out;
}

void dnsRouterTCPSide::cancelTCPLegs(std::vector<std::shared_ptr<dnsRouterTCPLeg>> legs,
                                     const Error& cause) {
  for (auto& leg : legs) leg->abort(cause);
}

boost::asio::awaitable<void> dnsRouterTCPSide::wait() { co_await tcpWorkers_.Wait(); }

}  // namespace velto::dnsrouter
