#include "control/service/system_proxy.h"

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "privileged/privileged.h"
#include "state/mode.h"
#include "state/words.h"
#include "sysproxy/agent.h"

namespace velto::control {

std::unique_ptr<sysproxy::systemProxyScheduler> newDaemonSystemProxyScheduler(Service& svc,
                                                                              Clock& clock) {
  sysproxy::systemProxySchedulerConfig cfg;
  cfg.clock = &clock;
  cfg.log = [&svc](std::string_view level, std::string_view message) { svc.Log(level, message); };
  cfg.snapshot = [&svc] { return svc.systemProxySchedulerSnapshot(); };
  cfg.lifecycleOn = [] { return false; };
  cfg.ownershipHints = [&svc] {
    return sysproxy::systemProxyOwnershipHints(svc.systemProxySchedulerSnapshot());
  };
  cfg.recoverOwned = true;
  return std::make_unique<sysproxy::systemProxyScheduler>(std::move(cfg));
}

sysproxy::systemProxySchedulerSnapshot Service::systemProxySchedulerSnapshot() const {
  std::shared_lock lk(mu_);
  sysproxy::systemProxySchedulerSnapshot snap{.state = state_->st()};
  if (runtime_) {
    snap.runtimeActive = runtime_->protocol != "veltovpn" && runtime_->protocol != "wireguard";
    snap.listeners = runtime_->listeners;
  }
  if (snap.listeners.empty()) snap.listeners = snap.state.ProxyListeners;
  return snap;
}

std::optional<state::SystemProxySchedulerStatus> Service::systemProxySchedulerStatus() const {
  if (!system_proxy_scheduler_) return std::nullopt;
  const sysproxy::systemProxySchedulerStatus s = system_proxy_scheduler_->Status();
  if (s.lastRepairAt.IsZero() && s.recentConflictCount == 0 && s.backoffUntil.IsZero()) {
    return std::nullopt;
  }
  return state::SystemProxySchedulerStatus{.LastRepairAt = s.lastRepairAt,
                                           .RecentConflictCount = s.recentConflictCount,
                                           .BackoffUntil = s.backoffUntil};
}

void Service::recordManualProxyRepairState(
    const sysproxy::systemProxySchedulerDesiredState& desired, Time at) {
  if (system_proxy_scheduler_) system_proxy_scheduler_->recordManualRepairState(at, desired);
}

void Service::recordManualProxyReleaseState() {
  if (system_proxy_scheduler_) system_proxy_scheduler_->recordManualReleaseState();
}

Status Service::closeSystemProxyScheduler() {
  if (!system_proxy_scheduler_) return {};
  return system_proxy_scheduler_->Close();
}

}  // namespace velto::control

// ---- the preference, the desire and the agents ----

namespace velto::control {

namespace {

constexpr size_t kAgentLogTextLimit = 4096;
constexpr Duration kReadLimit = std::chrono::seconds(5);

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

Result<state::ModeState> Service::SetSystemProxyPreferenceForCaller(const Context& ctx,
                                                                    std::string value_in,
                                                                    const controlCaller& caller) {
  auto [toggle, ok] = state::NormalizeSystemProxyToggle(value_in);
  if (!ok) {
    return Fail(errors::Errorf("%w: system_proxy value must be on, off, or lock", ErrInvalidInput));
  }
  const std::string value = toggle.str();
  syncStateFromStoreBestEffort();
  std::string transport;
  {
    std::shared_lock lk(mu_);
    transport = state_->st().Mode.Transport.str();
  }
  auto mutate = [&value](state::PersistentState& st) {
    st.Mode.SystemProxy = state::Toggle(value);
    return Status{};
  };
  Result<state::PersistentState> saved;
  if (transport == "proxy" && value != "off") {
    // The PAC file carries the preference, so it is rewritten with the saved mode.
    saved = pac_host_->updateStateWithPAC(mutate);
  } else {
    saved = store_->UpdateWithHooks(mutate, nullptr, nullptr);
    if (saved) setState(*saved);
  }
  if (!saved) return Fail(saved.error());
  if (transport == "proxy" || value == "lock") {
    requestSystemProxyReconcile("set-system-proxy");
    (void)requestSystemProxyAgentReconcile(ctx, caller);
  } else {
    Log("INFO", Sprintf("saved system proxy preference=%s transport=%s (deferred apply)", value,
                        transport));
  }
  return saved->Mode;
}

Result<api::SystemProxyDesiredResponse> Service::SystemProxyDesired() {
  const sysproxy::systemProxySchedulerSnapshot snap = systemProxySchedulerSnapshot();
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

Status Service::ReportSystemProxyAgentStatus(const controlCaller& caller,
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
  const bool refresh = systemProxyAgentReportNeedsRefresh(report);
  agents_.Put(sid, std::move(report));
  if (refresh) {
    system_proxy_nudges_->Go("system proxy agent nudge", [this, sid](const Context&) {
      (void)nudgeSystemProxyAgent(backgroundContext(), sid, "agent-stale-desired");
    });
  }
  return {};
}

bool Service::systemProxyAgentReportNeedsRefresh(const state::SystemProxyAgentStatus& report) {
  Result<sysproxy::systemProxySchedulerDesiredState> d =
      sysproxy::systemProxySchedulerDesired(systemProxySchedulerSnapshot());
  if (!d || !d->managed) return false;
  return unicode::TrimSpace(report.Desired) != privileged::formatProxyRequest(d->request);
}

bool Service::nudgeSystemProxyAgent(const Context& ctx, const std::string& sid_in,
                                    const std::string& reason) {
  const std::string sid = unicode::TrimSpace(sid_in);
  if (sid.empty()) return false;
  if (Status st = sysproxy::platformNudgeSystemProxyUserAgent(ctx, sid, reason); !st) {
    Log("WARN", Sprintf("system proxy user-agent nudge failed sid=%s reason=%s: %v", sid, reason,
                        st.error()));
    return false;
  }
  Log("INFO", Sprintf("system proxy user-agent reconcile requested sid=%s reason=%s", sid, reason));
  return true;
}

bool Service::requestSystemProxyAgentReconcile(const Context& ctx, const controlCaller& caller) {
  const std::string sid = unicode::TrimSpace(caller.SID);
  if (sid.empty()) return false;
  return nudgeSystemProxyAgent(ctx, sid, "caller-request");
}

std::vector<std::string> Service::knownSystemProxyAgentSIDs() { return agents_.SIDs(); }

void Service::requestKnownSystemProxyAgentReconcile(const std::string& reason) {
  for (const std::string& sid : knownSystemProxyAgentSIDs()) {
    system_proxy_nudges_->Go("system proxy agent nudge", [this, sid, reason](const Context&) {
      (void)nudgeSystemProxyAgent(backgroundContext(), sid, reason);
    });
  }
}

Status Service::startSystemProxyScheduler() {
  if (!system_proxy_scheduler_) return {};
  return system_proxy_scheduler_->Start(backgroundContext());
}

void Service::requestSystemProxyBoundaryReconcile(const std::string& reason) {
  if (Status st = startSystemProxyScheduler(); !st) {
    Log("WARN", Sprintf("system proxy scheduler start on %s failed: %v", reason, st.error()));
  }
  requestSystemProxyReconcile(reason);
}

Result<privileged::ObservedProxyState> Service::readSystemProxyState(const Context& ctx) {
  auto [c, cancel] = Context::WithTimeout(ctx, kReadLimit, clock_);
  Result<privileged::ObservedProxyState> out = privileged::platformReadSystemProxy(c);
  cancel();
  return out;
}

void Service::waitSystemProxyNudges() { system_proxy_nudges_->Wait(); }

}  // namespace velto::control
