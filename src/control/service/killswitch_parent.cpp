// The kill-switch policy's parent: a small adapter over the service's parts.
#include <shared_mutex>

#include "control/service/service_parts.h"

namespace velto::control {

class Service::Parts::killSwitchParent final : public killSwitchPolicy::Parent {
 public:
  explicit killSwitchParent(Parts& p) : p_(p) {}

  killSwitchPolicy::Snapshot killSwitchSnapshot() override {
    std::shared_lock lk(p_.mu_);
    killSwitchPolicy::Snapshot out{.killSwitch = p_.state_->st().KillSwitch,
                                   .mode = p_.state_->st().Mode,
                                   .runtime = p_.runtime_slot_.runtimeLocked()};
    if (out.runtime) out.wireGuardEndpoints = out.runtime->wireGuardEndpoints;
    return out;
  }
  Result<state::PersistentState> killSwitchUpdateState(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return p_.seams_->saveState(*p_.store_, mutate);
  }
  void killSwitchPublish(const state::PersistentState& st) override { p_.svc.setState(st); }
  void killSwitchSyncFromStore() override { p_.svc.syncStateFromStoreBestEffort(); }
  std::function<void()> killSwitchBeginGuardChange() override {
    return p_.svc.observer().beginStatusGuardChange();
  }
  void killSwitchLog(std::string_view level, std::string_view message) override {
    p_.svc.Log(level, message);
  }

 private:
  Parts& p_;
};

std::unique_ptr<killSwitchPolicy::Parent> Service::Parts::newKillSwitchParent(Parts& parts) {
  return std::make_unique<killSwitchParent>(parts);
}

}  // namespace velto::control
