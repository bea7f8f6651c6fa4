// The mode page: the transport (Automatic, WireGuard, VeltoVPN, Velto Proxy), the routing policy
// of VeltoVPN and of the proxy with their split options, and the local-network handling, under a
// status card of the mode in force. It renders only the state the main window pushes in and turns
// every choice into a request signal carrying a new mode record; a click that asks for nothing
// new only re-renders. It opens the region picker and the custom split-rules editor. GUI thread
// only.
#pragma once

#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/modes/kill_switch_confirm.h"
#include "gui/widgets/theme_palette.h"

class QDialog;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velto::gui {

class ToggleSwitch;

class ModePage : public QWidget {
  Q_OBJECT

 public:
  explicit ModePage(QWidget* parent = nullptr);
  ~ModePage() override;

  void updateFromState(const RuntimeInfo& runtime, const KillSwitchInfo& killSwitch,
                       const SplitRulesInfo& rules, bool modeBusy, bool settingsBusy,
                       bool rulesLoading, bool rulesSaving);
  void setModeBusy(bool busy);
  void setSettingsBusy(bool busy);
  void setSplitRulesLoading(bool loading);
  void setSplitRulesSaving(bool saving);
  // Shows a failed import in the open editor; false (and nothing changed) without one.
  bool showSplitRulesImportError(const QString& message);
  void applyTheme(const ThemePalette& palette);
  void acceptSplitRulesEditor();
  void scrollToLocalNetworkSection();
  void scrollToSplitRulesSection();

  // The runner of the page's confirmations and of the editor's close guard (runConfirmDialog
  // until set).
  void setConfirmRunner(ConfirmRunner run);

 signals:
  void setModeRequested(const velto::gui::ModeInfo& mode);
  void setLocalNetworkRequested(const QString& mode);
  void splitRulesRequested();
  void importSplitRulesRequested(const QString& kind, const QString& content);
  void openKillSwitchSettingsRequested();

 private:
  void refreshView();
  // The page's parts in the order it shows them, and their wiring.
  void addStatusCard(QVBoxLayout* page);
  void addConnectionModeCard(QVBoxLayout* cards);
  QList<QPushButton*> addVeltoVPNCard(QVBoxLayout* cards);
  QList<QPushButton*> addProxyCard(QVBoxLayout* cards);
  void addLocalNetworkCard(QVBoxLayout* cards);
  void groupRoutingButtons(const QList<QPushButton*>& vpn, const QList<QPushButton*>& proxy);
  void connectSplitControls();
  void addTransportButton(QPushButton* button, const ModeInfo& choice);
  void addRoutingButton(QPushButton* button, const ModeInfo& choice);
  void handleTransport(const ModeInfo& choice);
  ModeInfo resolveTransportChoice(const ModeInfo& choice) const;
  void requestMode(const ModeInfo& record);
  bool proxyBlockedByKillSwitch();
  void requestSplitChange(const ModeInfo& record, bool proxy);
  void setVeltoVPNDefaultRoute(const QString& route);
  void setVeltoVPNGFWList(bool on);
  void setVeltoVPNCustomRules(bool on);
  void setProxyDefaultRoute(const QString& route);
  void setProxyGFWList(bool on);
  void setLocalNetwork(const QString& choice);
  void openRegionPicker(int which);
  void openSplitRulesEditor();
  // The editor's kind buttons and Apply.
  void switchSplitRuleKind(const QString& kind);
  void applySplitRulesEditor();

  bool lockdown() const;
  bool killSwitchOn() const;
  bool known() const;
  bool veltoVPNActive() const;
  bool proxyActive() const;

  QLabel* statusTitle_ = nullptr;
  QLabel* statusDetail_ = nullptr;
  QScrollArea* scrollArea_ = nullptr;
  QFrame* localNetworkCard_ = nullptr;
  QLabel* localNetworkHelp_ = nullptr;
  QPushButton* lanDirect_ = nullptr;
  QPushButton* lanProtected_ = nullptr;
  QList<QPair<QPushButton*, ModeInfo>> transportButtons_;
  QList<QPair<QPushButton*, ModeInfo>> routingButtons_;
  QFrame* veltoVPNCard_ = nullptr;
  QWidget* veltoVPNSplitOptions_ = nullptr;
  QPushButton* veltoVPNDefaultTunnel_ = nullptr;
  QPushButton* veltoVPNDefaultDirect_ = nullptr;
  ToggleSwitch* veltoVPNGFWList_ = nullptr;
  ToggleSwitch* veltoVPNCustomRules_ = nullptr;
  QPushButton* customRulesEdit_ = nullptr;
  QPushButton* veltoVPNRegions_ = nullptr;
  QFrame* proxyCard_ = nullptr;
  QWidget* proxySplitOptions_ = nullptr;
  QPushButton* proxyDefaultProxy_ = nullptr;
  QPushButton* proxyDefaultDirect_ = nullptr;
  ToggleSwitch* proxyGFWList_ = nullptr;
  QPushButton* proxyRegions_ = nullptr;

  RuntimeInfo runtime_;
  KillSwitchInfo killSwitch_;
  SplitRulesInfo splitRules_;
  ThemePalette palette_;
  QPointer<QDialog> editor_;
  // The open editor as a bare address: its destroyed signal comes while it is no QDialog any
  // more, so it is matched by address, never through a cast.
  const QObject* editorIdentity_ = nullptr;
  ConfirmRunner confirm_;
  bool modeBusy_ = false;
  bool settingsBusy_ = false;
  bool rulesLoading_ = false;
  bool rulesSaving_ = false;
};

// A request record (not valid, no profile) of only a transport and a policy.
ModeInfo modeChoice(const QString& transport, const QString& policy);

}  // namespace velto::gui
