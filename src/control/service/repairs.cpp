// The VPN repair (the start-up monitor, the runtime's monitor, the packet controller), the
// calling user's system-proxy repair, the control-plane helper repair, the import of the earlier
// desktop client's settings, the GUI installer download as far as the service drives it, and the
// split rules locations.
#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/operations.h"
#include "control/service/service.h"
#include "control/service/vpn_repair.h"
#include "desktopimport/desktopimport.h"
#include "privileged/privileged.h"
#include "sensitive/sensitive.h"
#include "sysproxy/desired.h"
#include "sysproxy/proxy_repair.h"

namespace velto::control {

// Turns the pair into a Result. The error wins: a result that came along with it is dropped, so
// callers see one or the other.
boost::asio::awaitable<Result<state::VPNRepairResult>> RepairVPN(Context ctx, Service& svc) {
  auto [repaired, err] = co_await svc.seams().repairVPN(std::move(ctx), svc);
  if (err) co_return Fail(err);
  co_return std::move(repaired);
}

namespace {

constexpr Duration kRepairPrepareTimeout = std::chrono::seconds(5);

// Makes a failed check an ordinary result, not an error, so the repair can go on and still report
// it. The error text is redacted because the reason goes out to the caller.
state::VPNRepairResult verifyFailed(std::string_view what, const Error& err) {
  return {.Result = "verify_failed",
          .Reason = std::string(what) + sensitive::RedactText(err.Message())};
}

}  // namespace

// Prepares the controller for the stored mode when no packet runtime is live. An empty Error means
// prepared or nothing to prepare; a real one makes repairLocked stop before the controller's
// repair.
Error vpnRepair::preparePacketRuntimeRepair(const Context& ctx) {
  state::ModeState mode;
  bool packet_up = false;
  // Mode and live record are read under one hold of the state lock, so they belong to the same
  // moment. Both are copied out, and the slow Prepare runs after the lock is released.
  r_.state.read([&](const publishedState& published) {
    mode = published.st().Mode;
    if (std::shared_ptr<runtimeState> rt = r_.runtimes.runtimeLocked()) {
      packet_up = rt->protocol == "veltovpn" || rt->protocol == "wireguard";
    }
  });
  // A running packet runtime is the controller's to repair; nothing to prepare for it.
  if (packet_up || r_.controller == nullptr || !r_.connections) return {};
  // A mode with no packet spec is no failure: the repair simply goes on without preparation.
  auto [spec, ok] = r_.connections->packetRuntimeSpecForMode(mode);
  if (!ok) return {};
  // The limit is derived from the caller's context, so whichever ends first stops Prepare.
  auto [prep_ctx, cancel] = Context::WithTimeout(ctx, kRepairPrepareTimeout, r_.clock);
  Error err = ErrorOf(r_.controller->Prepare(prep_ctx, spec));
  cancel();
  // A backend without Prepare can still have a Repair worth running, so this one error is logged
  // and swallowed; others go back to the caller.
  if (errors::Is(err, packet::ErrControllerNotImplemented)) {
    r_.log.add("WARN", Sprintf("packet backend repair prepare skipped transport=%s backend=%s: %v",
                               mode.Transport.str(), r_.controller->Backend(), err));
    return {};
  }
  return err;
}

boost::asio::awaitable<std::pair<state::VPNRepairResult, Error>> Service::RepairVPN(Context ctx) {
  return vpn_repair_.repair(std::move(ctx));
}

// Waits for the local runtime owners twice. The first wait runs without the command lock, so other
// commands aren't held up by it; the second is needed because another command may have started a
// teardown before this one got the lock. A failed wait, for instance on an ended context, returns
// before anything is repaired.
boost::asio::awaitable<std::pair<state::VPNRepairResult, Error>> vpnRepair::repair(Context ctx) {
  using Out = std::pair<state::VPNRepairResult, Error>;
  if (Status st = co_await r_.runtimes.waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Out{{}, st.error()};
  }
  runtimeCommandLock::Guard command = co_await r_.commands.command();
  if (Status st = co_await r_.runtimes.waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Out{{}, st.error()};
  }
  // Blocking: the network monitors' restart, the packet runtime's preparation and the
  // controller's repair of the routes, DNS and packet filter.
  co_return co_await r_.pool->RunBlocking([&] { return repairLocked(ctx); });
}

// Runs with the command lock held. It tries the start-up monitor, then the live runtime's monitor,
// then the controller, and folds the outcomes into one result. Monitor trouble is carried in that
// result, while an ended context, a failed preparation or a failed controller repair comes back as
// the error.
std::pair<state::VPNRepairResult, Error> vpnRepair::repairLocked(const Context& ctx) {
  std::shared_ptr<runtimeState> rt = r_.runtimes.runtime();

  // A monitor that cannot recover is reported, but the controller's repair still runs: it is
  // what puts back the routes and DNS a crashed runtime left behind.
  std::optional<state::VPNRepairResult> monitor_failure;
  auto [repaired, err] = r_.autoConnect.RepairNetworkMonitor(ctx);
  if (err) {
    // An ended context explains the failure better than the monitor does, and later steps would
    // fail on it too, so it is returned as the error instead of verify_failed.
    if (Error done = ctx.Err()) return {{}, done};
    monitor_failure = verifyFailed("startup network monitor repair failed: ", err);
  }
  // Skipped after a start-up monitor failure, so the first reason is the one reported.
  if (!monitor_failure && rt) {
    if (auto* repairer = packet::As<packet::NetworkMonitorRepairer>(rt->runtime.get())) {
      auto [runtime_repaired, runtime_err] = repairer->RepairNetworkMonitor(ctx);
      if (runtime_err) {
        if (Error done = ctx.Err()) return {{}, done};
        monitor_failure = verifyFailed("network monitor repair failed: ", runtime_err);
      } else {
        repaired = repaired || runtime_repaired;
      }
    }
  }
  packet::Controller* controller = r_.controller.get();
  // With no controller the monitors alone decide: a failure first, then a restored monitor, then
  // noop.
  if (controller == nullptr) {
    if (monitor_failure) return {*monitor_failure, Error()};
    if (repaired) return {{.Result = "repaired", .Reason = "network monitor restored"}, Error()};
    return {{.Result = "noop", .Reason = "packet runtime controller is not available"}, Error()};
  }
  if (Error prep = preparePacketRuntimeRepair(ctx)) return {{}, prep};
  auto* packet_repairer = packet::As<packet::Repairer>(controller);
  // Stands as the answer when the controller has no Repairer interface; otherwise the controller's
  // own result replaces it.
  state::VPNRepairResult result{.Result = "noop",
                                .Reason = "packet runtime controller is not available"};
  Error repair_err;
  if (packet_repairer != nullptr) {
    auto [own, err] = packet_repairer->Repair(ctx);
    result = fieldcopy::As<state::VPNRepairResult>(own);
    repair_err = std::move(err);
  }
  if (repair_err) return {result, repair_err};
  // A monitor failure overrides even a successful controller repair, but only in Result and
  // Reason; other fields keep the controller's values. A restored monitor lifts only the two
  // "nothing done" results: already_ok becomes repaired, while any other result keeps the
  // controller's own reason.
  if (monitor_failure) {
    result.Result = monitor_failure->Result;
    result.Reason = monitor_failure->Reason;
  } else if (repaired && (result.Result == "noop" || result.Result == "already_ok")) {
    result.Result = "repaired";
    result.Reason = "network monitor restored";
  }
  return {result, Error()};
}

Result<state::ControlPlaneHelperRepairResult> RepairControlPlaneHelper(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}

Result<desktopimport::QTImportResult> ImportQT(Service& svc, state::Store& store,
                                               std::string_view path, std::string_view content) {
  Result<desktopimport::QTImport> imported = desktopimport::ImportQTContent(store, path, content);
  if (!imported) return Fail(imported.error());
  // The import wrote to the store, so the service's in-memory state has to be brought up to date
  // from it. This happens only after a successful import.
  svc.syncStateFromStoreBestEffort();
  svc.Log("INFO", Sprintf("imported desktop config path=%s nodes=%d", imported->Result.Path,
                          imported->Result.ImportedNodes));
  return std::move(imported->Result);
}

state::GUIUpdateDownloadStatus GUIUpdateDownloadStatus(updateDownloadManager* manager) {
  if (manager == nullptr) return {.State = "idle"};
  return manager->Status();
}

// Input is checked before the manager, so a blank version or a number of 0 reports invalid input
// even when no manager exists. The version is passed on trimmed.
Result<state::GUIUpdateDownloadStatus> StartGUIUpdateDownload(updateDownloadManager* manager,
                                                              const Context& ctx,
                                                              std::string_view version_in,
                                                              int64_t expected_version_num) {
  const std::string version = unicode::TrimSpace(version_in);
  if (version.empty()) return Fail(errors::Errorf("%w: gui version is required", ErrInvalidInput));
  if (expected_version_num <= 0) {
    return Fail(
        errors::Errorf("%w: expected gui version number must be positive", ErrInvalidInput));
  }
  if (manager == nullptr) {
    return Fail(errors::Errorf("%w: gui update download manager is unavailable",
                               ErrControlRouteNotImplemented));
  }
  Result<state::GUIUpdateDownloadStatus> started =
      manager->Start(ctx, version, expected_version_num);
  if (started) return started;
  // Both failure paths come out as ErrInvalidInput. The manager's other errors go in as text only,
  // so callers can't match on their original kind.
  if (errors::Is(started.error(), ErrGUIUpdateDownloadInProgress)) {
    return Fail(
        errors::Errorf("%w: another gui update download is already in progress", ErrInvalidInput));
  }
  return Fail(errors::Errorf("%w: %v", ErrInvalidInput, started.error()));
}

state::GUIUpdateDownloadStatus CancelGUIUpdateDownload(updateDownloadManager* manager) {
  if (manager == nullptr) return {.State = "idle"};
  return manager->Cancel();
}

api::SplitRulesPathResult splitRulesPathResult(const config::Paths& paths) {
  api::SplitRulesPathResult r;
  r.Dir = config::SplitRulesDir(paths);
  // The kind is both the map key and the argument that picks the file, which keeps the two in
  // step.
  for (std::string_view kind : {"tunnel", "direct", "block"}) {
    r.Files[std::string(kind)] = config::SplitRuleFile(paths, kind);
  }
  return r;
}

}  // namespace velto::control
