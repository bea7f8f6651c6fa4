// What runs once when the daemon starts: the kill-switch reconcile before the server serves, then
// as a worker of its own the packet repair, the release check and the auto-connect, each to its
// end before the next. Every failure is logged and ends only its own task.
#include "base/format.h"
#include "base/sentinels.h"
#include "base/test_point.h"
#include "base/unicode.h"
#include "control/service/startup_tasks.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"
#include "sensitive/sensitive.h"
#include "state/store.h"

namespace velto::control {

namespace {

// The word, then "reason=" and "actual=" parts when they are not blank.
std::string formatVPNRepairResult(const VPNRepairResult& r) {
  std::string out = r.Result;
  std::string reason = unicode::TrimSpace(r.Reason), actual = unicode::TrimSpace(r.Actual);
  if (!reason.empty()) out += " reason=" + reason;
  if (!actual.empty()) out += " actual=" + actual;
  return out;
}

}  // namespace

void startupTasks::KillSwitchReconcile(const Context& ctx) {
  // A process that cannot change the packet filter would only have every call refused (and the
  // filter library says so on standard error each time).
  if (std::string why = parent_.startupKillSwitchUnavailable(); !why.empty()) {
    parent_.startupLog("INFO", "startup kill-switch reconcile skipped: " + why);
    return;
  }
  auto [status, err] = parent_.startupRepairKillSwitch(ctx);
  if (err && !errors::Is(err, ErrControlRouteNotImplemented)) {
    parent_.startupLog("WARN", Sprintf("startup kill-switch reconcile failed: %v", err));
    return;
  }
  if (err || !status.Enabled || status.Guard == "active") return;
  std::string why = unicode::TrimSpace(status.LastError);
  if (why.empty()) why = "kill-switch guard did not become active";
  parent_.startupLog("WARN", Sprintf("startup kill-switch reconcile failed: %s", why));
}

boost::asio::awaitable<void> startupTasks::RunPostKillSwitch(Context ctx) {
  // The repair changes the network; the release check's own calls wait on its thread.
  co_await parent_.startupPool().RunBlocking([&] {
    PacketRepair(ctx);
    parent_.startupUpdateCheck(ctx);
  });
  co_await parent_.startupAutoConnect(ctx);
}

void startupTasks::PacketRepair(const Context& ctx) {
  if (!parent_.startupPacketRepairEnabled()) return;
  TestPoint(testpoint::kStartupPacketRepair);
  auto [result, err] = parent_.startupRepairVPN(ctx);
  if (err) {
    parent_.startupLog("WARN", Sprintf("startup packet repair failed: %v", err));
    return;
  }
  const std::string& word = result.Result;
  if (word.empty() || word == "noop" || word == "already_ok") return;
  if (word == "verify_failed") {
    parent_.startupLog("WARN", "startup packet repair failed: " + formatVPNRepairResult(result));
    return;
  }
  parent_.startupLog("INFO", "startup packet repair " + formatVPNRepairResult(result));
}

// ---- the service as the start-up tasks' parent ----

std::string Service::Parts::startupParent::startupKillSwitchUnavailable() {
  return p_.kill_switch_unavailable_;
}

std::pair<state::KillSwitchStatus, Error> Service::Parts::startupParent::startupRepairKillSwitch(
    const Context& ctx) {
  return p_.seams_->repairKillSwitch(ctx, p_.svc);
}

bool Service::Parts::startupParent::startupPacketRepairEnabled() {
  p_.svc.syncStateFromStoreBestEffort();
  std::shared_lock lk(p_.mu_);
  // A packet tunnel that already runs (an early connect request) owns the network.
  const std::shared_ptr<runtimeState>& rt = p_.runtime_slot_.runtimeLocked();
  bool tunnel = rt && (rt->protocol == "veltovpn" || rt->protocol == "wireguard");
  return p_.packet_controller_ != nullptr && !tunnel;
}

std::pair<state::VPNRepairResult, Error> Service::Parts::startupParent::startupRepairVPN(
    const Context& ctx) {
  return p_.seams_->repairVPN(ctx, p_.svc);
}

void Service::Parts::startupParent::startupUpdateCheck(const Context& ctx) {
  p_.seams_->startupUpdateCheck(ctx, p_.svc);
}

boost::asio::awaitable<void> Service::Parts::startupParent::startupAutoConnect(Context ctx) {
  return p_.auto_connect_.Start(std::move(ctx));
}

IoPool& Service::Parts::startupParent::startupPool() { return *p_.io_pool_; }

void Service::Parts::startupParent::startupLog(std::string_view level, std::string_view message) {
  p_.svc.Log(level, message);
}

startupTasks& Service::startup() { return parts_->startup_; }

// ---- the service as the start-up auto-connect's parent ----

bool Service::Parts::autoConnectParent::hasActiveRuntime() {
  return p_.runtime_slot_.runtime() != nullptr;
}

Error Service::Parts::autoConnectParent::startupAutoConnectUpdateGate(
    const startupAutoConnectSnapshotValue& snap) {
  const std::string source = unicode::TrimSpace(snap.source);
  return p_.seams_->startupUpdateGate(snap.target, source, p_.svc.connections());
}

boost::asio::awaitable<std::pair<state::DaemonStatus, Error>>
Service::Parts::autoConnectParent::autoConnectOnce(Context ctx) {
  return p_.seams_->recoveryConnect(std::move(ctx), p_.svc.connections());
}

void Service::Parts::autoConnectParent::logAutoConnect(std::string_view level,
                                                       std::string_view message) {
  p_.svc.Log(level, message);
}

bool Service::Parts::autoConnectParent::startAutoConnectWorker(
    std::function<boost::asio::awaitable<void>(Context)> body) {
  return p_.spawnWorker(std::move(body));
}

IoPool& Service::Parts::autoConnectParent::autoConnectPool() { return *p_.io_pool_; }

Result<std::unique_ptr<netmon::Monitor>>
Service::Parts::autoConnectParent::newAutoConnectNetworkMonitor() {
  return p_.seams_->newAutoConnectMonitor();
}

std::string Service::Parts::autoConnectParent::recordAutoConnectError(std::string_view message) {
  std::string text = sensitive::RedactText(message);
  Result<state::PersistentState> st = p_.store_.Update([&](state::PersistentState& s) {
    s.LastError = text;
    return Status();
  });
  if (!st) {
    p_.svc.Log("WARN", Sprintf("auto-connect failed to persist error: %v", st.error()));
  } else {
    p_.svc.setState(*st);
  }
  return text;
}

std::optional<startupAutoConnectSnapshotValue>
Service::Parts::autoConnectParent::startupAutoConnectSnapshot() {
  p_.svc.syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> st = p_.svc.stateSnapshot();
  if (st->AutoConnect != "on") return std::nullopt;
  startupAutoConnectSnapshotValue out;
  out.target = st->EffectiveStartupRecoveryTarget();
  out.source = out.target.Kind.str();
  out.display = st->ConnectTargetDisplay(out.target.Kind, out.target.Value);
  out.accessToken = unicode::TrimSpace(st->AuthTokens.AccessToken);
  return out;
}

}  // namespace velto::control
