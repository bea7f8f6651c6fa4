// The VPN and control-plane helper repairs, the import of the earlier desktop client's settings,
// the GUI installer download as far as the service drives it, and the split rules locations.
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/operations.h"
#include "control/service/service.h"
#include "desktopimport/desktopimport.h"

namespace velto::control {

Result<state::VPNRepairResult> RepairVPN(const Context& ctx, Service& svc) {
  auto [repaired, err] = svc.seams().RepairVPN(ctx, svc);
  if (err) return Fail(err);
  return std::move(repaired);
}

Result<state::ControlPlaneHelperRepairResult> RepairControlPlaneHelper(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}

Result<desktopimport::QTImportResult> ImportQT(Service& svc, state::Store& store,
                                               std::string_view path, std::string_view content) {
  Result<desktopimport::QTImport> imported = desktopimport::ImportQTContent(store, path, content);
  if (!imported) return Fail(imported.error());
  svc.syncStateFromStoreBestEffort();
  svc.Log("INFO", Sprintf("imported desktop config path=%s nodes=%d", imported->Result.Path,
                          imported->Result.ImportedNodes));
  return std::move(imported->Result);
}

state::GUIUpdateDownloadStatus GUIUpdateDownloadStatus(updateDownloadManager* manager) {
  if (manager == nullptr) return {.State = "idle"};
  return manager->Status();
}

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
  if (errors::Is(started.error(), ErrGUIUpdateDownloadInProgress)) {
    return Fail(errors::Errorf("%w: another gui update download is already in progress",
                               ErrInvalidInput));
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
  for (std::string_view kind : {"tunnel", "direct", "block"}) {
    r.Files[std::string(kind)] = config::SplitRuleFile(paths, kind);
  }
  return r;
}

}  // namespace velto::control
