// The shared fakes of what an applied network configuration drives beside its handle
// (header-only): the DNS lock-down, the scoped egress runtime and a recorder of the reconfigure
// hook's four callbacks, each with scripted errors and a call log.
//
//   auto lock = std::make_shared<FakeDNSLockdown>();
//   lock->reapply_errors = {Error::New("boom")};      // the first Reapply fails, later ones
//   succeed auto egress = std::make_shared<FakeScopedEgress>(); egress->update_errors = {Error(),
//   Error::New("x")};  // the second UpdatePrimary fails HookRecorder rec;
//   cfg->SetReconfigureHook(rec.Hook()); rec.log.Calls();   // "UpdateBind", "ApplyResult cause=0
//   bypass=1", ...
//
// Threads: every method may be called from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/status.h"
#include "support/fakeruntime.h"

namespace velto::testing {

namespace detail {
// The front of a script of errors: an empty error once it runs out.
inline Error popScripted(std::mutex& mu, std::deque<Error>& script) {
  std::lock_guard lk(mu);
  if (script.empty()) return Error();
  Error e = script.front();
  script.pop_front();
  return e;
}
inline std::string primaryText(const std::optional<netmon::DefaultRoute>& v4,
                               const std::optional<netmon::DefaultRoute>& v6) {
  return packetnet::primarySummary(v4, v6);
}
}  // namespace detail

class FakeDNSLockdown : public packetnet::appliedDNSLockdown {
 public:
  velto::Status Revert(const Context&) override {
    log.Record("Revert");
    Error e = detail::popScripted(mu, revert_errors);
    return e ? velto::Status(Fail(e)) : velto::Status{};
  }
  velto::Status Reapply(const Context&, const std::optional<netmon::DefaultRoute>& prev4,
                 const std::optional<netmon::DefaultRoute>& prev6,
                 const std::optional<netmon::DefaultRoute>& v4,
                 const std::optional<netmon::DefaultRoute>& v6, const netconfig::Plan&,
                 const packetnet::DNSLockdownBootstrapAllow&) override {
    log.Record("Reapply prev=" + detail::primaryText(prev4, prev6) +
               " new=" + detail::primaryText(v4, v6));
    Error e = detail::popScripted(mu, reapply_errors);
    return e ? velto::Status(Fail(e)) : velto::Status{};
  }
  std::optional<engine::DNSLockdownStatus> Status(const Context&) override {
    std::lock_guard lk(mu);
    return status;
  }
  packetnet::dnsLockdownPlan currentPlan() override {
    std::lock_guard lk(mu);
    return plan;
  }

  FakeCallLog log;
  std::mutex mu;
  std::deque<Error> revert_errors, reapply_errors;
  std::optional<engine::DNSLockdownStatus> status;
  packetnet::dnsLockdownPlan plan;
};

class FakeScopedEgress : public packetnet::scopedEgressRuntime {
 public:
  Status UpdatePrimary(const Context&, const netmon::Primary& p) override {
    log.Record("UpdatePrimary " + detail::primaryText(p.IPv4, p.IPv6));
    Error e = detail::popScripted(mu, update_errors);
    return e ? Status(Fail(e)) : Status{};
  }
  Status Close() override {
    log.Record("Close");
    Error e = detail::popScripted(mu, close_errors);
    return e ? Status(Fail(e)) : Status{};
  }
  std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() override { return nullptr; }

  FakeCallLog log;
  std::mutex mu;
  std::deque<Error> update_errors, close_errors;
};

// The four callbacks of a process's reconfigure hook; each records its call and answers from its
// script. A callback left out of `present` is absent from the hook.
class HookRecorder {
 public:
  struct Present {
    bool updateBind = true, applyResult = true, refresh = true, unavailable = true;
  };
  netconfig::networkReconfigureHook Hook() { return Hook(Present{}); }
  netconfig::networkReconfigureHook Hook(Present present) {
    netconfig::networkReconfigureHook h;
    if (present.updateBind) {
      h.UpdateBind = [this](const Context&) { return answer("UpdateBind", bind_errors); };
    }
    if (present.applyResult) {
      h.ApplyResult = [this](const Context&, const netconfig::ReconfigureResult& r,
                             netconfig::networkReconfigureCause cause) {
        return answer(Sprintf("ApplyResult cause=%d bypass=%d", static_cast<int>(cause),
                              r.BypassRoutesChanged),
                      apply_errors);
      };
    }
    if (present.refresh) {
      h.RefreshInfrastructure = [this](const Context&) {
        return answer("RefreshInfrastructure", refresh_errors);
      };
    }
    if (present.unavailable) {
      h.NetworkUnavailable = [this](const Context&) {
        return answer("NetworkUnavailable", unavailable_errors);
      };
    }
    return h;
  }

  FakeCallLog log;
  std::mutex mu;
  std::deque<Error> bind_errors, apply_errors, refresh_errors, unavailable_errors;

 private:
  Status answer(std::string call, std::deque<Error>& script) {
    log.Record(std::move(call));
    Error e = detail::popScripted(mu, script);
    return e ? Status(Fail(e)) : Status{};
  }
};

// A crash-recovery coordinator that does nothing; an apply only tests that one is given.
class InertRecoveryCoordinator : public packet::RecoveryCoordinator {
 public:
  Status validateWorkingDir(const std::string&, const std::string&) override { return {}; }
  Status importBeforePrepare(const Context&) override { return {}; }
  Status prepare(const Context&) override { return {}; }
  std::pair<engine::VPNRepairResult, Error> repair(const Context&) override { return {}; }
  std::optional<engine::DNSLockdownStatus> PendingDNSRecoveryStatus() override {
    return std::nullopt;
  }
};

}  // namespace velto::testing
