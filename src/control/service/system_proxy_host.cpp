#include "control/service/system_proxy_host.h"

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "privileged/privileged.h"
#include "sysproxy/desired.h"
#include "sysproxy/proxy_repair.h"
#include "state/mode.h"
#include "state/words.h"

namespace velto::control {

namespace {

constexpr size_t kAgentLogTextLimit = 4096;

// At most limit bytes, never cut inside a UTF-8 sequence.
std::string cutUTF8(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // Only continuation bytes before the limit: no boundary to move back to.
  if (cut == 0) cut = limit;
  s.resize(cut);
  return s;
}

}  // namespace

// ---- the agents' reports ----

void systemProxyAgents::Put(const std::string& sid, state::SystemProxyAgentStatus report) {
  std::lock_guard lk(mu_);
  reports_[sid] = std::move(report);
}

state::SystemProxyAgentStatus normalizeSystemProxyAgentStatus(Time now,
                                                              state::SystemProxyAgentStatus s) {
  if (!s.LastHeartbeatAt.IsZero() && now.Sub(s.LastHeartbeatAt) > std::chrono::seconds(120)) {
    s.State = "stale";
  }
  return s;
}

std::map<std::string, state::SystemProxyAgentStatus> systemProxyAgents::StatusesForCaller(
    const controlCaller& caller, Time now) {
  std::lock_guard lk(mu_);
  std::map<std::string, state::SystemProxyAgentStatus> out;
  if (reports_.empty()) return out;
  const bool sees_all =
      !caller.IsServicePipe || ((caller.IsAdmin || caller.IsSystem) && !caller.Err);
  const std::string own = unicode::TrimSpace(caller.SID);
  for (const auto& [sid, report] : reports_) {
    if (sees_all || (!own.empty() && sid == own)) {
      out.emplace(sid, normalizeSystemProxyAgentStatus(now, report));
    }
  }
  return out;
}

std::vector<std::string> systemProxyAgents::SIDs() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [sid, report] : reports_) {
    std::string s = unicode::TrimSpace(sid);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::optional<state::SystemProxyAgentStatus> systemProxyAgents::StatusForCaller(
    const controlCaller& caller, Time now) {
  std::map<std::string, state::SystemProxyAgentStatus> visible = StatusesForCaller(caller, now);
  std::string sid = unicode::TrimSpace(caller.SID);
  if (!sid.empty()) {
    if (auto it = visible.find(sid); it != visible.end()) return it->second;
  }
  if (visible.size() == 1) return visible.begin()->second;
  return std::nullopt;
}

// ---- the host ----

systemProxyHost::systemProxyHost(Clock& clock, Parent& parent, systemProxyHostOptions opts)
    : clock_(clock), parent_(parent), store_(opts.store) {
  if (store_ == nullptr) {
    own_store_ = std::make_unique<platform::sysproxy::UserProxyStore>();
    store_ = own_store_.get();
  }
  nudge_ = opts.nudgeAgent ? std::move(opts.nudgeAgent)
                           : sysproxy::pipeUserAgentNudge(std::move(opts.userRuntimeRoot));
  writer_lock_ = opts.withWriterLock
                     ? std::move(opts.withWriterLock)
                     : [this](const Context& ctx, const std::function<Status(const Context&)>& fn) {
                         return sysproxy::withSystemProxyUserAgentWriterLock(ctx, clock_, fn);
                       };
  // The daemon's scheduler, over the parent's snapshot (schedulerDesire); it never starts.
  sysproxy::systemProxySchedulerConfig cfg;
  cfg.clock = &clock_;
  cfg.store = store_;
  cfg.log = [this](std::string_view level, std::string_view message) {
    parent_.logSystemProxy(level, message);
  };
  cfg.desire = &scheduler_desire_;
  cfg.recoverOwned = true;
  scheduler_ = std::make_unique<sysproxy::systemProxyScheduler>(std::move(cfg));
}

// The nudges end first (declared last), then the scheduler closes with its destructor.
systemProxyHost::~systemProxyHost() = default;

std::optional<state::SystemProxySchedulerStatus> systemProxyHost::schedulerStatus() const {
  const sysproxy::systemProxySchedulerStatus s = scheduler_->Status();
  if (s.lastRepairAt.IsZero() && s.recentConflictCount == 0 && s.backoffUntil.IsZero()) {
    return std::nullopt;
  }
  return state::SystemProxySchedulerStatus{.LastRepairAt = s.lastRepairAt,
                                           .RecentConflictCount = s.recentConflictCount,
                                           .BackoffUntil = s.backoffUntil};
}

void systemProxyHost::recordManualRepairState(
    const sysproxy::systemProxySchedulerDesiredState& desired, Time at) {
  scheduler_->recordManualRepairState(at, desired);
}

void systemProxyHost::recordManualReleaseState() { scheduler_->recordManualReleaseState(); }

Status systemProxyHost::Close() { return scheduler_->Close(); }

Result<state::ModeState> systemProxyHost::SetPreferenceForCaller(const Context& ctx,
                                                                 std::string value_in,
                                                                 const controlCaller& caller) {
  auto [toggle, ok] = state::NormalizeSystemProxyToggle(value_in);
  if (!ok) {
    return Fail(errors::Errorf("%w: system_proxy value must be on, off, or lock", ErrInvalidInput));
  }
  const std::string value = toggle.str();
  const std::string transport = parent_.systemProxyFreshState()->Mode.Transport.str();
  auto mutate = [&value](state::PersistentState& st) {
    st.Mode.SystemProxy = state::Toggle(value);
    return Status{};
  };
  Result<state::PersistentState> saved =
      parent_.saveSystemProxyState(mutate, transport == "proxy" && value != "off");
  if (!saved) return Fail(saved.error());
  if (transport == "proxy" || value == "lock") {
    requestReconcile("set-system-proxy");
    (void)requestAgentReconcile(ctx, caller);
  } else {
    parent_.logSystemProxy("INFO", Sprintf("saved system proxy preference=%s transport=%s "
                                           "(deferred apply)",
                                           value, transport));
  }
  return saved->Mode;
}

Result<api::SystemProxyDesiredResponse> systemProxyHost::Desired() {
  const sysproxy::systemProxySchedulerSnapshot snap = snapshot();
  Result<sysproxy::systemProxySchedulerDesiredState> d =
      sysproxy::systemProxySchedulerDesired(snap);
  if (!d) return Fail(d.error());
  api::SystemProxyDesiredResponse out;
  out.Managed = d->managed;
  out.Lock = out.LockOn = d->lock;
  if (d->managed) out.Request = d->request;
  out.OwnershipHints = sysproxy::systemProxyOwnershipHints(snap);
  return out;
}

Status systemProxyHost::ReportAgentStatus(const controlCaller& caller,
                                          state::SystemProxyAgentStatus report) {
  const std::string sid = unicode::TrimSpace(caller.SID);
  if (sid.empty()) {
    return Fail(
        errors::Errorf("%w: system proxy agent status requires caller SID", ErrAuthentication));
  }
  // The caller's identity, not what the agent says of itself.
  report.SID = sid;
  if (std::string name = unicode::TrimSpace(caller.Username); !name.empty()) {
    report.Username = std::move(name);
  }
  if (unicode::TrimSpace(report.State).empty()) report.State = "running";
  if (report.LastHeartbeatAt.IsZero()) report.LastHeartbeatAt = clock_.Now();
  report.LogPath = cutUTF8(std::move(report.LogPath), kAgentLogTextLimit);
  report.LogError = cutUTF8(std::move(report.LogError), kAgentLogTextLimit);
  const bool refresh = agentReportNeedsRefresh(report);
  agents_.Put(sid, std::move(report));
  if (refresh) {
    nudges_.Go("system proxy agent nudge", [this, sid](const Context&) {
      (void)nudgeAgent(parent_.systemProxyBackgroundContext(), sid, "agent-stale-desired");
    });
  }
  return {};
}

bool systemProxyHost::agentReportNeedsRefresh(const state::SystemProxyAgentStatus& report) {
  Result<sysproxy::systemProxySchedulerDesiredState> d =
      sysproxy::systemProxySchedulerDesired(snapshot());
  if (!d || !d->managed) return false;
  return unicode::TrimSpace(report.Desired) != privileged::formatProxyRequest(d->request);
}

bool systemProxyHost::nudgeAgent(const Context& ctx, const std::string& sid_in,
                                 const std::string& reason) {
  const std::string sid = unicode::TrimSpace(sid_in);
  if (sid.empty()) return false;
  if (Status st = nudge_(ctx, sid, reason); !st) {
    parent_.logSystemProxy("WARN", Sprintf("system proxy user-agent nudge failed sid=%s "
                                           "reason=%s: %v",
                                           sid, reason, st.error()));
    return false;
  }
  parent_.logSystemProxy(
      "INFO", Sprintf("system proxy user-agent reconcile requested sid=%s reason=%s", sid, reason));
  return true;
}

bool systemProxyHost::requestAgentReconcile(const Context& ctx, const controlCaller& caller) {
  const std::string sid = unicode::TrimSpace(caller.SID);
  if (sid.empty()) return false;
  return nudgeAgent(ctx, sid, "caller-request");
}

std::vector<std::string> systemProxyHost::knownAgentSIDs() { return agents_.SIDs(); }

std::map<std::string, state::SystemProxyAgentStatus> systemProxyHost::agentStatusesForCaller(
    const controlCaller& caller, Time now) {
  return agents_.StatusesForCaller(caller, now);
}

std::optional<state::SystemProxyAgentStatus> systemProxyHost::agentStatusForCaller(
    const controlCaller& caller, Time now) {
  return agents_.StatusForCaller(caller, now);
}

void systemProxyHost::requestKnownAgentReconcile(const std::string& reason) {
  for (const std::string& sid : knownAgentSIDs()) {
    nudges_.Go("system proxy agent nudge", [this, sid, reason](const Context&) {
      (void)nudgeAgent(parent_.systemProxyBackgroundContext(), sid, reason);
    });
  }
}

void systemProxyHost::waitNudges() { nudges_.Wait(); }

void systemProxyHost::requestReconcile(const std::string& reason) {
  // The daemon's own scheduler never runs; a running one coalesces the request.
  if (scheduler_->Running()) scheduler_->TriggerImmediate(reason);
  // The effective reconcile: every agent that has reported fetches the desire again.
  requestKnownAgentReconcile(reason);
  parent_.systemProxyReconcileRequested(reason);
}

Status systemProxyHost::startScheduler() {
  return scheduler_->Start(parent_.systemProxyBackgroundContext());
}

void systemProxyHost::requestBoundaryReconcile(const std::string& reason) {
  if (Status st = startScheduler(); !st) {
    parent_.logSystemProxy(
        "WARN", Sprintf("system proxy scheduler start on %s failed: %v", reason, st.error()));
  }
  requestReconcile(reason);
}

}  // namespace velto::control

// ---- the calling user's proxy repair ----

namespace velto::control {

namespace {

constexpr Duration kProxyReadLimit = std::chrono::seconds(5);

}  // namespace

std::pair<state::ProxyRepairResult, Error> systemProxyHost::RepairProxyForCallerWithOptions(
    const Context& ctx, bool force, const controlCaller& caller) {
  if (unicode::TrimSpace(caller.SID).empty()) {
    return {{.Result = "noop",
             .Reason = "system proxy repair requires a current-user system-proxy agent on this "
                       "platform"},
            Error()};
  }
  systemProxyHost& host = *this;
  if (host.requestAgentReconcile(ctx, caller)) {
    return {{.Result = "triggered", .Reason = "system proxy user-agent reconcile requested"},
            Error()};
  }
  // The service never writes a user's proxy: only that user's agent does.
  if (caller.IsServicePipe) {
    return {{.Result = "noop", .Reason = "system proxy user-agent is not running for current user"},
            Error()};
  }

  // A per-user daemon repairs its own user's settings, as the command line's repair does.
  const sysproxy::systemProxySchedulerSnapshot snap = host.snapshot();
  Result<sysproxy::systemProxySchedulerDesiredState> desired =
      sysproxy::systemProxySchedulerDesired(snap);
  if (!desired) return {{}, desired.error()};
  api::SystemProxyDesiredResponse want;
  want.Managed = desired->managed;
  want.Lock = want.LockOn = desired->lock;
  if (desired->managed) want.Request = desired->request;
  want.OwnershipHints = sysproxy::systemProxyOwnershipHints(snap);

  // The host's view of the user's settings: each read within its limit, writes under the host's
  // writer lock.
  struct hostSettings final : sysproxy::storeProxyRepairPlatform {
    hostSettings(systemProxyHost& h, Clock& c) : host(h), clock(c) {}
    Result<privileged::ObservedProxyState> read(const Context& c) const override {
      auto [read_ctx, cancel] = Context::WithTimeout(c, kProxyReadLimit, clock);
      CancelOnExit end(cancel);
      return storeProxyRepairPlatform::read(read_ctx);
    }
    Status withWriterLock(const Context& c, const std::function<Status()>& write) const override {
      return host.withWriterLock(c, [&](const Context&) { return write(); });
    }
    platform::sysproxy::UserProxyStore& store() const override { return host.userStore(); }
    systemProxyHost& host;
    Clock& clock;
  } sys(host, clock_);
  Result<state::ProxyRepairResult> r =
      sysproxy::repairCurrentUserSystemProxyDesiredWithOptions(ctx, clock_, sys, force, want);
  if (!r) return {{}, r.error()};
  // What the repair settled is the scheduler's memory (the status shows it).
  const std::string& word = r->Result;
  if (want.Managed && word == "already_ok") {
    host.recordManualRepairState(*desired, Time{});
  } else if (word == "repaired" || word == "forced_repaired") {
    host.recordManualRepairState(*desired, clock_.Now());
  } else if (word == "released" || word == "forced_released") {
    host.recordManualReleaseState();
  }
  return {std::move(*r), Error()};
}

}  // namespace velto::control
