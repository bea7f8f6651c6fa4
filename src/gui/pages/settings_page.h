// The settings page: the daemon's settings (kill switch, system proxy, proxy listeners, split
// DNS, API URL, auto-connect, language), the GUI's own preferences (launch at login, show window
// on launch, show VPN IP, appearance), and the version, update, help-link and diagnostics
// actions. A pure view: it shows the last SettingsPageState the main window gave it and turns
// every control into a request signal; it never changes its snapshot itself, so a control the
// user moved goes back to the snapshot until the daemon's answer arrives. GUI thread only.
#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "gui/control/config_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"
#include "gui/modes/kill_switch_confirm.h"
#include "gui/widgets/theme_palette.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace velto::gui {

class ToggleSwitch;

// What the settings page shows, assembled by the main window from the application state and the
// GUI preferences.
struct SettingsPageState {
  RuntimeInfo runtime;
  KillSwitchInfo killSwitch;
  VersionInfo version;
  UpdateInfo update;
  APIURLConfigInfo apiURLConfig;
  LanguageConfigInfo languageConfig;
  SplitDNSInfo splitDNS;
  ConfigPaths configPaths;
  QString appearancePreference;
  bool showVPNIP = true;
  bool showWindowOnLaunch = true;
  bool launchAtLogin = false;
  bool settingsBusy = false;
  bool updateCheckBusy = false;
  bool operator==(const SettingsPageState&) const = default;
};

class SettingsPage : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsPage(QWidget* parent = nullptr);
  ~SettingsPage() override;

  void setState(const SettingsPageState& state);
  void setSettingsBusy(bool busy);
  void setUpdateCheckBusy(bool busy);
  void showError(const QString& message);
  void clearError();
  void applyTheme(const ThemePalette& palette);
  void scrollToSafetySection();

  // The runner of the kill-switch confirmations (runConfirmDialog until set).
  void setConfirmRunner(ConfirmRunner run);
  const SettingsPageState& state() const { return state_; }

 signals:
  void openRoutingModeRequested(bool splitRules);
  void setKillSwitchEnabledRequested(bool enabled);
  void setKillSwitchModeRequested(const QString& mode);
  void switchToAutoAndEnableKillSwitchRequested();
  void chooseModeForKillSwitchRequested();
  void setSystemProxyRequested(const QString& mode);
  void setAPIURLRequested(const QString& apiURL);
  void resetAPIURLRequested();
  void setAutoConnectRequested(const QString& value);
  void setLanguageRequested(const QString& source, const QString& language);
  void checkUpdateRequested();
  void setProxyListenersRequested(const QString& socksAddress, const QString& httpAddress);
  void setSplitDNSLocalRequested(const QStringList& servers);
  void setSplitDNSPolicyRequested(const QString& policy);
  void clearSplitDNSLocalRequested();
  void resetSplitDNSRequested();
  void repairDiagnosticsRequested();
  void openLogsRequested();
  void openExternalURLRequested(const QUrl& url);
  void appearancePreferenceRequested(const QString& preference);
  void showVPNIPRequested(bool enabled);
  void showWindowOnLaunchRequested(bool enabled);
  void launchAtLoginRequested(bool enabled);

 private:
  void refreshView();
  // The cards, each added to the page's column before it is filled, and the controls' wiring.
  void addGeneralCard(QVBoxLayout* cards);
  void addKillSwitchCard(QVBoxLayout* cards, int labelWidth);
  void addAppearanceCard(QVBoxLayout* cards, int labelWidth);
  void addAdvancedCard(QVBoxLayout* cards, int labelWidth);
  void addDiagnosticsCard(QVBoxLayout* cards);
  void addAboutCard(QVBoxLayout* cards);
  void connectControls();
  // The Proxy and Split DNS cards (settings_proxy_dns.cpp).
  QFrame* buildProxyCard(int labelWidth);
  QFrame* buildSplitDNSCard(int labelWidth);
  void refreshProxyAndDNS();
  void setSystemProxyPreference(const QString& value);
  void applyProxyListenAddress();
  void setSplitDNSPolicy(const QString& value);
  void applySplitDNSLocal();
  void clearSplitDNSLocal();
  void resetSplitDNS();
  // The kill-switch segments (settings_kill_switch.cpp).
  void setKillSwitchMode(const QString& requested);
  // The language row (language_selection.cpp).
  void openLanguagePicker();
  void applyLanguageChoice(const QString& key);

  void setAutoConnect(bool on);
  void setAppearance(const QString& value);
  void applyAPIURL();
  void resetAPIURL();

  SettingsPageState state_;
  ThemePalette palette_;
  ConfirmRunner confirm_;

  QLabel* message_ = nullptr;
  QScrollArea* scrollArea_ = nullptr;
  ToggleSwitch* launchAtLogin_ = nullptr;
  ToggleSwitch* autoConnect_ = nullptr;
  ToggleSwitch* showWindowOnLaunch_ = nullptr;
  QFrame* safetySection_ = nullptr;
  QLabel* killSwitchSummary_ = nullptr;
  QPushButton* killSwitchOff_ = nullptr;
  QPushButton* killSwitchOn_ = nullptr;
  QPushButton* killSwitchLockdown_ = nullptr;
  QWidget* exceptions_ = nullptr;
  QLabel* lanException_ = nullptr;
  QLabel* splitException_ = nullptr;
  QLabel* systemProxySummary_ = nullptr;
  QPushButton* systemProxyOff_ = nullptr;
  QPushButton* systemProxyOn_ = nullptr;
  QPushButton* systemProxyLock_ = nullptr;
  QLineEdit* proxyListen_ = nullptr;
  QPushButton* proxyListenApply_ = nullptr;
  QLabel* proxyListeners_ = nullptr;
  QLabel* proxyAccess_ = nullptr;
  QLabel* dnsConfiguredPolicy_ = nullptr;
  QList<QPair<QPushButton*, QString>> dnsPolicyButtons_;
  QLabel* dnsConfiguredLocal_ = nullptr;
  QLineEdit* dnsLocal_ = nullptr;
  QPushButton* dnsApply_ = nullptr;
  QPushButton* dnsClear_ = nullptr;
  QPushButton* dnsReset_ = nullptr;
  QLabel* dnsSummary_ = nullptr;
  QPushButton* themeSystem_ = nullptr;
  QPushButton* themeLight_ = nullptr;
  QPushButton* themeDark_ = nullptr;
  QPushButton* language_ = nullptr;
  ToggleSwitch* showVPNIP_ = nullptr;
  QLabel* apiURLSummary_ = nullptr;
  QLineEdit* apiURL_ = nullptr;
  QPushButton* apiURLApply_ = nullptr;
  QPushButton* apiURLReset_ = nullptr;
  QLabel* logPath_ = nullptr;
  QPushButton* repair_ = nullptr;
  QLabel* versionSummary_ = nullptr;
  QPushButton* checkUpdate_ = nullptr;
};

// The width of every control label of the page, from the page's font at weight 500.
int controlLabelWidth(const QFont& font);
// A host gets "https://", "//host" gets "https:", a text with a scheme stays; blank gives empty.
QString normalizeAPIURL(const QString& text);
QString settingsVersionText(const SettingsPageState& state);
bool isNonProxyTransport(const QString& transport);

}  // namespace velto::gui
