#include "control/service/system_proxy.h"

#include "control/service/service.h"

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
