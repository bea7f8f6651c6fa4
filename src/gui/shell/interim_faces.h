// The faces the program composes the shell with until the tray icon and the window controller
// exist: a tray that shows nothing and is never busy, and one window titled "Velto" that shows the
// last notification or error text and quits the program when closed, as a window without a tray
// does.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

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
};

// The program's one window for now.
class InterimWindow : public QWidget {
  Q_OBJECT

 public:
  explicit InterimWindow(QWidget* parent = nullptr);

  void setMessage(const QString& text);
  QString message() const { return label_->text(); }

 signals:
  // Once, after the window's first paint.
  void firstFramePainted();

 protected:
  bool event(QEvent* e) override;
  // Closing the window ends the program.
  void closeEvent(QCloseEvent* e) override;

 private:
  QLabel* label_;
  bool painted_ = false;
};

class InterimWindows : public ShellWindows {
  Q_OBJECT

 public:
  explicit InterimWindows(QObject* parent = nullptr);
  ~InterimWindows() override;

  // The window once shown; null before.
  InterimWindow* window() const { return window_; }

  void showNotification(const QString& text, const QString&, int) override { setMessage(text); }
  void showInfoNotification(const QString& text) override { setMessage(text); }
  void showSettingsError(const QString& text) override { setMessage(text); }
  void showAccountError(const QString& text) override { setMessage(text); }
  void showOperationError(const QString& text) override { setMessage(text); }
  void clearAccountError() override {}
  void clearLocationsMessage() override {}
  void setHideToTrayOnClose(bool) override {}
  void setDeleteOnClose(bool) override {}
  void setAccountBusy(bool) override {}
  void setPurchaseBusy(bool) override {}
  void setConnectionBusy(bool, bool, bool) override {}
  void setModeBusy(bool) override {}
  void setSettingsBusy(bool) override {}
  bool isMainWindowVisible() const override { return window_ != nullptr && window_->isVisible(); }
  bool isVpnPageVisible() const override { return false; }
  void deliverProfileContent(const QString&, const EditableProfileContent&,
                             const QString&) override {}

 public slots:
  void showOrRaise() override;
  void showAccount() override { showOrRaise(); }
  void showLocations() override { showOrRaise(); }

 signals:
  // The window's first frame (the start benchmark quits on it).
  void firstFramePainted();

 private:
  void setMessage(const QString& text);

  QPointer<InterimWindow> window_;
  QString message_;
};

}  // namespace velto::gui
