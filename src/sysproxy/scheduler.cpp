#include "sysproxy/scheduler.h"

#include <exception>

#include "base/format.h"
#include "base/panic_log.h"
#include "base/unicode.h"
#include "base/worker_group.h"
#include "privileged/privileged.h"

namespace velto::sysproxy {

namespace {

constexpr Duration kDefaultDebounce = std::chrono::milliseconds(400);
constexpr Duration kDefaultPoll = std::chrono::seconds(15);
constexpr Duration kDefaultRead = std::chrono::seconds(5);
constexpr Duration kDefaultAction = std::chrono::seconds(20);
constexpr Duration kConflictWindow = std::chrono::seconds(10);
constexpr Duration kBackoff = std::chrono::seconds(60);
constexpr int64_t kConflictsBeforeBackoff = 3;
constexpr size_t kTriggerQueue = 16;

const ProxyRequest kOff{.Mode = "off"};

bool inList(std::string_view reason, std::initializer_list<std::string_view> list) {
  const std::string r = unicode::TrimSpace(reason);
  for (std::string_view w : list) {
    if (r == w) return true;
  }
  return false;
}

// The settings watcher of this session behind the scheduler's interface.
class sessionWatcher final : public systemProxySchedulerWatcher {
 public:
  explicit sessionWatcher(std::unique_ptr<privileged::SystemProxyWatcher> w) : w_(std::move(w)) {}
  velto::Status Close() override { return w_->Close(); }

 private:
  std::unique_ptr<privileged::SystemProxyWatcher> w_;
};

}  // namespace

bool systemProxySchedulerManagedBoundary(std::string_view reason) {
  return inList(reason, {"set-mode", "agent-startup", "set-proxy-lan", "caller-request",
                         "connect-runtime", "set-system-proxy", "pac-asset-refresh",
                         "start-pac-service", "agent-stale-desired", "set-proxy-listeners"});
}

bool systemProxySchedulerReleaseBoundary(std::string_view reason) {
  return inList(reason, {"set-mode", "connect-runtime", "set-system-proxy", "disconnect-runtime",
                         "heartbeat-disconnect"});
}

// Closed once the reconcile of its trigger has finished.
struct systemProxyScheduler::completion {
  bool closed = false;
};

// What the loop waits on. Timer callbacks hold it by a shared pointer, so one that fires while
// the scheduler goes away touches nothing freed.
struct systemProxyScheduler::loopState {
  Clock* clock = nullptr;
  Duration poll{};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<trigger> triggers;      // debounced, up to kTriggerQueue
  std::optional<trigger> immediate;  // a queue of one
  bool tickDue = false;
  bool debounceDue = false;
  bool ended = false;  // the loop has returned
  TimerHandle tick, debounce;
  uint64_t debounceGen = 0;  // a restarted debounce ignores its predecessor's late firing

  static void armTick(const std::shared_ptr<loopState>& self) {
    std::weak_ptr<loopState> weak = self;
    self->tick = self->clock->AfterFunc(self->poll, [weak] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lk(s->mu);
        if (s->ended) return;
        s->tickDue = true;
        armTick(s);
      }
      s->cv.notify_all();
    });
  }
};

systemProxyScheduler::systemProxyScheduler(systemProxySchedulerConfig cfg)
    : cfg_(std::move(cfg)), loop_(std::make_shared<loopState>()) {
  Clock* clock = cfg_.clock;
  if (!cfg_.log) cfg_.log = [](std::string_view, std::string_view) {};
  if (!cfg_.settings) cfg_.settings = std::make_shared<systemProxySettings>(cfg_.store);
  if (cfg_.debounce <= Duration::zero()) cfg_.debounce = kDefaultDebounce;
  if (cfg_.pollInterval <= Duration::zero()) cfg_.pollInterval = kDefaultPoll;
  if (cfg_.readTimeout <= Duration::zero()) cfg_.readTimeout = kDefaultRead;
  if (cfg_.actionTimeout <= Duration::zero()) cfg_.actionTimeout = kDefaultAction;
  loop_->clock = clock;
  loop_->poll = cfg_.pollInterval;
}

systemProxyScheduler::~systemProxyScheduler() { Close(); }

proxyMatchFunc systemProxyScheduler::matcher() const {
  return [settings = cfg_.settings](const privileged::ObservedProxyState& s,
                                    const ProxyRequest& r) { return settings->matches(s, r); };
}

Result<systemProxySchedulerDesiredState> systemProxySnapshotDesire::desired() {
  return systemProxySchedulerDesired(snapshot());
}

bool systemProxySnapshotDesire::shouldPoll() { return systemProxySchedulerShouldPoll(snapshot()); }

namespace {
const Error& noStore() {
  static const Error e = Error::New("system proxy scheduler requires a settings store");
  return e;
}
}  // namespace

Result<privileged::ObservedProxyState> systemProxySettings::read(const Context& c) {
  if (store_ == nullptr) return std::unexpected(noStore());
  return privileged::ReadSystemProxyState(c, *store_);
}

bool systemProxySettings::matches(const privileged::ObservedProxyState& s, const ProxyRequest& r) {
  return privileged::MatchesProxyRequest(s, r);
}

velto::Status systemProxySettings::set(const Context& c, const ProxyRequest& r) {
  if (store_ == nullptr) return std::unexpected(noStore());
  return privileged::Client(*store_).SetSystemProxy(c, r);
}

velto::Status systemProxySettings::clear(const Context& c) {
  if (store_ == nullptr) return std::unexpected(noStore());
  return privileged::Client(*store_).ClearSystemProxy(c);
}

Result<std::unique_ptr<systemProxySchedulerWatcher>> systemProxySettings::startWatcher(
    const Context& c, std::function<void()> onChange) {
  if (store_ == nullptr) return std::unexpected(noStore());
  auto w = privileged::StartSystemProxyWatcher(c, *store_, std::move(onChange));
  if (!w) return std::unexpected(w.error());
  return std::make_unique<sessionWatcher>(std::move(*w));
}

void systemProxyScheduler::logf(std::string_view level, std::string message) const {
  cfg_.log(level, message);
}

// ---- lifecycle ----

velto::Status systemProxyScheduler::Start(const Context& ctx) {
  if (cfg_.desire == nullptr) {
    return std::unexpected(Error::New("system proxy scheduler requires desired function"));
  }
  if (!cfg_.desire->lifecycleOn()) return {};
  std::lock_guard lk(lifecycleMu_);
  if (closed_ || loopStarted_) return {};
  group_ = std::make_unique<WorkerGroup>(ctx);
  started_ = true;
  Result<std::unique_ptr<systemProxySchedulerWatcher>> w =
      cfg_.settings->startWatcher(group_->context(), [this] {
        if (started_) TriggerWatcherEvent("watcher");
      });
  if (!w) {
    logf("WARN",
         Sprintf("system proxy watcher start failed: %v; fallback poll remains active", w.error()));
  } else {
    std::lock_guard wl(watcherMu_);
    watcher_ = std::move(*w);
  }
  loopStarted_ = group_->Go("system-proxy-scheduler", [this](const Context& c) { run(c); });
  return {};
}

velto::Status systemProxyScheduler::Close() {
  std::lock_guard lk(lifecycleMu_);
  if (closed_) return {};
  closed_ = true;
  started_ = false;
  if (group_) group_->Cancel();
  std::unique_ptr<systemProxySchedulerWatcher> w;
  {
    std::lock_guard wl(watcherMu_);
    w = std::move(watcher_);
  }
  if (w) w->Close();
  if (group_) group_->Wait();
  return {};
}

// ---- triggers ----

void systemProxyScheduler::TriggerWatcherEvent(std::string reason) {
  if (!started_) return;
  {
    std::lock_guard lk(loop_->mu);
    if (loop_->ended || loop_->triggers.size() >= kTriggerQueue) return;
    loop_->triggers.push_back({std::move(reason), nullptr});
  }
  loop_->cv.notify_all();
}

void systemProxyScheduler::TriggerImmediate(std::string reason) {
  if (!started_) return;
  {
    std::lock_guard lk(loop_->mu);
    if (loop_->ended) return;
    // Somebody waits for the queued trigger: it stays and the new reason is dropped.
    if (loop_->immediate && loop_->immediate->done) return;
    loop_->immediate = trigger{std::move(reason), nullptr};
  }
  loop_->cv.notify_all();
}

velto::Status systemProxyScheduler::TriggerImmediateAndWait(const Context& ctx,
                                                            std::string reason) {
  if (!started_) return {};
  auto done = std::make_shared<completion>();
  std::shared_ptr<loopState> loop = loop_;
  CancelRegistration wake = ctx.OnCancel([loop] {
    { std::lock_guard lk(loop->mu); }
    loop->cv.notify_all();
  });
  std::unique_lock lk(loop->mu);
  loop->cv.wait(lk, [&] { return !loop->immediate || loop->ended || ctx.Done(); });
  if (loop->ended) return {};
  if (ctx.Done()) return std::unexpected(ctx.Err());
  loop->immediate = trigger{std::move(reason), done};
  lk.unlock();
  loop->cv.notify_all();
  lk.lock();
  loop->cv.wait(lk, [&] { return done->closed || loop->ended || ctx.Done(); });
  if (done->closed || loop->ended) return {};
  return std::unexpected(ctx.Err());
}

// ---- the loop ----

void systemProxyScheduler::run(const Context& ctx) {
  std::shared_ptr<loopState> loop = loop_;
  CancelRegistration wake = ctx.OnCancel([loop] {
    { std::lock_guard lk(loop->mu); }
    loop->cv.notify_all();
  });
  {
    std::lock_guard lk(loop->mu);
    loopState::armTick(loop);
  }
  for (;;) {
    // Every waiting immediate trigger first, one after the other.
    for (;;) {
      std::optional<trigger> t;
      {
        std::lock_guard lk(loop->mu);
        t = std::move(loop->immediate);
        loop->immediate.reset();
      }
      if (!t) break;
      loop->cv.notify_all();  // a waiting TriggerImmediateAndWait may queue now
      reconcileGuarded(t->reason.empty() ? "immediate" : t->reason);
      if (t->done) {
        {
          std::lock_guard lk(loop->mu);
          t->done->closed = true;
        }
        loop->cv.notify_all();
      }
    }
    enum { kStop, kImmediate, kTrigger, kDebounce, kTick } what;
    {
      std::unique_lock lk(loop->mu);
      loop->cv.wait(lk, [&] {
        return ctx.Done() || loop->immediate || !loop->triggers.empty() || loop->debounceDue ||
               loop->tickDue;
      });
      if (ctx.Done()) {
        what = kStop;
      } else if (loop->immediate) {
        what = kImmediate;
      } else if (!loop->triggers.empty()) {
        // Each trigger starts the debounce again; its reason is not kept.
        loop->triggers.pop_front();
        loop->debounce.Stop();
        loop->debounceDue = false;
        const uint64_t gen = ++loop->debounceGen;
        std::weak_ptr<loopState> weak = loop;
        loop->debounce = loop->clock->AfterFunc(cfg_.debounce, [weak, gen] {
          auto s = weak.lock();
          if (!s) return;
          {
            std::lock_guard l(s->mu);
            if (s->ended || s->debounceGen != gen) return;
            s->debounceDue = true;
            s->debounce = TimerHandle();
          }
          s->cv.notify_all();
        });
        what = kTrigger;
      } else if (loop->debounceDue) {
        loop->debounceDue = false;
        what = kDebounce;
      } else {
        loop->tickDue = false;
        what = kTick;
      }
    }
    if (what == kStop) break;
    if (what == kDebounce) reconcileGuarded("debounced-watcher");
    if (what == kTick && cfg_.desire->shouldPoll()) reconcileGuarded("fallback-poll");
  }
  {
    std::lock_guard lk(loop->mu);
    loop->ended = true;
    loop->tick.Stop();
    loop->debounce.Stop();
  }
  loop->cv.notify_all();
}

void systemProxyScheduler::reconcileGuarded(const std::string& reason) {
  // A fault in one reconcile must not end the loop: later triggers still need serving.
  try {
    reconcile(reason);
  } catch (...) {
    logf("WARN",
         panicLogf("system proxy reconcile panic trigger=%s: %s", reason, currentExceptionText()));
  }
  std::lock_guard lk(stateMu_);
  ++reconciles_;
  lastReason_ = reason;
}

// ---- one reconcile ----

void systemProxyScheduler::reconcile(const std::string& reason) {
  Clock& clock = *cfg_.clock;
  const Time now = cfg_.clock->Now();
  Result<systemProxySchedulerDesiredState> desired_r = cfg_.desire->desired();
  const systemProxySchedulerDesiredState desired =
      desired_r ? *desired_r : systemProxySchedulerDesiredState{};

  privileged::ObservedProxyState actual;
  bool readOK = false;
  {
    auto [rc, cancel] = Context::WithTimeout(Context::Background(), cfg_.readTimeout, clock);
    Result<privileged::ObservedProxyState> r = cfg_.settings->read(rc);
    cancel();
    if (r) {
      actual = *r;
      readOK = true;
    } else {
      logf("WARN", Sprintf("system proxy read failed: %v", r.error()));
    }
  }
  const bool matched = systemProxySchedulerMatchActual(matcher(), actual, desired);
  VeltoProxyOwnershipHints hints;
  bool ownedHint = false;
  if (cfg_.recoverOwned && desired_r && !desired.managed) {
    hints = cfg_.desire->ownershipHints();
    if (readOK) ownedHint = privileged::MatchesVeltoOwnershipHint(hints, actual);
  }
  const bool clearOnError = !desired_r && !cfg_.disableClearOnDesiredError;

  const decision d =
      decide(reason, now, readOK, matched, desired, actual, clearOnError, ownedHint, hints);
  if (d.enteredBackoff) {
    logf("WARN", Sprintf("system proxy auto-repair entered backoff until=%s",
                         Status().backoffUntil.Truncate(std::chrono::seconds(1)).FormatRFC3339()));
  }
  if (!d.act) return;

  if (d.request.Mode == "off") {
    clearForReconcile(reason, d, desired_r);
  } else {
    repairForReconcile(reason, d, now);
  }
}

void systemProxyScheduler::clearForReconcile(
    const std::string& reason, const decision& d,
    const Result<systemProxySchedulerDesiredState>& desired_r) {
  Clock& clock = *cfg_.clock;
  const systemProxySchedulerDesiredState desired =
      desired_r ? *desired_r : systemProxySchedulerDesiredState{};

  if (d.guardRequest || d.guardHints) {
    auto [rc, cancel] = Context::WithTimeout(Context::Background(), cfg_.readTimeout, clock);
    Result<privileged::ObservedProxyState> now_set = cfg_.settings->read(rc);
    cancel();
    if (now_set && !releaseGuardAllows(d, *now_set)) {
      finishSkippedRelease(desired);
      logf("INFO", Sprintf("system proxy release skipped trigger=%s actual=%s", reason,
                           privileged::formatObservedProxyState(*now_set)));
      return;
    }
  }
  auto [ac, cancel] = Context::WithTimeout(Context::Background(), cfg_.actionTimeout, clock);
  velto::Status st = cfg_.settings->clear(ac);
  cancel();
  if (!st) {
    logf("WARN", Sprintf("system proxy clear failed: %v", st.error()));
    return;
  }
  {
    std::lock_guard lk(stateMu_);
    if (d.storeDesiredAfterClear) mem_.lastDesired = desired;
    mem_.lastRepairAt = Time();
    mem_.recentConflictCount = 0;
    mem_.backoffUntil = Time();
    mem_.ownsSystemProxy = false;
    mem_.pendingRelease = false;
  }
  if (!desired_r) {
    logf("WARN", Sprintf("system proxy request build failed: %v; cleared stale system proxy "
                         "trigger=%s",
                         desired_r.error(), reason));
  } else {
    logf("INFO", Sprintf("system proxy cleared trigger=%s", reason));
  }
}

void systemProxyScheduler::repairForReconcile(const std::string& reason, const decision& d,
                                              Time now) {
  Clock& clock = *cfg_.clock;
  {
    auto [ac, cancel] = Context::WithTimeout(Context::Background(), cfg_.actionTimeout, clock);
    velto::Status st = cfg_.settings->set(ac, d.request);
    cancel();
    if (!st) {
      logf("WARN", Sprintf("system proxy set failed: %v", st.error()));
      return;
    }
  }
  auto [rc, cancel] = Context::WithTimeout(Context::Background(), cfg_.readTimeout, clock);
  Result<privileged::ObservedProxyState> after = cfg_.settings->read(rc);
  cancel();
  if (!after) {
    logf("WARN", Sprintf("system proxy repair verification failed trigger=%s read_error=%v", reason,
                         after.error()));
    return;
  }
  if (!cfg_.settings->matches(*after, d.request)) {
    logf("WARN", Sprintf("system proxy repair verification failed trigger=%s desired=%s actual=%s",
                         reason, privileged::formatProxyRequest(d.request),
                         privileged::formatObservedProxyState(*after)));
    return;
  }
  {
    std::lock_guard lk(stateMu_);
    mem_.lastRepairAt = now;
    mem_.ownsSystemProxy = true;
  }
  if (d.request.Mode == "global") {
    logf("INFO", Sprintf("system proxy repaired trigger=%s mode=global endpoint=%s:%s", reason,
                         d.request.Host, d.request.Port));
  } else {
    logf("INFO",
         Sprintf("system proxy repaired trigger=%s mode=pac url=%s", reason, d.request.PacURL));
  }
}

// ---- the decision ----

systemProxyScheduler::decision systemProxyScheduler::decide(
    const std::string& reason, Time now, bool readOK, bool matched,
    const systemProxySchedulerDesiredState& desired, const privileged::ObservedProxyState& actual,
    bool clearOnError, bool ownedHint, const VeltoProxyOwnershipHints& hints) {
  std::lock_guard lk(stateMu_);
  systemProxySchedulerMemory& m = mem_;
  const systemProxySchedulerDesiredState last = m.lastDesired;
  auto zeroRepairs = [&] {
    m.lastRepairAt = Time();
    m.recentConflictCount = 0;
    m.backoffUntil = Time();
  };
  if (clearOnError) return {.act = true, .request = kOff, .storeDesiredAfterClear = true};
  if (!systemProxySchedulerDesiredEqual(desired, last)) zeroRepairs();
  if (desired.managed && readOK && !matched) m.ownsSystemProxy = false;

  if (desired.managed) {
    m.lastDesired = desired;
    m.pendingRelease = false;
    if (matched) {
      m.recentConflictCount = 0;
      return {};
    }
    if (desired.lock) {
      if (!m.backoffUntil.IsZero() && now.Before(m.backoffUntil)) return {};
      if (!m.lastRepairAt.IsZero() && now.Sub(m.lastRepairAt) <= kConflictWindow) {
        if (++m.recentConflictCount >= kConflictsBeforeBackoff) {
          m.backoffUntil = now.Add(kBackoff);
          return {.enteredBackoff = true};
        }
      } else {
        m.recentConflictCount = 0;
      }
      return {.act = true, .request = desired.request};
    }
    // "on": never fight a setting the user made, except at a managed boundary.
    const bool actualOff = readOK && systemProxySchedulerMatchActual(
                                         matcher(), actual, systemProxySchedulerDesiredState{});
    if (systemProxySchedulerManagedBoundary(reason) || actualOff) {
      return {.act = true, .request = desired.request};
    }
    zeroRepairs();
    return {};
  }

  zeroRepairs();
  // The setting is still what the program last wrote (a failed read cannot tell otherwise).
  const bool stillOurs = !readOK || (last.managed && cfg_.settings->matches(actual, last.request));
  auto release = [&](bool withHints) {
    decision d{.act = true, .request = kOff, .storeDesiredAfterClear = true};
    if (last.managed) d.guardRequest = last.request;
    if (withHints) d.guardHints = hints;
    return d;
  };

  if (systemProxySchedulerReleaseBoundary(reason)) {
    // A boundary releases the program's own setting only: what it last wrote, or what the hints
    // recognise (after a restart, when nothing is remembered). A proxy of the user's own stays.
    m.ownsSystemProxy = false;
    if (readOK && matched) {
      m.lastDesired = desired;
      m.pendingRelease = false;
      return {};
    }
    const bool guarded = last.managed || ownedHint || (!readOK && cfg_.recoverOwned);
    if ((readOK && !(stillOurs || ownedHint)) || !guarded) {
      m.lastDesired = desired;
      m.pendingRelease = false;
      return {};
    }
    // Kept pending with the old desire until the clear succeeds, so a failed clear is retried
    // under the same guard.
    m.pendingRelease = true;
    return release(ownedHint || (!readOK && cfg_.recoverOwned));
  }

  if (m.ownsSystemProxy) {
    if (stillOurs) m.pendingRelease = true;
    m.ownsSystemProxy = false;
  }
  if (m.pendingRelease && readOK && !stillOurs && !ownedHint) m.pendingRelease = false;
  if (m.pendingRelease) return release(ownedHint);
  m.lastDesired = desired;
  return {};
}

bool systemProxyScheduler::releaseGuardAllows(const decision& d,
                                              const privileged::ObservedProxyState& actual) const {
  if (d.guardRequest && cfg_.settings->matches(actual, *d.guardRequest)) return true;
  return d.guardHints && privileged::MatchesVeltoOwnershipHint(*d.guardHints, actual);
}

void systemProxyScheduler::finishSkippedRelease(const systemProxySchedulerDesiredState& desired) {
  std::lock_guard lk(stateMu_);
  mem_.lastDesired = desired;
  mem_.lastRepairAt = Time();
  mem_.recentConflictCount = 0;
  mem_.backoffUntil = Time();
  mem_.ownsSystemProxy = false;
  mem_.pendingRelease = false;
}

// ---- memory ----

systemProxySchedulerStatus systemProxyScheduler::Status() const {
  std::lock_guard lk(stateMu_);
  return {mem_.lastRepairAt, mem_.recentConflictCount, mem_.backoffUntil};
}

uint64_t systemProxyScheduler::Reconciles() const {
  std::lock_guard lk(stateMu_);
  return reconciles_;
}

std::string systemProxyScheduler::LastReason() const {
  std::lock_guard lk(stateMu_);
  return lastReason_;
}

std::optional<std::string> systemProxyScheduler::QueuedImmediate() const {
  std::lock_guard lk(loop_->mu);
  if (!loop_->immediate) return std::nullopt;
  return loop_->immediate->reason;
}

systemProxySchedulerMemory systemProxyScheduler::Memory() const {
  std::lock_guard lk(stateMu_);
  return mem_;
}

void systemProxyScheduler::recordManualRepairState(
    Time at, const systemProxySchedulerDesiredState& desired) {
  std::lock_guard lk(stateMu_);
  mem_.lastDesired = desired;
  mem_.lastRepairAt = at;
  mem_.recentConflictCount = 0;
  mem_.backoffUntil = Time();
  if (desired.managed) {
    mem_.ownsSystemProxy = true;
    mem_.pendingRelease = false;
  }
}

void systemProxyScheduler::recordManualReleaseState() {
  std::lock_guard lk(stateMu_);
  mem_ = systemProxySchedulerMemory{};
}

}  // namespace velto::sysproxy
