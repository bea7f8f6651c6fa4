// What runs once when the daemon starts: the kill-switch reconcile before the server serves, then
// as a worker of its own the packet repair, the release check and the auto-connect, each to its
// end before the next. Every failure is logged and ends only its own task.
#include "base/format.h"
#include "base/sentinels.h"
#include "base/test_point.h"
#include "base/unicode.h"
#include "control/service/startup_tasks.h"
#include "control/service/service.h"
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

boost::asio::awaitable<void> startupTasks::KillSwitchReconcile(Context ctx) {
  // A process that cannot change the packet filter would only have every call refused (and the
  // filter library says so on standard error each time).
  if (std::string why = parent_.startupKillSwitchUnavailable(); !why.empty()) {
    parent_.startupLog("INFO", "startup kill-switch reconcile skipped: " + why);
    co_return;
  }
  auto [status, err] = co_await parent_.startupRepairKillSwitch(std::move(ctx));
  if (err && !errors::Is(err, ErrControlRouteNotImplemented)) {
    parent_.startupLog("WARN", Sprintf("startup kill-switch reconcile failed: %v", err));
    co_return;
  }
  if (err || !status.Enabled || status.Guard == "active") co_return;
  std::string why = unicode::TrimSpace(status.LastError);
  if (why.empty()) why = "kill-switch guard did not become active";
  parent_.startupLog("WARN", Sprintf("startup kill-switch reconcile failed: %s", why));
}

boost::asio::awaitable<void> startupTasks::RunPostKillSwitch(Context ctx) {
  co_await PacketRepair(ctx);
  // Blocking: the release check's start (the seam's callers may wait on its thread).
  co_await parent_.startupPool().RunBlocking([&] { parent_.startupUpdateCheck(ctx); });
  co_await parent_.startupAutoConnect(ctx);
}

boost::asio::awaitable<void> startupTasks::PacketRepair(Context ctx) {
  // Blocking: the state's reload reads the store's file (and a test may hold the test point).
  const bool enabled = co_await parent_.startupPool().RunBlocking([this] {
    if (!parent_.startupPacketRepairEnabled()) return false;
    TestPoint(testpoint::kStartupPacketRepair);
    return true;
  });
  if (!enabled) co_return;
  auto [result, err] = co_await parent_.startupRepairVPN(std::move(ctx));
  if (err) {
    parent_.startupLog("WARN", Sprintf("startup packet repair failed: %v", err));
    co_return;
  }
  const std::string& word = result.Result;
  if (word.empty() || word == "noop" || word == "already_ok") co_return;
  if (word == "verify_failed") {
    parent_.startupLog("WARN", "startup packet repair failed: " + formatVPNRepairResult(result));
    co_return;
  }
  parent_.startupLog("INFO", "startup packet repair " + formatVPNRepairResult(result));
}

// ---- the start-up tasks' parent ----

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
startupParent::startupRepairKillSwitch(Context ctx) {
  return r_.seams.seams().repairKillSwitch(std::move(ctx), r_.seams.service());
}

bool startupParent::startupPacketRepairEnabled() {
  r_.state.syncFromStore();
  return r_.state.read([&](const publishedState&) {
    // A packet tunnel that already runs (an early connect request) owns the network.
    const std::shared_ptr<runtimeState>& rt = r_.runtimes.runtimeLocked();
    bool tunnel = rt && (rt->protocol == "veltovpn" || rt->protocol == "wireguard");
    return r_.controller != nullptr && !tunnel;
  });
}

boost::asio::awaitable<std::pair<state::VPNRepairResult, Error>> startupParent::startupRepairVPN(
    Context ctx) {
  return r_.seams.seams().repairVPN(std::move(ctx), r_.seams.service());
}

void startupParent::startupUpdateCheck(const Context& ctx) {
  r_.seams.seams().startupUpdateCheck(ctx, r_.seams.service());
}

startupTasks& Service::startup() { return startup_; }

// ---- the start-up auto-connect's parent ----

Error autoConnectParent::startupAutoConnectUpdateGate(const startupAutoConnectSnapshotValue& snap) {
  const std::string source = unicode::TrimSpace(snap.source);
  return r_.seams->startupUpdateGate(snap.target, source, r_.connections.get());
}

boost::asio::awaitable<std::pair<state::DaemonStatus, Error>> autoConnectParent::autoConnectOnce(
    Context ctx) {
  return r_.seams->recoveryConnect(std::move(ctx), r_.connections.get());
}

Result<std::unique_ptr<netmon::Monitor>> autoConnectParent::newAutoConnectNetworkMonitor() {
  return r_.seams->newAutoConnectMonitor();
}

std::string autoConnectParent::recordAutoConnectError(std::string_view message) {
  std::string text = sensitive::RedactText(message);
  Result<state::PersistentState> st = r_.store.Update([&](state::PersistentState& s) {
    s.LastError = text;
    return Status();
  });
  if (!st) {
    r_.log.add("WARN", Sprintf("auto-connect failed to persist error: %v", st.error()));
  } else {
    r_.state.publish(*st);
  }
  return text;
}

std::optional<startupAutoConnectSnapshotValue> autoConnectParent::startupAutoConnectSnapshot() {
  r_.state.syncFromStore();
  std::shared_ptr<const state::PersistentState> st = r_.state.snapshot();
  if (st->AutoConnect != "on") return std::nullopt;
  startupAutoConnectSnapshotValue out;
  out.target = st->EffectiveStartupRecoveryTarget();
  out.source = out.target.Kind.str();
  out.display = st->ConnectTargetDisplay(out.target.Kind, out.target.Value);
  out.accessToken = unicode::TrimSpace(st->AuthTokens.AccessToken);
  return out;
}

}  // namespace velto::control
