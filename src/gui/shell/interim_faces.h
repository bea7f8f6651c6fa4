// The tray face the program composes the shell with until the tray icon exists: it shows nothing
// and is never busy.
#pragma once

#include "gui/shell/shell_faces.h"

namespace velto::gui {

class InertTray : public ShellTray {
  Q_OBJECT

 public:
  using ShellTray::ShellTray;

  void start() override {}
  void setDeferCatalogWhileConnected(bool) override {}
  bool handleStatusUnavailable(DaemonServiceRecovery::State, const QString&, bool) override {
    return false;
  }
  void clearStatusRetry() override {}
  void invalidateStatusRequest() override {}
  void refreshAfterServiceRecovery() override {}
  void refreshStatusAndKillSwitch() override {}
  void refreshStatusNow() override {}
  void setDaemonUsable(bool, const QString&) override {}
  bool isCatalogRequestInFlight() const override { return false; }
  bool isBusy() const override { return false; }
  void setAccountBusy(bool) override {}
  void markNodeMenuDirty() override {}
  void beginConnectionOperation(quint64, const QString&, bool, bool) override {}
  QString beginNodeConnect(quint64, const QString&, const QString& label, bool) override {
    return label;
  }
  void beginLogout(quint64, bool) override {}
  bool readyForAutoConnectCancel() override { return true; }
  void notify(const QString&, const QString&) override {}
};

}  // namespace velto::gui
