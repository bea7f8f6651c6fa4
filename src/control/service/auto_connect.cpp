// The start-up auto-connect: attempts of the recorded target, a doubling back-off after failures
// that may pass, an immediate retry when the network changes, and an end the moment the user
// decides the connection or a runtime comes up by any road.
//
// One mutex (startupAutoConnectState::mu) guards the fields and is held only to read or change
// them; timers are stopped, contexts cancelled, the monitor made and closed, the connect run and
// lines logged with no lock held. The running flag keeps attempts to one at a time: an attempt
// that finds another running, or auto-connect no longer wanted, does nothing at all.
#include <netdb.h>

#include <cerrno>
#include <initializer_list>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "controldns/controldns.h"
#include "engine/socketerr/socketerr.h"

namespace velto::control {

Duration startupAutoConnectRetryDelay(int n, Duration b, Duration m) {
  if (b < Duration::zero()) b = Duration::zero();
  if (m <= Duration::zero() || b >= m) return b;
  Duration d = b;
  for (int i = 0; i < n; ++i) {
    if (d >= m / 2) {
      d = m;
      break;
    }
    d *= 2;
  }
  return std::min(d, m);
}

std::string startupAutoConnectRetryReason(const Error& err) {
  if (!err) return "unknown";
  std::string text = unicode::TrimSpace(err.Message());
  if (text.empty()) return "unknown";
  if (text.size() > 160) text = text.substr(0, 160) + "...";
  return text;
}

std::string startupAutoConnectDurationText(Duration d) {
  using namespace std::chrono;
  if (d < seconds(1) && d > Duration::zero()) {
    return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  }
  int64_t s = duration_cast<seconds>(d).count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m" +
         std::to_string(s % 60) + "s";
}

namespace {

// Any error in the chain carries one of the OS numbers.
bool HasErrno(const Error& err, std::initializer_list<int> values) {
  struct Want {
    std::initializer_list<int> values;
  } want{values};
  return errors::detail::Walk(err, &want, [](const Error& e, const void* p) {
    const std::any* payload = e.Payload();
    const std::error_code* code = payload ? std::any_cast<std::error_code>(payload) : nullptr;
    if (code == nullptr) return false;
    if (code->category() != std::generic_category() &&
        code->category() != std::system_category()) {
      return false;
    }
    for (int v : static_cast<const Want*>(p)->values) {
      if (code->value() == v) return true;
    }
    return false;
  });
}

// A resolver answer of "try again" (the asio netdb category's TRY_AGAIN) anywhere in the chain.
bool TemporaryDNSError(const Error& err) {
  return errors::detail::Walk(err, nullptr, [](const Error& e, const void*) {
    const std::any* payload = e.Payload();
    const std::error_code* code = payload ? std::any_cast<std::error_code>(payload) : nullptr;
    return code != nullptr && std::string_view(code->category().name()) == "asio.netdb" &&
           code->value() == TRY_AGAIN;
  });
}

}  // namespace

bool startupAutoConnectShouldRetry(const Context& ctx, const Error& err) {
  if (!err || ctx.Done()) return false;
  if (socketerr::Canceled(err)) return false;
  if (apiutil::IsTerminalAPIClientError(err)) return false;
  if (socketerr::Denied(err)) return false;
  for (const Error* final_error :
       {&ErrAuthentication, &ErrInvalidInput, &ErrNotFound, &ErrRateLimited, &ErrUpdateRequired,
        &ErrSafetyInvariant, &ErrControlRouteNotImplemented, &netmon::ErrStopped}) {
    if (errors::Is(err, *final_error)) return false;
  }
  if (errors::Is(err, netmon::ErrDefaultRouteUnavailable) ||
      errors::Is(err, netmon::ErrRecovering) ||
      errors::Is(err, controldns::ErrControlPlaneDNSLookup)) {
    return true;
  }
  if (socketerr::Timeout(err) || socketerr::Unreachable(err) || socketerr::NetworkDown(err) ||
      socketerr::Refused(err) || socketerr::Reset(err) || HasErrno(err, {ECONNABORTED})) {
    return true;
  }
  return TemporaryDNSError(err);
}

std::string Service::startupAutoConnectStatus() {
  std::lock_guard lk(auto_connect_.mu);
  if (!auto_connect_.pending) return "";
  if (auto_connect_.running) return "connecting";
  if (auto_connect_.retryArmed) return "retrying";
  return "queued";
}

bool Service::hasActiveRuntime() { return runtime() != nullptr; }

Error Service::startupAutoConnectUpdateGate(const startupAutoConnectSnapshotValue& snap) {
  const std::string source = unicode::TrimSpace(snap.source);
  if (seams_.startupAutoConnectUpdateGate) {
    return seams_.startupAutoConnectUpdateGate(snap.target, source);
  }
  if (source != "node" && source != "smart") return Error();
  connectionOrchestrator* c = connections();
  return c ? c->connectAllowedByUpdate(source) : Error();
}

void Service::resetStartupAutoConnect(bool pending) {
  TimerHandle timer;
  bool had_timer = false;
  std::optional<CancelFunc> attempt_cancel, monitor_cancel;
  std::shared_ptr<netmon::Monitor> monitor;
  std::function<void()> unsubscribe;
  std::shared_ptr<CancelRegistration> watch;
  {
    std::lock_guard lk(auto_connect_.mu);
    auto_connect_.pending = pending;
    auto_connect_.running = false;
    auto_connect_.attempt = 0;
    timer = std::exchange(auto_connect_.retryTimer, TimerHandle());
    had_timer = std::exchange(auto_connect_.retryArmed, false);
    attempt_cancel = std::exchange(auto_connect_.attemptCancel, std::nullopt);
    monitor = std::move(auto_connect_.monitor);
    monitor_cancel = std::exchange(auto_connect_.monitorCancel, std::nullopt);
    unsubscribe = std::move(auto_connect_.monitorUnsubscribe);
    watch = std::move(auto_connect_.monitorContextWatch);
    auto_connect_.monitor.reset();
    auto_connect_.monitorUnsubscribe = nullptr;
    auto_connect_.monitorTaskEnded = false;
  }
  if (had_timer) timer.Stop();
  if (attempt_cancel) (*attempt_cancel)();
  // The watch goes first: the monitor context's own end is not the daemon's.
  watch.reset();
  if (monitor_cancel) (*monitor_cancel)();
  if (unsubscribe) unsubscribe();
  if (monitor) {
    if (Status st = monitor->Close(); !st) {
      Log("DEBUG", Sprintf("auto-connect network monitor close failed: %v", st.error()));
    }
  }
}

void Service::beginStartupAutoConnect() { resetStartupAutoConnect(true); }

void Service::cancelStartupAutoConnect() { resetStartupAutoConnect(false); }

bool Service::acquireStartupAutoConnectAttempt(const CancelFunc& cancel) {
  std::lock_guard lk(auto_connect_.mu);
  if (!auto_connect_.pending || auto_connect_.running) return false;
  auto_connect_.running = true;
  auto_connect_.attemptCancel = cancel;
  return true;
}

void Service::finishStartupAutoConnectAttempt(const CancelFunc& cancel) {
  {
    std::lock_guard lk(auto_connect_.mu);
    auto_connect_.running = false;
    auto_connect_.attemptCancel.reset();
  }
  cancel();
}

void Service::runStartupAutoConnectAttempt(const Context& ctx) {
  if (ctx.Done()) {
    cancelStartupAutoConnect();
    return;
  }
  auto [attempt_ctx, cancel] = Context::WithCancel(ctx);
  if (!acquireStartupAutoConnectAttempt(cancel)) {
    cancel();
    return;
  }
  auto end = [&] {
    finishStartupAutoConnectAttempt(cancel);
    cancelStartupAutoConnect();
  };
  if (hasActiveRuntime()) return end();
  std::optional<startupAutoConnectSnapshotValue> snap = startupAutoConnectSnapshot();
  if (!snap) return end();
  const std::string& source = snap->source;
  if (source != "config" && source != "profile" && snap->accessToken.empty()) {
    end();
    Log("INFO", Sprintf("auto-connect skipped source=%s target=%s: access token is empty", source,
                        snap->display));
    return;
  }
  if (Error refused = startupAutoConnectUpdateGate(*snap)) {
    end();
    Log("WARN", recordAutoConnectError(Sprintf("auto-connect skipped: %v", refused)));
    return;
  }
  if (attempt_ctx.Done()) {  // cancelled meanwhile: no connect after a cancel
    finishStartupAutoConnectAttempt(cancel);
    return;
  }
  auto [status, err] = startupRecoveryConnect(attempt_ctx, *this);
  if (err) {
    if (attempt_ctx.Done()) {
      finishStartupAutoConnectAttempt(cancel);
      return;
    }
    const bool retry = startupAutoConnectShouldRetry(attempt_ctx, err);
    finishStartupAutoConnectAttempt(cancel);
    const char* level = errors::Is(err, netmon::ErrDefaultRouteUnavailable) ? "INFO" : "WARN";
    Log(level, recordAutoConnectError(Sprintf("auto-connect failed: %v", err)));
    if (!retry) {
      cancelStartupAutoConnect();
      return;
    }
    ensureStartupAutoConnectNetworkMonitor(ctx);
    scheduleStartupAutoConnectRetry(ctx, err);
    return;
  }
  end();
  std::string got_source = unicode::TrimSpace(status.ConnectedSource);
  std::string got_target = unicode::TrimSpace(status.ConnectedTarget);
  Log("INFO", Sprintf("auto-connect ok source=%s target=%s",
                      got_source.empty() ? source : got_source,
                      got_target.empty() ? snap->display : got_target));
}

std::optional<Duration> Service::nextStartupAutoConnectRetryDelay() {
  std::lock_guard lk(auto_connect_.mu);
  if (!auto_connect_.pending) return std::nullopt;
  Duration d = startupAutoConnectRetryDelay(auto_connect_.attempt, auto_connect_retry_base_,
                                            auto_connect_retry_max_);
  ++auto_connect_.attempt;
  return d;
}

void Service::scheduleStartupAutoConnectRetry(const Context& ctx, const Error& err) {
  std::optional<Duration> delay = nextStartupAutoConnectRetryDelay();
  if (!delay) return;
  scheduleStartupAutoConnectRetryAfter(ctx, *delay, startupAutoConnectRetryReason(err));
}

void Service::scheduleStartupAutoConnectRetryAfter(const Context& ctx, Duration delay,
                                                   const std::string& reason) {
  Log("INFO", Sprintf("auto-connect retry scheduled delay=%s reason=%s",
                      startupAutoConnectDurationText(delay), reason));
  // Armed under the lock so that of two schedules that race (a failed attempt and a network
  // change) the one installed last is the one left armed; a cancel that came first leaves none.
  TimerHandle aside;
  {
    std::lock_guard lk(auto_connect_.mu);
    if (!auto_connect_.pending) return;
    TimerHandle timer = clock_.AfterFunc(delay, [this, ctx] {
      // The attempt blocks; the timer's callback must not.
      (void)startWorker([this, ctx] { runStartupAutoConnectAttempt(ctx); });
    });
    aside = std::exchange(auto_connect_.retryTimer, timer);
    auto_connect_.retryArmed = true;
  }
  if (aside) aside.Stop();
}

void Service::ensureStartupAutoConnectNetworkMonitor(const Context& ctx) {
  {
    std::lock_guard lk(auto_connect_.mu);
    if (!auto_connect_.pending || auto_connect_.monitor) return;
  }
  Result<std::unique_ptr<netmon::Monitor>> made = newStartupAutoConnectNetworkMonitor();
  if (!made) {
    Log("DEBUG", Sprintf("auto-connect network monitor unavailable: %v", made.error()));
    return;
  }
  std::shared_ptr<netmon::Monitor> monitor = std::move(*made);
  auto [monitor_ctx, monitor_cancel] = Context::WithCancel(ctx);
  bool installed = false;
  {
    std::lock_guard lk(auto_connect_.mu);
    if (auto_connect_.pending && !auto_connect_.monitor) {
      auto_connect_.monitor = monitor;
      auto_connect_.monitorCancel = monitor_cancel;
      auto_connect_.monitorTaskEnded = false;
      installed = true;
    }
  }
  if (!installed) {
    monitor_cancel();
    (void)monitor->Close();
    return;
  }
  std::weak_ptr<netmon::Monitor> weak = monitor;
  std::function<void()> unsubscribe =
      monitor->Changed([this, ctx, monitor_ctx, weak] {
        onStartupAutoConnectNetworkChange(ctx, monitor_ctx, weak);
      });
  // The daemon context's end cancels auto-connect; the monitor's own cancel (by begin or
  // cancel) finds its monitor gone and does nothing.
  auto watch = std::make_shared<CancelRegistration>(monitor_ctx.OnCancel([this, weak] {
    {
      std::lock_guard lk(auto_connect_.mu);
      std::shared_ptr<netmon::Monitor> m = weak.lock();
      if (!m || auto_connect_.monitor != m) return;
    }
    cancelStartupAutoConnect();
  }));
  bool still = false;
  {
    std::lock_guard lk(auto_connect_.mu);
    if (auto_connect_.monitor == monitor) {
      auto_connect_.monitorUnsubscribe = unsubscribe;
      auto_connect_.monitorContextWatch = watch;
      still = true;
    }
  }
  if (!still) {
    watch.reset();
    unsubscribe();
  }
}

void Service::onStartupAutoConnectNetworkChange(const Context& ctx, const Context& monitor_ctx,
                                                const std::weak_ptr<netmon::Monitor>& weak) {
  if (monitor_ctx.Done()) return;
  std::shared_ptr<netmon::Monitor> monitor = weak.lock();
  if (!monitor) return;
  {
    std::lock_guard lk(auto_connect_.mu);
    if (auto_connect_.monitor != monitor || auto_connect_.monitorTaskEnded) return;
  }
  if (auto* reporter = dynamic_cast<netmon::ErrorReporter*>(monitor.get())) {
    Error err = reporter->Err();
    if (errors::Is(err, netmon::ErrRecovering)) return;
    if (errors::Is(err, netmon::ErrStopped)) {
      Log("WARN", "auto-connect network monitor stopped; timer recovery remains active");
      scheduleStartupAutoConnectRetryAfter(ctx, Duration::zero(), "network monitor stopped");
      if (dynamic_cast<netmon::Recoverer*>(monitor.get()) == nullptr) {
        std::lock_guard lk(auto_connect_.mu);
        if (auto_connect_.monitor == monitor) auto_connect_.monitorTaskEnded = true;
      }
      return;
    }
  }
  scheduleStartupAutoConnectRetryAfter(ctx, Duration::zero(), "network changed");
}

std::pair<bool, Error> Service::repairStartupNetworkMonitor(const Context& ctx) {
  std::shared_ptr<netmon::Monitor> monitor;
  {
    std::lock_guard lk(auto_connect_.mu);
    if (!auto_connect_.pending) return {false, Error()};
    monitor = auto_connect_.monitor;
  }
  auto* recoverer = dynamic_cast<netmon::Recoverer*>(monitor.get());
  if (recoverer == nullptr) return {false, Error()};
  auto [repaired, err] = recoverer->Recover(ctx);
  std::lock_guard lk(auto_connect_.mu);
  if (!auto_connect_.pending || auto_connect_.monitor != monitor) return {false, Error()};
  return {repaired, err};
}

}  // namespace velto::control
