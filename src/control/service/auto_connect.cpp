// The start-up auto-connect (auto_connect.h says what it owns and how it locks).
#include "control/service/auto_connect.h"

#include <netdb.h>

#include <cerrno>
#include <initializer_list>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "controldns/controldns.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::control {

// Doubles b once per earlier delay and stops at m. With b=5s and m=300s, n=0 gives 5s, n=1 gives
// 10s, n=5 gives 160s and n=6 gives 300s. A negative b counts as zero. When m is zero or less, or
// b is already at least m, b comes back unchanged.
Duration startupAutoConnectRetryDelay(int n, Duration b, Duration m) {
  if (b < Duration::zero()) b = Duration::zero();
  if (m <= Duration::zero() || b >= m) return b;
  Duration d = b;
  for (int i = 0; i < n; ++i) {
    // Comparing with half of m before doubling keeps d from passing m or overflowing, however
    // large n grows: at 160s with m=300s, 160 >= 150, so d becomes 300s and the loop ends.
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
  // Counted in bytes: a text of exactly 160 is kept whole, one of 161 becomes its first 160 bytes
  // plus the three dots.
  if (text.size() > 160) text = text.substr(0, 160) + "...";
  return text;
}

std::string startupAutoConnectDurationText(Duration d) {
  using namespace std::chrono;
  // A positive duration under a second is given in milliseconds, so 250ms does not read as "0s";
  // zero falls through and does give "0s".
  if (d < seconds(1) && d > Duration::zero()) {
    return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  }
  // Fractions of a second are dropped from here on: 1500ms gives "1s", and 3725s gives "1h2m5s".
  int64_t s = duration_cast<seconds>(d).count();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m" +
         std::to_string(s % 60) + "s";
}

namespace {

// Any error in the chain carries one of the OS numbers.
bool HasErrno(const Error& err, std::initializer_list<int> values) {
  // The callback handed to Walk captures nothing, so the wanted numbers travel through its untyped
  // pointer. The list refers to the caller's array, which outlives this call.
  struct Want {
    std::initializer_list<int> values;
  } want{values};
  return errors::detail::Walk(err, &want, [](const Error& e, const void* p) {
    const std::any* payload = e.Payload();
    // The pointer form of any_cast gives null for a payload of another type instead of throwing,
    // so errors without an error_code are passed over.
    const std::error_code* code = payload ? std::any_cast<std::error_code>(payload) : nullptr;
    if (code == nullptr) return false;
    // The same number means something else in another category, so a code counts as an OS number
    // in these two alone.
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
    // The category is matched by its name, and the number alone would not do: TRY_AGAIN is a small
    // integer that other categories use as well.
    return code != nullptr && std::string_view(code->category().name()) == "asio.netdb" &&
           code->value() == TRY_AGAIN;
  });
}

}  // namespace

// The final causes are tested before the passing ones, so an error chain holding both, say
// ErrAuthentication wrapped around a timeout, is not retried. An error that matches no test here
// is not retried either.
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

std::string startupAutoConnect::StatusWord() {
  std::lock_guard lk(mu_);
  if (!pending_) return "";
  // Running is tested before the armed flag because that flag stays set after the timer fired; the
  // other order would show "retrying" during the attempt the timer started.
  if (running_) return "connecting";
  if (retry_armed_) return "retrying";
  return "queued";
}

boost::asio::awaitable<void> startupAutoConnect::Start(Context ctx) {
  // The store's file (the snapshot, the update gate, the error record).
  if (co_await parent_.autoConnectPool().RunBlocking([this] { return beginStart(); })) {
    co_await RunAttempt(std::move(ctx));
  }
}

bool startupAutoConnect::beginStart() {
  std::optional<startupAutoConnectSnapshotValue> snap = parent_.startupAutoConnectSnapshot();
  if (!snap) return false;
  const std::string& kind = snap->target.Kind.str();
  // These two kinds connect without an account token; any other kind is skipped while the token is
  // empty.
  const bool requires_auth = kind != "profile" && kind != "config";
  if (requires_auth && snap->accessToken.empty()) {
    parent_.logAutoConnect(
        "INFO", Sprintf("auto-connect skipped source=%s target=%s: access token is empty",
                        snap->source, snap->display));
    return false;
  }
  if (Error refused = parent_.startupAutoConnectUpdateGate(*snap)) {
    // The message is recorded first and the stored text, with its URLs redacted, is what gets
    // logged. Begin has not run yet, so a refusal here leaves nothing pending.
    parent_.logAutoConnect(
        "WARN", parent_.recordAutoConnectError(Sprintf("auto-connect skipped: %v", refused)));
    return false;
  }
  Begin();
  return true;
}

// Shared by Begin and Cancel. Everything is moved out of the fields under the lock and then
// stopped, cancelled and closed outside it, because the context watch locks mu_ itself and would
// deadlock if it ran with the lock held.
void startupAutoConnect::reset(bool pending) {
  TimerHandle timer;
  bool had_timer = false;
  std::optional<CancelFunc> attempt_cancel, monitor_cancel;
  std::shared_ptr<netmon::Monitor> monitor;
  std::function<void()> unsubscribe;
  std::shared_ptr<CancelRegistration> watch;
  {
    std::lock_guard lk(mu_);
    pending_ = pending;
    running_ = false;
    // Restarts the back-off: the next failed attempt waits the base delay again.
    attempt_ = 0;
    timer = std::exchange(retry_timer_, TimerHandle());
    had_timer = std::exchange(retry_armed_, false);
    attempt_cancel = std::exchange(attempt_cancel_, std::nullopt);
    monitor = std::move(monitor_);
    monitor_cancel = std::exchange(monitor_cancel_, std::nullopt);
    unsubscribe = std::move(monitor_unsubscribe_);
    watch = std::move(monitor_context_watch_);
    monitor_.reset();
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    monitor_unsubscribe_ = nullptr;
    monitor_task_ended_ = false;
  }
  if (had_timer) timer.Stop();
  // The attempt under way is not waited for; it finds its context ended in endAttempt and leaves
  // without a record or a retry.
  if (attempt_cancel) (*attempt_cancel)();
  // The watch goes first: the monitor context's own end is not the daemon's.
  watch.reset();
  if (monitor_cancel) (*monitor_cancel)();
  if (unsubscribe) unsubscribe();
  if (monitor) {
    if (Status st = monitor->Close(); !st) {
      parent_.logAutoConnect("DEBUG",
                             Sprintf("auto-connect network monitor close failed: %v", st.error()));
    }
  }
}

// Claims the single attempt slot. The flag and the cancel are set under one lock, so a reset
// either comes first and makes the claim fail when it was a Cancel, or finds the cancel to call.
bool startupAutoConnect::acquireAttempt(const CancelFunc& cancel) {
  std::lock_guard lk(mu_);
  if (!pending_ || running_) return false;
  running_ = true;
  attempt_cancel_ = cancel;
  return true;
}

// Frees the slot, then ends the attempt's context. Anything that depends on whether that context
// was cancelled from outside must be read before this call.
void startupAutoConnect::finishAttempt(const CancelFunc& cancel) {
  {
    std::lock_guard lk(mu_);
    running_ = false;
    attempt_cancel_.reset();
  }
  cancel();
}

// The lambdas may capture by reference because the coroutine awaits each one, so its parameter and
// locals stay alive in the frame. The slot claimed in beginAttempt stays held across the connect
// until endAttempt frees it.
boost::asio::awaitable<void> startupAutoConnect::RunAttempt(Context ctx) {
  IoPool& pool = parent_.autoConnectPool();
  // The store's file (the snapshot, the update gate, the error record) and the monitor's close.
  std::optional<attempt> a = co_await pool.RunBlocking([&] { return beginAttempt(ctx); });
  if (!a) co_return;
  std::pair<state::DaemonStatus, Error> got = co_await parent_.autoConnectOnce(a->ctx);
  // The store's file (the error record) and the network monitor's making and closing.
  co_await pool.RunBlocking([&] { endAttempt(ctx, *a, got.first, got.second); });
}

std::optional<startupAutoConnect::attempt> startupAutoConnect::beginAttempt(const Context& ctx) {
  // With the daemon context over, no later attempt could succeed, so auto-connect as a whole ends
  // rather than this attempt alone.
  if (ctx.Done()) {
    Cancel();
    return std::nullopt;
  }
  auto [attempt_ctx, cancel] = Context::WithCancel(ctx);
  if (!acquireAttempt(cancel)) {
    // Ends just the context made here. Calling finishAttempt would clear the running flag and the
    // cancel that belong to the other attempt.
    cancel();
    return std::nullopt;
  }
  // For outcomes that end auto-connect altogether: the slot is freed, then Cancel also drops the
  // retry timer and the network monitor.
  auto end = [&] {
    finishAttempt(cancel);
    Cancel();
  };
  if (parent_.hasActiveRuntime()) {
    end();
    return std::nullopt;
  }
  // Read afresh for each attempt, since the target, the token or the setting itself may have
  // changed during a back-off.
  std::optional<startupAutoConnectSnapshotValue> snap = parent_.startupAutoConnectSnapshot();
  if (!snap) {
    end();
    return std::nullopt;
  }
  const std::string& source = snap->source;
  if (source != "config" && source != "profile" && snap->accessToken.empty()) {
    end();
    parent_.logAutoConnect(
        "INFO", Sprintf("auto-connect skipped source=%s target=%s: access token is empty", source,
                        snap->display));
    return std::nullopt;
  }
  if (Error refused = parent_.startupAutoConnectUpdateGate(*snap)) {
    end();
    parent_.logAutoConnect(
        "WARN", parent_.recordAutoConnectError(Sprintf("auto-connect skipped: %v", refused)));
    return std::nullopt;
  }
  if (attempt_ctx.Done()) {  // cancelled meanwhile: no connect after a cancel
    // Frees the slot without calling Cancel: the reset that ended this attempt may have come from
    // Begin, and a Cancel here would undo the newly wanted auto-connect.
    finishAttempt(cancel);
    return std::nullopt;
  }
  return attempt{.ctx = attempt_ctx, .cancel = cancel, .snap = std::move(*snap)};
}

void startupAutoConnect::endAttempt(const Context& ctx, const attempt& a,
                                    const state::DaemonStatus& status, const Error& err) {
  const Context& attempt_ctx = a.ctx;
  const CancelFunc& cancel = a.cancel;
  const std::optional<startupAutoConnectSnapshotValue> snap = a.snap;
  const std::string& source = snap->source;
  if (err) {
    // A cancelled attempt's error says nothing about the target, so it is neither recorded nor
    // logged.
    if (attempt_ctx.Done()) {
      finishAttempt(cancel);
      return;
    }
    // Must come before finishAttempt, which cancels attempt_ctx; asked afterwards, the answer
    // would be false for every error.
    const bool retry = startupAutoConnectShouldRetry(attempt_ctx, err);
    finishAttempt(cancel);
    // A missing default route is an ordinary state at start-up, so it is logged at the lower
    // level.
    const char* level = errors::Is(err, netmon::ErrDefaultRouteUnavailable) ? "INFO" : "WARN";
    parent_.logAutoConnect(level,
                           parent_.recordAutoConnectError(Sprintf("auto-connect failed: %v", err)));
    if (!retry) {
      Cancel();
      return;
    }
    // Both calls take the outer ctx, as attempt_ctx has ended by now. A monitor installed after an
    // earlier failure is kept, so repeated failures share one.
    ensureNetworkMonitor(ctx);
    scheduleRetry(ctx, err);
    return;
  }
  finishAttempt(cancel);
  // Success ends auto-connect too; otherwise the monitor would start another attempt at the next
  // network change.
  Cancel();
  std::string got_source = unicode::TrimSpace(status.ConnectedSource);
  std::string got_target = unicode::TrimSpace(status.ConnectedTarget);
  parent_.logAutoConnect("INFO", Sprintf("auto-connect ok source=%s target=%s",
                                         got_source.empty() ? source : got_source,
                                         got_target.empty() ? snap->display : got_target));
}

// Reads and advances the count under one lock, so each failure gets its own step: 5s, then 10s,
// then 20s with the default back-off. Retries set off by a network change do not come through here
// and leave the count as it is.
std::optional<Duration> startupAutoConnect::nextRetryDelay() {
  std::lock_guard lk(mu_);
  if (!pending_) return std::nullopt;
  Duration d = startupAutoConnectRetryDelay(attempt_, backoff_.base, backoff_.max);
  ++attempt_;
  return d;
}

void startupAutoConnect::scheduleRetry(const Context& ctx, const Error& err) {
  std::optional<Duration> delay = nextRetryDelay();
  if (!delay) return;
  ScheduleRetryAfter(ctx, *delay, startupAutoConnectRetryReason(err));
}

void startupAutoConnect::ScheduleRetryAfter(const Context& ctx, Duration delay,
                                            const std::string& reason) {
  parent_.logAutoConnect("INFO", Sprintf("auto-connect retry scheduled delay=%s reason=%s",
                                         startupAutoConnectDurationText(delay), reason));
  // Armed under the lock so that of two schedules that race (a failed attempt and a network
  // change) the one installed last is the one left armed; a cancel that came first leaves none.
  TimerHandle aside;
  {
    std::lock_guard lk(mu_);
    if (!pending_) return;
    TimerHandle timer = clock_.AfterFunc(delay, [this, ctx] {
      // The attempt is a worker of its own; the timer's callback does not wait for it.
      (void)parent_.startAutoConnectWorker([this, ctx](Context) { return RunAttempt(ctx); });
    });
    // The replaced timer is stopped after the lock is released. Should it have fired already, its
    // attempt and the new one still meet in acquireAttempt, which lets one through at a time.
    aside = std::exchange(retry_timer_, timer);
    retry_armed_ = true;
  }
  if (aside) aside.Stop();
}

void startupAutoConnect::ensureNetworkMonitor(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!pending_ || monitor_) return;
  }
  // Made without the lock, so the conditions above can change meanwhile and are tested again
  // before installing.
  Result<std::unique_ptr<netmon::Monitor>> made = parent_.newAutoConnectNetworkMonitor();
  if (!made) {
    parent_.logAutoConnect("DEBUG",
                           Sprintf("auto-connect network monitor unavailable: %v", made.error()));
    return;
  }
  std::shared_ptr<netmon::Monitor> monitor = std::move(*made);
  auto [monitor_ctx, monitor_cancel] = Context::WithCancel(ctx);
  bool installed = false;
  {
    std::lock_guard lk(mu_);
    if (pending_ && !monitor_) {
      monitor_ = monitor;
      monitor_cancel_ = monitor_cancel;
      monitor_task_ended_ = false;
      installed = true;
    }
  }
  if (!installed) {
    monitor_cancel();
    (void)monitor->Close();
    return;
  }
  // The callbacks hold the monitor weakly; a strong reference in its own subscription could keep
  // the monitor alive after reset let go of it.
  std::weak_ptr<netmon::Monitor> weak = monitor;
  std::function<void()> unsubscribe =
      monitor->Changed([this, ctx, monitor_ctx, weak] { onNetworkChange(ctx, monitor_ctx, weak); });
  // The daemon context's end cancels auto-connect; the monitor's own cancel (by begin or
  // cancel) finds its monitor gone and does nothing.
  auto watch = std::make_shared<CancelRegistration>(monitor_ctx.OnCancel([this, weak] {
    {
      std::lock_guard lk(mu_);
      std::shared_ptr<netmon::Monitor> m = weak.lock();
      if (!m || monitor_ != m) return;
    }
    Cancel();
  }));
  // A reset may have taken the monitor after it was installed but before these two fields were
  // filled. It then had no subscription or watch to drop, so they are undone here instead.
  bool still = false;
  {
    std::lock_guard lk(mu_);
    if (monitor_ == monitor) {
      monitor_unsubscribe_ = unsubscribe;
      monitor_context_watch_ = watch;
      still = true;
    }
  }
  if (!still) {
    watch.reset();
    unsubscribe();
  }
}

void startupAutoConnect::onNetworkChange(const Context& ctx, const Context& monitor_ctx,
                                         const std::weak_ptr<netmon::Monitor>& weak) {
  if (monitor_ctx.Done()) return;
  std::shared_ptr<netmon::Monitor> monitor = weak.lock();
  if (!monitor) return;
  {
    std::lock_guard lk(mu_);
    // A change reported by a monitor that was since replaced or removed must not arm a retry.
    if (monitor_ != monitor || monitor_task_ended_) return;
  }
  if (auto* reporter = dynamic_cast<netmon::ErrorReporter*>(monitor.get())) {
    Error err = reporter->Err();
    // Returns without touching the timer, so a back-off already armed keeps running.
    if (errors::Is(err, netmon::ErrRecovering)) return;
    if (errors::Is(err, netmon::ErrStopped)) {
      parent_.logAutoConnect("WARN",
                             "auto-connect network monitor stopped; timer recovery remains active");
      ScheduleRetryAfter(ctx, Duration::zero(), "network monitor stopped");
      // RepairNetworkMonitor can do nothing for a monitor that is no Recoverer, so its later
      // changes are ignored; otherwise each would arm another immediate retry. A recoverable one
      // stays listened to.
      if (dynamic_cast<netmon::Recoverer*>(monitor.get()) == nullptr) {
        std::lock_guard lk(mu_);
        if (monitor_ == monitor) monitor_task_ended_ = true;
      }
      return;
    }
  }
  // Replaces an armed back-off timer: with most of a 160s delay still to go, the attempt now
  // starts at once.
  ScheduleRetryAfter(ctx, Duration::zero(), "network changed");
}

std::pair<bool, Error> startupAutoConnect::RepairNetworkMonitor(const Context& ctx) {
  std::shared_ptr<netmon::Monitor> monitor;
  {
    std::lock_guard lk(mu_);
    if (!pending_) return {false, Error()};
    monitor = monitor_;
  }
  // The cast gives null both when no monitor is installed and when the monitor cannot recover. The
  // shared pointer keeps it alive while Recover runs without the lock.
  auto* recoverer = dynamic_cast<netmon::Recoverer*>(monitor.get());
  if (recoverer == nullptr) return {false, Error()};
  auto [repaired, err] = recoverer->Recover(ctx);
  std::lock_guard lk(mu_);
  // A reset during the recovery makes its result, error included, meaningless to the caller, so it
  // is reported as nothing repaired.
  if (!pending_ || monitor_ != monitor) return {false, Error()};
  return {repaired, err};
}

}  // namespace velto::control
