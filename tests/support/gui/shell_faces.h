// Recording doubles of the shell's two faces (header-only): every call the shell makes is one
// line of the shared log, "name(arg, ...)", in order; the answers of isBusy,
// readyForAutoConnectCancel, handleStatusUnavailable, isCatalogRequestInFlight, isVpnPageVisible,
// isMainWindowVisible and openPurchaseURL are scripted.
//
//   auto log = std::make_shared<FaceLog>();
//   ShellTray* tray = new RecordingTray(log, shell);  // what a test's ShellParts::makeTray makes
//   ...
//   EXPECT_THAT(log->lines, Contains("setDaemonUsable(false, Checking Velto service
//   compatibility...)"));
//
// Threads: the GUI thread only, as the faces.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "gui/shell/app_shell.h"
#include "gui/shell/shell_faces.h"

namespace velto::testing {

// Turns the calls the shell makes on its tray and its windows into lines of text that a test can
// compare. Both doubles append to one FaceLog, so a test reads the calls in the order they
// happened across the two, with the prefixes "tray." and "windows." telling them apart. A method
// that must answer returns a public field set by the test, or a fixed value, and no logged call
// ever changes those fields. The log is held by shared pointer, so it stays readable after the
// doubles that wrote to it are gone.
struct FaceLog {
  QStringList lines;
  void add(const QString& name, const QStringList& args = {}) {
    // Arguments are joined as given, without quotes or escaping. A call without arguments still
    // gets its parentheses, as in "tray.start()", and an empty argument keeps its separator, so
    // {"false", ""} ends in "(false, )".
    lines << name + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')');
  }
  // The lines that begin with name.
  QStringList of(const QString& name) const {
    // The escaped parenthesis ends the name, so "tray.refreshStatus" does not pick up
    // "tray.refreshStatusNow()". The name itself is read as part of the regular expression, where
    // a dot matches any character.
    return lines.filter(QRegularExpression(QStringLiteral("^") + name + QStringLiteral("\\(")));
  }
};

// Spells flags as words, so that expected lines read "true" and "false" rather than 1 and 0.
inline QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

class RecordingTray : public gui::ShellTray {
 public:
  // The log must not be null, since the methods use it unchecked. The parent goes to the base
  // class; the test keeps its own pointer to the log to read it.
  RecordingTray(std::shared_ptr<FaceLog> log, QObject* parent)
      : gui::ShellTray(parent), log_(std::move(log)) {}

  // Answers are read at the moment of the call, so a test may change one between two steps. With
  // the defaults the tray is idle and agrees to an auto-connect cancel.
  bool busy = false;
  bool autoConnectCancelReady = true;
  bool statusUnavailableAnswer = false;
  bool catalogRequestInFlight = false;

  void start() override { log_->add("tray.start"); }
  void setDeferCatalogWhileConnected(bool defer) override {
    log_->add("tray.setDeferCatalogWhileConnected", {boolText(defer)});
  }
  bool handleStatusUnavailable(gui::DaemonServiceRecovery::State state, const QString& error,
                               bool noReply) override {
    // The state is logged as the number of its enumerator, so an expected line needs the same
    // cast.
    log_->add("tray.handleStatusUnavailable",
              {QString::number(static_cast<int>(state)), error, boolText(noReply)});
    return statusUnavailableAnswer;
  }
  void clearStatusRetry() override { log_->add("tray.clearStatusRetry"); }
  void invalidateStatusRequest() override { log_->add("tray.invalidateStatusRequest"); }
  void refreshAfterServiceRecovery() override { log_->add("tray.refreshAfterServiceRecovery"); }
  void refreshStatusAndKillSwitch() override { log_->add("tray.refreshStatusAndKillSwitch"); }
  void refreshStatusNow() override { log_->add("tray.refreshStatusNow"); }
  void setDaemonUsable(bool usable, const QString& message) override {
    log_->add("tray.setDaemonUsable", {boolText(usable), message});
  }
  // This query and isBusy leave no line in the log, so however often the shell polls them, the
  // recorded sequence stays the same.
  bool isCatalogRequestInFlight() const override { return catalogRequestInFlight; }
  bool isBusy() const override { return busy; }
  // Only logged: isBusy goes on answering from the busy field, which the test sets itself.
  void setAccountBusy(bool b) override { log_->add("tray.setAccountBusy", {boolText(b)}); }
  void markNodeMenuDirty() override { log_->add("tray.markNodeMenuDirty"); }
  void beginConnectionOperation(quint64 id, const QString& text, bool fromTray,
                                bool cancellable) override {
    log_->add("tray.beginConnectionOperation",
              {QString::number(id), text, boolText(fromTray), boolText(cancellable)});
  }
  QString beginNodeConnect(quint64 id, const QString& node, const QString& label,
                           bool fromTray) override {
    log_->add("tray.beginNodeConnect", {QString::number(id), node, label, boolText(fromTray)});
    // Hands the label back unchanged, so the text the shell receives here is exactly the one it
    // passed in.
    return label;
  }
  void beginLogout(quint64 id, bool fromTray) override {
    log_->add("tray.beginLogout", {QString::number(id), boolText(fromTray)});
  }
  bool readyForAutoConnectCancel() override {
    // Unlike the const queries this one is logged, so a test can check that the shell asked as
    // well as script the answer.
    log_->add("tray.readyForAutoConnectCancel");
    return autoConnectCancelReady;
  }
  void notify(const QString& title, const QString& text) override {
    log_->add("tray.notify", {title, text});
  }

 private:
  std::shared_ptr<FaceLog> log_;
};

// Takes the same log as the tray double when a test wants the order between the two; with separate
// logs that order is lost.
class RecordingWindows : public gui::ShellWindows {
 public:
  RecordingWindows(std::shared_ptr<FaceLog> log, QObject* parent)
      : gui::ShellWindows(parent), log_(std::move(log)) {}

  bool vpnPageVisible = false;
  bool mainWindowVisible = false;
  bool purchaseURLOpens = true;

  void showNotification(const QString& text, const QString& kind, int timeoutMs) override {
    log_->add("windows.showNotification", {text, kind, QString::number(timeoutMs)});
  }
  void showInfoNotification(const QString& text) override {
    log_->add("windows.showInfoNotification", {text});
  }
  void showSettingsError(const QString& text) override {
    log_->add("windows.showSettingsError", {text});
  }
  void showAccountError(const QString& text) override {
    log_->add("windows.showAccountError", {text});
  }
  void showOperationError(const QString& text) override {
    log_->add("windows.showOperationError", {text});
  }
  void clearAccountError() override { log_->add("windows.clearAccountError"); }
  void clearLocationsMessage() override { log_->add("windows.clearLocationsMessage"); }
  void setHideToTrayOnClose(bool b) override {
    log_->add("windows.setHideToTrayOnClose", {boolText(b)});
  }
  void setDeleteOnClose(bool b) override { log_->add("windows.setDeleteOnClose", {boolText(b)}); }
  void setAccountBusy(bool b) override { log_->add("windows.setAccountBusy", {boolText(b)}); }
  void setPurchaseBusy(bool b) override { log_->add("windows.setPurchaseBusy", {boolText(b)}); }
  void setConnectionBusy(bool busy, bool disconnecting, bool canceling) override {
    // Three flags in a row are told apart by position alone: busy, disconnecting, canceling. A
    // cancel in progress could read "windows.setConnectionBusy(true, false, true)".
    log_->add("windows.setConnectionBusy",
              {boolText(busy), boolText(disconnecting), boolText(canceling)});
  }
  void setModeBusy(bool b) override { log_->add("windows.setModeBusy", {boolText(b)}); }
  void setSettingsBusy(bool b) override { log_->add("windows.setSettingsBusy", {boolText(b)}); }
  // The visibility queries are not logged. Showing calls such as showOrRaise do not alter them
  // either, so a test that needs a visible window sets the field.
  bool isMainWindowVisible() const override { return mainWindowVisible; }
  bool isVpnPageVisible() const override { return vpnPageVisible; }
  void deliverProfileContent(const QString& token, const gui::EditableProfileContent&,
                             const QString& error) override {
    // The profile content is left out of the line; only the token and the error can be checked
    // through the log.
    log_->add("windows.deliverProfileContent", {token, error});
  }
  void dismissNotification() override { log_->add("windows.dismissNotification"); }
  void applyProfilesResult(const gui::ProfilesInfo& profiles, const QString& error) override {
    QStringList ids;
    // Profiles become one argument of id:name pairs split by spaces. Two valid profiles without an
    // error give "windows.applyProfilesResult(true, p1:Home p2:Work, )". The selected profile is
    // not recorded.
    for (const gui::ProfileInfo& p : profiles.profiles) ids << p.id + QLatin1Char(':') + p.name;
    log_->add("windows.applyProfilesResult",
              {boolText(profiles.valid), ids.join(QLatin1Char(' ')), error});
  }
  void applyProfileMutationResult(int operation, const QString& id, const QString& error) override {
    log_->add("windows.applyProfileMutationResult", {QString::number(operation), id, error});
  }
  void setPendingConnection(const QString& node, const QString& label, bool smart) override {
    log_->add("windows.setPendingConnection", {node, label, boolText(smart)});
  }
  void showProfileError(const QString& text) override {
    log_->add("windows.showProfileError", {text});
  }
  void showModeError(const QString& text) override { log_->add("windows.showModeError", {text}); }
  void showModeBusyNow() override { log_->add("windows.showModeBusyNow"); }
  void showSettingsBusyNow() override { log_->add("windows.showSettingsBusyNow"); }
  void clearSettingsError() override { log_->add("windows.clearSettingsError"); }
  void openLogDirectory(const gui::ConfigPaths& paths) override {
    // Records only the log directory out of the paths, and opens nothing.
    log_->add("windows.openLogDirectory", {paths.logDir});
  }
  bool openPurchaseURL(const QUrl& url) override {
    log_->add("windows.openPurchaseURL", {url.toString()});
    // No browser is started; setting purchaseURLOpens to false plays a link that could not be
    // opened.
    return purchaseURLOpens;
  }
  void setSplitRulesBusy(bool b) override {
    log_->add("windows.setSplitRulesBusy", {boolText(b)});
  }
  void setSplitRulesImportBusy(bool b) override {
    log_->add("windows.setSplitRulesImportBusy", {boolText(b)});
  }
  void acceptSplitRulesEditor() override { log_->add("windows.acceptSplitRulesEditor"); }
  void setUpdateCheckBusy(bool b) override {
    log_->add("windows.setUpdateCheckBusy", {boolText(b)});
  }
  void showUpdateDialog(const gui::UpdateInfo& info) override {
    log_->add("windows.showUpdateDialog",
              {QString::number(info.versionNum), boolText(info.forceUpgrade)});
  }
  // The state, the version number, the bytes and the error code.
  void showUpdateDownload(const gui::GUIUpdateDownloadInfo& info) override {
    log_->add("windows.showUpdateDownload",
              {info.state, QString::number(info.versionNum),
               QString::number(info.bytesDownloaded), info.errorCode});
  }
  void showUpdateDownloadLinkError(const QString& text) override {
    log_->add("windows.showUpdateDownloadLinkError", {text});
  }
  void setUpdateStatusMessage(const QString& text, const QString& role) override {
    log_->add("windows.setUpdateStatusMessage", {text, role});
  }
  void dismissUpdateDialog() override { log_->add("windows.dismissUpdateDialog"); }
  bool openUpdateDownloadLink(const gui::UpdateInfo& info) override {
    log_->add("windows.openUpdateDownloadLink", {info.recommended});
    // The answer is fixed, so a failed opening cannot be scripted here as it can for the purchase
    // link.
    return true;
  }
  // The scripted answer of runInstaller; false plays an installer that did not start.
  bool installerStarts = true;
  bool runInstaller(const QString& path, const gui::UpdateInfo& offer,
                    const gui::ConfigPaths& paths, qint64 versionNum) override {
    // Starts no process. The offer's version number comes second and the separately passed one
    // last, so a test can see when the two differ, as with 12 in the offer and 11 passed.
    log_->add("windows.runInstaller", {path, QString::number(offer.versionNum),
                                       offer.artifactSHA256, paths.configDir,
                                       QString::number(versionNum)});
    return installerStarts;
  }
  void showOrRaise() override { log_->add("windows.showOrRaise"); }
  void showModePage() override { log_->add("windows.showModePage"); }
  void showAccount() override { log_->add("windows.showAccount"); }
  void showLocations() override { log_->add("windows.showLocations"); }

 private:
  std::shared_ptr<FaceLog> log_;
};

}  // namespace velto::testing
