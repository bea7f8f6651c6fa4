// The agent's life, its cached view of the daemon's desire and its reports.
#include "sysproxy/agent.h"

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"
#include "base/worker_group.h"
#include "control/client/client.h"
#include "control/client/sync_call.h"
#include "platform/sysproxy/sysproxy.h"
#include "privileged/privileged.h"

namespace velto::sysproxy {

namespace {

constexpr Duration kFirstRetry = std::chrono::seconds(1);
constexpr Duration kMaxRetry = std::chrono::seconds(60);
constexpr Duration kCacheFor = std::chrono::seconds(60);
constexpr Duration kReportEvery = std::chrono::seconds(30);
constexpr Duration kAgentPoll = std::chrono::seconds(5);

}  // namespace

// ---- the desired source ----

Result<systemProxySchedulerDesiredState> windowsUserAgentDesiredSource::Desired(
    const Context& ctx) {
  std::lock_guard lk(mu_);
  const MonoTime now = clock_.Monotonic();
  if (nextTry_ && now < *nextTry_) {
    if (lastErr_) return Fail(lastErr_);
    return desired_;
  }
  Result<control::api::SystemProxyDesiredResponse> got = fetch_(ctx);
  if (!got) {
    lastErr_ = got.error();
    nextTry_ = clock_.Monotonic() + nextDelay_;
    nextDelay_ = std::min(nextDelay_ * 2, kMaxRetry);
    desired_ = {};
    return Fail(lastErr_);
  }
  lastErr_ = {};
  nextDelay_ = kFirstRetry;
  nextTry_ = clock_.Monotonic() + kCacheFor;
  hints_ = got->OwnershipHints;
  desired_ = {.managed = got->Managed, .lock = got->Lock || got->LockOn, .request = got->Request};
  return desired_;
}

bool windowsUserAgentDesiredSource::ShouldPoll() {
  std::lock_guard lk(mu_);
  return desired_.managed || !nextTry_ || clock_.Monotonic() >= *nextTry_;
}

void windowsUserAgentDesiredSource::ForceRefresh() {
  std::lock_guard lk(mu_);
  nextTry_.reset();
}

VeltoProxyOwnershipHints windowsUserAgentDesiredSource::Hints() {
  std::lock_guard lk(mu_);
  return hints_;
}

std::pair<std::string, std::string> windowsUserAgentDesiredSource::Status() {
  std::lock_guard lk(mu_);
  if (lastErr_) return {"error", "unknown"};
  if (desired_.managed) return {"running", privileged::formatProxyRequest(desired_.request)};
  return {"idle", "off"};
}

Duration windowsUserAgentDesiredSource::NextDelay() {
  std::lock_guard lk(mu_);
  return nextDelay_;
}

// ---- the reporter ----

state::SystemProxyAgentStatus windowsSystemProxyUserAgentReporter::Status(const Context& ctx) {
  state::SystemProxyAgentStatus out;
  out.SID = cfg_.identity.SID;
  out.Username = cfg_.identity.Username;
  if (cfg_.schedulerStatus) {
    const systemProxySchedulerStatus s = cfg_.schedulerStatus();
    out.LastRepairAt = s.lastRepairAt;
    out.RecentConflictCount = s.recentConflictCount;
    out.BackoffUntil = s.backoffUntil;
  }
  std::tie(out.State, out.Desired) =
      cfg_.source != nullptr ? cfg_.source->Status() : std::pair<std::string, std::string>{};
  const Time now = cfg_.clock->Now();
  out.LastHeartbeatAt = now;
  if (!out.BackoffUntil.IsZero() && now < out.BackoffUntil) out.State = "backoff";
  Result<privileged::ObservedProxyState> actual =
      cfg_.store != nullptr ? privileged::ReadSystemProxyState(ctx, *cfg_.store)
                            : Result<privileged::ObservedProxyState>(
                                  std::unexpected(Error::New("no settings store")));
  if (!actual) {
    out.Actual = "unknown";
    if (out.State == "running" || out.State == "idle") out.State = "error";
  } else {
    out.Actual = privileged::formatWindowsObservedProxyState(*actual);
  }
  out.LogPath = cfg_.logPath;
  out.LogError = cfg_.logError;
  return out;
}

velto::Status windowsSystemProxyUserAgentReporter::Report(const Context& ctx) {
  if (!cfg_.post) return {};
  state::SystemProxyAgentStatus report = Status(ctx);
  velto::Status st = cfg_.post(ctx, report);
  if (!st && cfg_.log) {
    cfg_.log("WARN", Sprintf("system proxy user-agent status report failed: %v", st.error()));
  }
  return st;
}

void windowsSystemProxyUserAgentReporter::Run(const Context& ctx) {
  while (SleepOn(ctx, *cfg_.clock, kReportEvery)) (void)Report(ctx);
}

// ---- the agent ----

Result<windowsUserAgentIdentity> systemProxyUserAgentPeer::identify() {
  return validateWindowsUserAgentToken();
}

Result<std::string> systemProxyUserAgentPeer::chooseSettings(
    platform::sysproxy::UserProxyStore& settings) {
  return platform::sysproxy::UseSessionBackend(settings);
}

void systemProxyUserAgentPeer::releaseSettings(platform::sysproxy::UserProxyStore& settings) {
  (void)settings.UseBackend(nullptr);
}

controlAPIUserAgentPeer::controlAPIUserAgentPeer(const config::Paths& paths, Clock& clock)
    : client_(std::make_unique<control::client::Client>(control::client::NewClient(paths, clock))) {
}

controlAPIUserAgentPeer::~controlAPIUserAgentPeer() = default;

Result<control::api::SystemProxyDesiredResponse> controlAPIUserAgentPeer::fetchDesired(
    const Context& c) {
  return control::client::runControlCall(client_->modes().SystemProxyDesired(c));
}

velto::Status controlAPIUserAgentPeer::postReport(const Context& c,
                                                  const state::SystemProxyAgentStatus& r) {
  return control::client::runControlCall(client_->modes().ReportSystemProxyAgentStatus(c, r));
}

namespace {

// The agent's desire: the daemon's word through the source, fetched with the agent's context.
class agentDesire final : public systemProxySchedulerDesire {
 public:
  agentDesire(windowsUserAgentDesiredSource& source, Context ctx)
      : source_(source), ctx_(std::move(ctx)) {}
  Result<systemProxySchedulerDesiredState> desired() override { return source_.Desired(ctx_); }
  bool shouldPoll() override { return source_.ShouldPoll(); }
  VeltoProxyOwnershipHints ownershipHints() override { return source_.Hints(); }

 private:
  windowsUserAgentDesiredSource& source_;
  const Context ctx_;
};

// The user's settings as the agent keeps them: matched as Windows compares them, and every write
// under the writer lock, so that a repair in another process never writes between the agent's
// read and its write.
class agentSettings final : public systemProxySettings {
 public:
  agentSettings(platform::sysproxy::UserProxyStore& settings,
                const windowsSystemProxyFileLock& writer, Clock& clock)
      : systemProxySettings(&settings), writer_(writer), clock_(clock), client_(settings) {}
  bool matches(const privileged::ObservedProxyState& s, const ProxyRequest& r) override {
    return privileged::MatchesWindowsProxyRequest(s, r);
  }
  velto::Status set(const Context& c, const ProxyRequest& r) override {
    return writer_.WithLock(c, clock_,
                            [&](const Context& cc) { return client_.SetSystemProxy(cc, r); });
  }
  velto::Status clear(const Context& c) override {
    return writer_.WithLock(c, clock_,
                            [&](const Context& cc) { return client_.ClearSystemProxy(cc); });
  }

 private:
  const windowsSystemProxyFileLock& writer_;
  Clock& clock_;
  const privileged::Client client_;
};

// The agent's scheduler: the desired state from the daemon, the user's settings read and written,
// every write under the writer lock.
systemProxySchedulerConfig agentSchedulerConfig(Clock& clock,
                                                platform::sysproxy::UserProxyStore& settings,
                                                const windowsSystemProxyFileLock& writer,
                                                agentDesire& desire, const LogFunc& log) {
  systemProxySchedulerConfig cfg;
  cfg.clock = &clock;
  cfg.log = log;
  cfg.desire = &desire;
  cfg.settings = std::make_shared<agentSettings>(settings, writer, clock);
  cfg.store = &settings;
  cfg.recoverOwned = true;
  cfg.disableClearOnDesiredError = true;
  cfg.pollInterval = kAgentPoll;
  return cfg;
}

// Reports and nudged reconciles until the parent context ends; then the scheduler, then the pipe.
void serveAgentUntilDone(const Context& parent, const Context& ctx, const CancelFunc& cancel,
                         systemProxyScheduler& scheduler, windowsUserAgentDesiredSource& source,
                         windowsSystemProxyUserAgentReporter& reporter,
                         windowsSystemProxyUserAgentPipe& pipe, const LogFunc& log) {
  WorkerGroup tasks(ctx);
  tasks.Go("user-agent reporter", [&reporter](const Context& c) { reporter.Run(c); });
  windowsSystemProxyUserAgentPipe* p = &pipe;
  tasks.Go("user-agent nudges", [&, p](const Context&) {
    while (std::optional<std::string> reason = p->Next()) {
      if (ctx.Done()) break;
      source.ForceRefresh();
      if (Status st = scheduler.TriggerImmediateAndWait(ctx, *reason); !st && !ctx.Done()) {
        log("WARN", Sprintf("system proxy user-agent reconcile failed trigger=%s: %v", *reason,
                            st.error()));
      }
      (void)reporter.Report(ctx);
    }
  });
  parent.Wait();
  // The order of the end: the scheduler, then the pipe, then (on return) the instance lock.
  cancel();
  (void)scheduler.Close();
  pipe.Close();
  tasks.Wait();
}

}  // namespace

Status RunSystemProxyUserAgent(const Context& ctx_in, SystemProxyUserAgentOptions opts) {
  const Context parent = ctx_in;
  LogFunc log = opts.Log ? opts.Log : LogFunc([](std::string_view, std::string_view) {});
  if (opts.clock == nullptr) return Fail(Error::New("system proxy user-agent requires a clock"));
  if (opts.store == nullptr) {
    return Fail(Error::New("system proxy user-agent requires a settings store"));
  }
  Clock& clock = *opts.clock;
  platform::sysproxy::UserProxyStore& settings = *opts.store;

  std::shared_ptr<systemProxyUserAgentPeer> peer =
      opts.peer ? opts.peer : std::make_shared<controlAPIUserAgentPeer>(opts.Paths, clock);
  Result<windowsUserAgentIdentity> id = peer->identify();
  if (!id) return Fail(id.error());

  // The settings the user's programs read: the desktop's, else the user's settings file.
  Result<std::string> store = peer->chooseSettings(settings);
  if (!store) return Fail(store.error());
  struct storeOnExit {
    systemProxyUserAgentPeer& peer;
    platform::sysproxy::UserProxyStore& settings;
    ~storeOnExit() { peer.releaseSettings(settings); }
  } storeGuard{*peer, settings};
  log("INFO", Sprintf("system proxy user-agent settings store=%s", *store));

  Result<windowsSystemProxyUserAgentLocks> locks =
      newWindowsSystemProxyUserAgentLocks(opts.stateDir);
  if (!locks) return Fail(locks.error());

  const std::string pipePath =
      (std::filesystem::path(id->RuntimeDir) / userAgentPipeName(id->SID)).native();
  Result<platform::FileLock> instance = locks->instance.TryLock();
  if (!instance) {
    if (!isLockHeldElsewhere(instance.error())) {
      return Fail(
          errors::Errorf("acquire system proxy user-agent instance lock: %w", instance.error()));
    }
    if (Status st = nudgeWindowsSystemProxyUserAgent(parent, pipePath, id->SID, "second-instance");
        !st) {
      log("WARN", Sprintf("system proxy user-agent already running sid=%s but nudge failed: %v",
                          id->SID, st.error()));
    } else {
      log("INFO", Sprintf("system proxy user-agent already running sid=%s", id->SID));
    }
    return {};
  }

  // Everything below ends with the agent's own context, cancelled on the way out.
  auto [ctx, cancel] = Context::WithCancel(parent);
  CancelOnExit cancelGuard{cancel};

  Result<std::unique_ptr<windowsSystemProxyUserAgentPipe>> pipe =
      startWindowsSystemProxyUserAgentPipe(ctx, pipePath, static_cast<uid_t>(std::stoul(id->SID)),
                                           log);
  if (!pipe) return Fail(pipe.error());

  desiredFetchFunc fetch = [&peer](const Context& c) { return peer->fetchDesired(c); };
  reportPostFunc post = [&peer](const Context& c, const state::SystemProxyAgentStatus& r) {
    return peer->postReport(c, r);
  };
  windowsUserAgentDesiredSource source(clock, fetch);

  const windowsSystemProxyFileLock& writer = locks->writer;
  agentDesire desire(source, ctx);
  systemProxyScheduler scheduler(agentSchedulerConfig(clock, settings, writer, desire, log));
  if (Status st = scheduler.Start(ctx); !st) return Fail(st.error());

  windowsSystemProxyUserAgentReporter reporter(
      {.clock = &clock,
       .post = post,
       .identity = *id,
       .schedulerStatus = [&scheduler] { return scheduler.Status(); },
       .source = &source,
       .store = &settings,
       .log = log,
       .logPath = opts.LogPath,
       .logError = opts.LogError});

  source.ForceRefresh();
  if (Status st = scheduler.TriggerImmediateAndWait(ctx, "agent-startup"); !st && !ctx.Done()) {
    log("WARN", Sprintf("system proxy user-agent startup reconcile failed: %v", st.error()));
  }
  (void)reporter.Report(ctx);

  serveAgentUntilDone(parent, ctx, cancel, scheduler, source, reporter, **pipe, log);
  return {};
}

}  // namespace velto::sysproxy
