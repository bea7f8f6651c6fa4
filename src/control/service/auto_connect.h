// The start-up auto-connect: attempts of the recorded target, a doubling back-off after failures
// that may pass, an immediate retry when the network changes, and an end the moment the user
// decides the connection or a runtime comes up by any road.
//
// Owns: whether auto-connect is wanted, the one attempt that may run and its cancel, the back-off
// count and its retry timer, and the network-change monitor watched between attempts (its
// context, change subscription and the watch on the daemon context that ends auto-connect).
// Lock: `mu_`, a leaf held only to read or change those fields: no service lock is taken under
// it (only the clock's own, arming the retry timer). Timers are stopped, contexts cancelled, the
// monitor made and closed, the connect run and lines logged with no lock held. The running flag
// keeps attempts to one at a time: an attempt that finds another running, or auto-connect no
// longer wanted, does nothing at all.
// Callbacks (Parent), never with `mu_` held: the snapshot of the recorded target, the update
// gate, whether a runtime is live, the connect itself, the error record and the log, a worker
// for a retry whose timer fired, and the network monitor's construction.
//
// Threads: every method is safe from any thread. Start and RunAttempt are coroutines on the pool
// that await one attempt: its connect is awaited, the steps around it (the store, the monitor's
// making and closing) run on the pool's blocking side (Parent::autoConnectPool).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "engine/interfaces/netmon.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"

namespace velto::control {

// The start-up auto-connect's view of the stored state, present only while auto-connect is "on".
struct startupAutoConnectSnapshotValue {
  state::LastConnectTarget target;
  std::string source;
  std::string display;
  std::string accessToken;  // trimmed
};

// The delay after n earlier delays with base b and maximum m.
Duration startupAutoConnectRetryDelay(int n, Duration b, Duration m);
// Whether a failed start-up auto-connect attempt is tried again (false once ctx has ended).
bool startupAutoConnectShouldRetry(const Context& ctx, const Error& err);
// The error's trimmed text cut to 160 bytes and "...", or "unknown".
std::string startupAutoConnectRetryReason(const Error& err);
// A duration as a short text: 0s, 5s, 1m20s, 5m0s, 1h0m0s.
std::string startupAutoConnectDurationText(Duration d);

// The back-off after failed attempts: base doubling up to max.
struct startupAutoConnectBackoff {
  Duration base = std::chrono::seconds(5);
  Duration max = std::chrono::seconds(300);
};

class startupAutoConnect {
 public:
  // What auto-connect needs of the service.
  class Parent {
   public:
    virtual ~Parent() = default;
    // The recorded target after a best-effort reload of the store; none while auto-connect is
    // off.
    virtual std::optional<startupAutoConnectSnapshotValue> startupAutoConnectSnapshot() = 0;
    // The required-update refusal of the snapshot's target ("node" and "smart" only).
    virtual Error startupAutoConnectUpdateGate(const startupAutoConnectSnapshotValue& snap) = 0;
    virtual bool hasActiveRuntime() = 0;
    // One start-up recovery connect of the recorded target.
    virtual boost::asio::awaitable<std::pair<state::DaemonStatus, Error>> autoConnectOnce(
        Context ctx) = 0;
    // Stores the message, its URLs redacted, as the state's last error; returns what was stored.
    virtual std::string recordAutoConnectError(std::string_view message) = 0;
    virtual void logAutoConnect(std::string_view level, std::string_view message) = 0;
    // Runs the coroutine body as a counted worker on the pool; false (body not called) once
    // admission stopped.
    virtual bool startAutoConnectWorker(
        std::function<boost::asio::awaitable<void>(Context)> body) = 0;
    // The pool whose blocking side runs the steps around an attempt's connect.
    virtual IoPool& autoConnectPool() = 0;
    // The monitor a failed attempt waits on before it retries.
    virtual Result<std::unique_ptr<netmon::Monitor>> newAutoConnectNetworkMonitor() = 0;
  };

  startupAutoConnect(Clock& clock, Parent& parent, startupAutoConnectBackoff backoff = {})
      : clock_(clock), parent_(parent), backoff_(backoff) {}
  startupAutoConnect(const startupAutoConnect&) = delete;
  startupAutoConnect& operator=(const startupAutoConnect&) = delete;

  // At start-up: nothing while off, without a token the target needs, or refused by the update
  // gate (both logged); else begins auto-connect and runs its first attempt.
  boost::asio::awaitable<void> Start(Context ctx);
  // Wanted from now on, with a fresh back-off and nothing armed.
  void Begin() { reset(true); }
  // Ends auto-connect and stops, cancels and closes what it had.
  void Cancel() { reset(false); }
  // One attempt, unless another runs or auto-connect is no longer wanted; a failure that may pass
  // arms the next one after the back-off and watches the network meanwhile.
  boost::asio::awaitable<void> RunAttempt(Context ctx);
  // "connecting", "retrying", "queued" or empty.
  std::string StatusWord();
  // Arms the retry timer for one attempt after `delay` (logged with the reason); nothing once
  // auto-connect is no longer wanted.
  void ScheduleRetryAfter(const Context& ctx, Duration delay, const std::string& reason);
  // The monitor's repair, reported only while that monitor is still the installed one.
  std::pair<bool, Error> RepairNetworkMonitor(const Context& ctx);

 private:
  friend struct startupAutoConnectTestAccess;  // sets the fields a status word is made of

  // An attempt past its checks, about to connect.
  struct attempt {
    Context ctx;
    CancelFunc cancel;
    startupAutoConnectSnapshotValue snap;
  };
  // Start's checks; true once auto-connect began.
  bool beginStart();
  // The attempt's checks before its connect; none when the attempt ends there.
  std::optional<attempt> beginAttempt(const Context& ctx);
  // What the connect's outcome leads to: the line, the error record, the retry.
  void endAttempt(const Context& ctx, const attempt& a, const state::DaemonStatus& status,
                  const Error& err);
  bool acquireAttempt(const CancelFunc& cancel);
  void finishAttempt(const CancelFunc& cancel);
  std::optional<Duration> nextRetryDelay();
  void scheduleRetry(const Context& ctx, const Error& err);
  void ensureNetworkMonitor(const Context& ctx);
  void onNetworkChange(const Context& ctx, const Context& monitor_ctx,
                       const std::weak_ptr<netmon::Monitor>& monitor);
  void reset(bool pending);

  Clock& clock_;
  Parent& parent_;
  const startupAutoConnectBackoff backoff_;

  std::mutex mu_;
  bool pending_ = false;  // wanted; false: idle or cancelled
  bool running_ = false;  // an attempt runs (at most one)
  int attempt_ = 0;       // back-off delays handed out since the last begin or cancel
  TimerHandle retry_timer_;
  bool retry_armed_ = false;  // retry_timer_ is in the field (stays after it fired until replaced)
  std::optional<CancelFunc> attempt_cancel_;
  std::shared_ptr<netmon::Monitor> monitor_;
  std::optional<CancelFunc> monitor_cancel_;
  std::function<void()> monitor_unsubscribe_;
  std::shared_ptr<CancelRegistration> monitor_context_watch_;
  bool monitor_task_ended_ = false;  // the installed monitor's changes are no longer acted on
};

}  // namespace velto::control
