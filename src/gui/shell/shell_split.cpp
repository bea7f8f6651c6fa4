// The custom split rules of the mode page (loading them, importing one kind) and the split DNS
// of the settings page (its load and four changes). The split DNS changes are settings requests
// and share their one-at-a-time rule; the rules have busy states of their own. A reload asked
// for while one is outstanding merges into it, keeping only whether it follows an import, so
// that a failed reload after an import is reported in the import's words.
#include "gui/shell/app_shell.h"

namespace velto::gui {

void VeltoAppShell::refreshModeSplitRules() { requestSplitRules(false); }

// The after-import mark is only ever raised while a load is outstanding, so a plain refresh that
// joins an import's reload cannot lower it.
void VeltoAppShell::requestSplitRules(bool afterImport) {
  if (splitRulesLoading_) {
    if (afterImport) splitRulesAfterImport_ = true;
    return;
  }
  splitRulesLoading_ = true;
  splitRulesAfterImport_ = afterImport;
  windows_->setSplitRulesBusy(true);
  splitRulesRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "fetchSplitRules", splitRulesRequestId_, 1500, QString());
}

void VeltoAppShell::handleWindowSplitRulesFinished(quint64 requestId, const SplitRulesInfo& info,
                                                   const QString& errorMessage) {
  // An answer with any other identifier leaves the busy state alone; only the answer to the latest
  // load ends it.
  if (requestId != splitRulesRequestId_) return;
  // Copied before the reset below, because the choice of error text still needs it.
  const bool afterImport = splitRulesAfterImport_;
  splitRulesLoading_ = false;
  splitRulesAfterImport_ = false;
  windows_->setSplitRulesBusy(false);
  if (info.valid) {
    appState_->setSplitRules(info);
  } else if (afterImport) {
    windows_->showModeError(shellTr("Custom split rules updated, but rules could not be refreshed"));
  } else if (!splitRulesImportBusy_) {
    // Reached only when no import is running. A load that fails during one stays silent, since a
    // successful import asks for the rules again and a failed one shows its own error.
    windows_->showModeError(errorMessage.isEmpty() ? shellTr("Could not load split rules")
                                                   : errorMessage);
  }
}

void VeltoAppShell::importModeSplitRules(const QString& kind, const QString& content) {
  if (!ensureDaemonUsable()) return;
  const QString k = kind.trimmed().toLower();
  // A blank kind or a second import is dropped without a message. This comes before a new
  // identifier is taken, so the answer to the running import still matches.
  if (k.isEmpty() || splitRulesImportBusy_) return;
  splitRulesImportBusy_ = true;
  windows_->dismissNotification();
  windows_->setSplitRulesImportBusy(true);
  splitRuleImportRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "importSplitRules", splitRuleImportRequestId_, 30000, k, content);
}

void VeltoAppShell::handleWindowSplitRuleImportFinished(quint64 requestId,
                                                        const SplitRuleMutationInfo& info,
                                                        const QString& errorMessage) {
  if (requestId != splitRuleImportRequestId_) return;
  splitRulesImportBusy_ = false;
  windows_->setSplitRulesImportBusy(false);
  // A failed import neither accepts the editor nor reloads the rules; it only frees the busy state
  // and shows the error.
  if (!info.valid) {
    windows_->showModeError(errorMessage.isEmpty() ? shellTr("Could not import split rules")
                                                   : errorMessage);
    return;
  }
  windows_->acceptSplitRulesEditor();
  windows_->showNotification(info.changed
                                 ? shellTr("Custom split rules updated (%n rule(s))", info.count)
                                 : shellTr("Custom split rules unchanged"),
                             QString(), 5000);
  // Asked for even when the import changed nothing. If a load is already outstanding, this only
  // marks it as following an import and sends no second request.
  requestSplitRules(true);
}

// Takes any number of arguments, so the clear and reset changes can send none while the others
// pass a list or a policy.
template <typename... Args>
void VeltoAppShell::sendSplitDNSChange(const char* slot, const Args&... args) {
  // The daemon gate comes before beginSettingsRequest so that a refusal does not occupy the
  // settings request, which handleWindowSplitDNSFinished ends only for a change that was sent.
  if (!ensureDaemonUsable()) return;
  if (!beginSettingsRequest()) return;
  splitDNSRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, slot, splitDNSRequestId_, 30000, args...);
}

void VeltoAppShell::setSettingsSplitDNSLocal(const QStringList& servers) {
  sendSplitDNSChange("setSplitDNSLocal", servers);
}

void VeltoAppShell::setSettingsSplitDNSPolicy(const QString& policy) {
  sendSplitDNSChange("setSplitDNSPolicy", policy.trimmed());
}

void VeltoAppShell::clearSettingsSplitDNSLocal() { sendSplitDNSChange("clearSplitDNSLocal"); }

void VeltoAppShell::resetSettingsSplitDNS() { sendSplitDNSChange("resetSplitDNS"); }

void VeltoAppShell::requestSplitDNS() {
  // The load has its own flag and identifier and does not pass through beginSettingsRequest, so it
  // can be outstanding together with a change.
  if (splitDNSFetchInFlight_) return;
  splitDNSFetchInFlight_ = true;
  splitDNSFetchId_ = takeRequestId();
  invokeWorker(requestWorker_, "fetchSplitDNS", splitDNSFetchId_, 1500);
}

void VeltoAppShell::handleWindowSplitDNSFinished(quint64 requestId, const SplitDNSInfo& info,
                                                 const QString& errorMessage) {
  // Load and changes share this handler, and the identifier tells them apart. With load 7 and
  // change 8 outstanding, answer 8 ends the settings request and leaves the fetch flag set; answer
  // 7 does the reverse.
  const bool change = requestId == splitDNSRequestId_;
  if (change) {
    endSettingsRequest();
  } else if (requestId == splitDNSFetchId_) {
    splitDNSFetchInFlight_ = false;
  } else {
    return;
  }
  if (!info.valid) {
    // A failed load is silent and keeps the stored split DNS; its flag is already clear, so the
    // next load can be sent.
    if (change) {
      windows_->showSettingsError(errorMessage.isEmpty() ? shellTr("Could not update split DNS")
                                                         : errorMessage);
    }
    return;
  }
  appState_->setSplitDNS(info);
  if (!change) return;
  const QString warning = info.runtimeWarning.trimmed();
  windows_->showInfoNotification(warning.isEmpty() ? shellTr("Split DNS updated") : warning);
}

}  // namespace velto::gui
