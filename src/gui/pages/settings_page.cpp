/*
 * Builds the page's cards once, wires their controls, and from then on redraws them from one
 * snapshot, state_. The constructor creates the widgets first and connects them last, because both
 * the wiring and refreshView dereference the stored pointers without a null check. New data comes
 * in through setState or the two busy setters, which store it and call refreshView. A user action
 * is compared with the snapshot and then leaves as a signal; where it would change nothing, the
 * handlers mostly just redraw. The free functions hold the text rules for versions, the API
 * address and label widths.
 */
#include "gui/pages/settings_page.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/pages/language_selection.h"
#include "gui/pages/page_widgets.h"
#include "gui/text/website_links.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// The context is spelled out because tr() in a class inside velto::gui would look under the
// qualified class name, and texts stored under "SettingsPage" would not be found.
QString settingsTr(const char* text) { return QCoreApplication::translate("SettingsPage", text); }

ToggleSwitch* namedSwitch(const char* objectName) {
  auto* toggle = new ToggleSwitch;
  toggle->setObjectName(QString::fromLatin1(objectName));
  return toggle;
}

// The row has no parent yet, so the caller must put it in a layout. The buttons become its
// children through addWidget, and the closing stretch keeps them together at the leading edge
// instead of spreading them over the width.
QWidget* buttonRow(const QList<QPushButton*>& buttons) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  for (QPushButton* b : buttons) layout->addWidget(b);
  layout->addStretch(1);
  return row;
}

void setSwitchState(ToggleSwitch* toggle, bool enabled, bool checked) {
  // Signals stay blocked until the function returns, so a redraw from the snapshot cannot come
  // back through connectControls as if the user had moved the switch.
  const QSignalBlocker blocker(toggle);
  toggle->setEnabled(enabled);
  toggle->setChecked(checked);
}

// Reduces the runtime text to exactly "on" or "off", so that callers can compare it directly: " ON
// " gives "on", while an empty or unknown text gives "off".
QString autoConnectValue(const RuntimeInfo& runtime) {
  return runtime.autoConnect.trimmed().toLower() == QLatin1String("on") ? QStringLiteral("on")
                                                                        : QStringLiteral("off");
}

}  // namespace

// Measures the translated texts, so the result depends on the language in force when the page is
// built. A row with a new, longer label has to be listed here too, or its control will no longer
// line up with the others.
int controlLabelWidth(const QFont& pageFont) {
  QFont font = pageFont;
  font.setWeight(QFont::Medium);
  const QFontMetrics metrics(font);
  int width = 96;
  for (const QString& text :
       {settingsTr("Kill Switch"), QCoreApplication::translate("ModePage", "System Proxy"),
        settingsTr("Listen Address"), settingsTr("Policy"), settingsTr("Local DNS"),
        settingsTr("Theme"), settingsTr("Language"), settingsTr("API URL")}) {
    // 96 is the floor and 8 the gap after the text: a label 80 pixels wide asks for 88 and leaves
    // 96, one of 110 raises the width to 118.
    width = std::max(width, metrics.horizontalAdvance(text) + 8);
  }
  return width;
}

QString normalizeAPIURL(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return {};
  const QString lower = t.toLower();
  // Only the comparison uses the lower-cased copy; the text itself goes back trimmed but with its
  // case kept, since paths may be case-sensitive.
  if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://")) ||
      t.contains(QLatin1String("://"))) {
    return t;
  }
  // Has to come before the general case, which would turn "//host" into an address with four
  // slashes.
  if (t.startsWith(QLatin1String("//"))) return QStringLiteral("https:%1").arg(t);
  return QStringLiteral("https://%1").arg(t);
}

QString settingsVersionText(const SettingsPageState& state) {
  QStringList lines;
  QString gui = QCoreApplication::applicationVersion().trimmed();
  // The application's own version comes first; the update record only fills in when that is blank.
  // If both are missing the line still appears, with "Unavailable".
  if (gui.isEmpty() && state.update.valid) gui = state.update.currentVersion.trimmed();
  lines.append(settingsTr("GUI Version: %1").arg(gui.isEmpty() ? settingsTr("Unavailable") : gui));
  QString cli;
  // The version answer is preferred, and the daemon version in the runtime record stands in when
  // that answer is invalid or blank. Unlike the GUI line, this one is dropped when neither has a
  // text.
  if (state.version.valid && !state.version.version.trimmed().isEmpty()) {
    cli = state.version.version.trimmed();
  } else {
    cli = state.runtime.daemonVersion.trimmed();
  }
  if (!cli.isEmpty()) lines.append(settingsTr("CLI Version: %1").arg(cli));
  if (state.version.valid && !state.version.compatible) {
    lines.append(settingsTr("Velto GUI and daemon are incompatible"));
  }
  // Without a valid update record there is no line at all, so "Up to date" appears only after a
  // check has really answered.
  if (state.update.valid) {
    lines.append(state.update.updateAvailable
                     ? settingsTr("Update available: %1")
                           .arg(displayVersion(state.update.versionCode, state.update.versionNum,
                                               settingsTr("latest")))
                     : settingsTr("Up to date"));
  }
  return lines.join(QLatin1Char('\n'));
}

// An exact match: an empty or unknown transport counts as non-proxy.
bool isNonProxyTransport(const QString& transport) { return transport != QLatin1String("proxy"); }

// Starts with the light palette and the standard dialog runner until applyTheme and
// setConfirmRunner replace them. Nothing is rendered here, so the placeholder texts given at
// creation stay until the first refreshView.
SettingsPage::SettingsPage(QWidget* parent)
    : QWidget(parent), palette_(themePalette(ColorScheme::Light)), confirm_(runConfirmDialog) {
  const int W = controlLabelWidth(font());
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(12);
  // Sits above the scroll area, not inside it, so an error stays in sight however far the cards
  // are scrolled.
  message_ = createMutedWrappedLabel({});
  message_->setObjectName(QStringLiteral("VeltoSettingsMessage"));
  message_->hide();
  page->addWidget(message_);

  QVBoxLayout* cards = addPageScrollColumn(page, QStringLiteral("VeltoSettings"), &scrollArea_);

  // The cards in the order a user reads them, most used first.
  addGeneralCard(cards);
  addKillSwitchCard(cards, W);
  // Proxy and split DNS, whose rows their own file builds.
  cards->addWidget(buildProxyCard(W));
  cards->addWidget(buildSplitDNSCard(W));
  addAppearanceCard(cards, W);
  addAdvancedCard(cards, W);
  addDiagnosticsCard(cards);
  addAboutCard(cards);
  cards->addStretch(1);

  // One group per set, so checking a theme never unchecks a kill-switch segment. Within an
  // exclusive group a click cannot uncheck the current button, and checking another one releases
  // it.
  for (const auto& buttons :
       {QList<QPushButton*>{killSwitchOff_, killSwitchOn_, killSwitchLockdown_},
        QList<QPushButton*>{themeSystem_, themeLight_, themeDark_}}) {
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (QPushButton* b : buttons) group->addButton(b);
  }
  connectControls();
}

void SettingsPage::addGeneralCard(QVBoxLayout* cards) {
  // The general switches.
  QVBoxLayout* layout = nullptr;
  // createPageCard hands back the card's inner layout through the last argument; the pointer is
  // null before this call, so rows can only be added after it.
  cards->addWidget(
      createPageCard(QStringLiteral("VeltoStatusCard"), settingsTr("General"), &layout));
  launchAtLogin_ = namedSwitch("VeltoSettingsLaunchAtLoginToggle");
  autoConnect_ = namedSwitch("VeltoSettingsAutoConnectToggle");
  showWindowOnLaunch_ = namedSwitch("VeltoSettingsShowWindowOnLaunchToggle");
  layout->addWidget(createToggleRow(settingsTr("Launch Velto at login"), launchAtLogin_));
  layout->addWidget(createToggleRow(settingsTr("Connect when Velto launches"), autoConnect_));
  layout->addWidget(
      createToggleRow(settingsTr("Show window when Velto launches"), showWindowOnLaunch_));
  layout->addWidget(createMutedWrappedLabel(
      settingsTr("When off, Velto starts in the tray only. Changing the interface language still "
                 "reopens the window.")));
}

void SettingsPage::addKillSwitchCard(QVBoxLayout* cards, int W) {
  // Safety: the kill switch and its exceptions, the card "Open Settings" scrolls to.
  QVBoxLayout* layout = nullptr;
  // Kept as a member because scrollToSafetySection needs the card itself as its target.
  safetySection_ = createPageCard(QStringLiteral("VeltoSettingsSafetySection"),
                                  settingsTr("Kill Switch"), &layout);
  cards->addWidget(safetySection_);
  layout->addWidget(createMutedWrappedLabel(
      settingsTr("Block internet traffic whenever the VPN is not connected.")));
  killSwitchSummary_ = createMutedWrappedLabel(settingsTr("Kill Switch: unavailable"));
  killSwitchSummary_->setObjectName(QStringLiteral("VeltoSettingsKillSwitchSummary"));
  layout->addWidget(killSwitchSummary_);
  killSwitchOff_ = createSegmentButton("VeltoSettingsKillSwitchOff", settingsTr("Off"));
  killSwitchOn_ = createSegmentButton("VeltoSettingsKillSwitchOn", settingsTr("On"));
  killSwitchLockdown_ =
      createSegmentButton("VeltoSettingsKillSwitchLockdown", settingsTr("Lockdown"));
  // A screen reader would otherwise announce only "Off" or "On", without saying what is switched.
  killSwitchOff_->setAccessibleName(settingsTr("Kill Switch Off"));
  killSwitchOn_->setAccessibleName(settingsTr("Kill Switch On"));
  killSwitchLockdown_->setAccessibleName(settingsTr("Kill Switch Lockdown"));
  layout->addWidget(createSegmentedControl(
      settingsTr("Kill Switch"), {killSwitchOff_, killSwitchOn_, killSwitchLockdown_}, W));
  layout->addWidget(createMutedWrappedLabel(
      settingsTr("Lockdown uses global VPN routing, protects the local network, and closes active "
                 "VeltoVPN Direct sessions. Essential Velto and network setup traffic remains "
                 "allowed.")));
  // Both notes and the button share this container. refreshView shows each note on its own and the
  // container when at least one applies, so the button never stands there without a reason beside
  // it.
  exceptions_ = new QWidget;
  exceptions_->setObjectName(QStringLiteral("VeltoSettingsKillSwitchExceptions"));
  auto* exceptionsRow = new QHBoxLayout(exceptions_);
  exceptionsRow->setContentsMargins(0, 0, 0, 0);
  exceptionsRow->setSpacing(8);
  auto* notes = new QVBoxLayout;
  notes->setContentsMargins(0, 0, 0, 0);
  notes->setSpacing(6);
  lanException_ =
      createMutedWrappedLabel(settingsTr("Local network stays direct while Kill Switch is on."));
  lanException_->setObjectName(QStringLiteral("VeltoSettingsKillSwitchLANExceptionText"));
  splitException_ = createMutedWrappedLabel(settingsTr(
      "While VeltoVPN Split is connected, traffic routed Direct by the split settings "
      "bypasses the VPN even with Kill Switch on; sites may see your network's exit IP."));
  splitException_->setObjectName(QStringLiteral("VeltoSettingsKillSwitchSplitExceptionText"));
  notes->addWidget(lanException_);
  notes->addWidget(splitException_);
  exceptionsRow->addLayout(notes, 1);
  auto* changeInMode = new QPushButton(settingsTr("Change in Mode"));
  changeInMode->setObjectName(QStringLiteral("VeltoSettingsRoutingExceptionLink"));
  changeInMode->setAccessibleName(QStringLiteral("%1: %2").arg(
      QCoreApplication::translate("ModePage", "Routing"), changeInMode->text()));
  exceptionsRow->addWidget(changeInMode);
  exceptions_->hide();
  layout->addWidget(exceptions_);
  // The split test runs at the click, not when the page is built, so the signal carries the
  // routing of the latest snapshot.
  connect(changeInMode, &QPushButton::clicked, this,
          [this] { emit openRoutingModeRequested(isVeltoVPNSplit(state_.runtime.mode)); });
}

void SettingsPage::addAppearanceCard(QVBoxLayout* cards, int W) {
  QVBoxLayout* layout = nullptr;
  cards->addWidget(
      createPageCard(QStringLiteral("VeltoStatusCard"), settingsTr("Appearance"), &layout));
  themeSystem_ = createSegmentButton("VeltoAppearanceSystem", settingsTr("System"));
  themeLight_ = createSegmentButton("VeltoAppearanceLight", settingsTr("Light"));
  themeDark_ = createSegmentButton("VeltoAppearanceDark", settingsTr("Dark"));
  layout->addWidget(
      createSegmentedControl(settingsTr("Theme"), {themeSystem_, themeLight_, themeDark_}, W));
  auto* languageRow = new QWidget;
  auto* languageLayout = new QHBoxLayout(languageRow);
  languageLayout->setContentsMargins(0, 0, 0, 0);
  languageLayout->setSpacing(8);
  auto* languageLabel = new QLabel(settingsTr("Language"));
  languageLabel->setObjectName(QStringLiteral("VeltoFormLabel"));
  languageLabel->setProperty("veltoControlLabel", true);
  languageLabel->setMinimumWidth(W);
  language_ = createMenuButton(QStringLiteral("VeltoSettingsLanguage"), 32);
  // The buddy ties the label to the button, so accessibility tools can report the label for it.
  languageLabel->setBuddy(language_);
  languageLayout->addWidget(languageLabel);
  languageLayout->addWidget(language_, 1);
  layout->addWidget(languageRow);
  layout->addWidget(createMutedWrappedLabel(settingsTr("Server content uses the same language.")));
  showVPNIP_ = namedSwitch("VeltoSettingsShowVPNIPToggle");
  layout->addWidget(createToggleRow(settingsTr("Show VPN IP"), showVPNIP_));
}

void SettingsPage::addAdvancedCard(QVBoxLayout* cards, int W) {
  // The API address, which most users never change.
  QVBoxLayout* layout = nullptr;
  cards->addWidget(
      createPageCard(QStringLiteral("VeltoStatusCard"), settingsTr("Advanced"), &layout));
  apiURLSummary_ = createMutedWrappedLabel(settingsTr("API URL: default"));
  apiURLSummary_->setObjectName(QStringLiteral("VeltoSettingsAPIURLSummary"));
  layout->addWidget(apiURLSummary_);
  apiURL_ = new QLineEdit;
  apiURL_->setObjectName(QStringLiteral("VeltoSettingsAPIURL"));
  apiURL_->setPlaceholderText(settingsTr("Default API URL"));
  forceLeftToRightLineEdit(apiURL_);
  apiURLApply_ = createPushButton("VeltoSettingsAPIURLApply", settingsTr("Apply"));
  apiURLReset_ = createPushButton("VeltoSettingsAPIURLReset", settingsTr("Reset"));
  layout->addWidget(createFormRow(settingsTr("API URL"), apiURL_, {apiURLApply_, apiURLReset_}, W));
}

void SettingsPage::addDiagnosticsCard(QVBoxLayout* cards) {
  // Logs and repair.
  QVBoxLayout* layout = nullptr;
  cards->addWidget(
      createPageCard(QStringLiteral("VeltoStatusCard"), settingsTr("Diagnostics"), &layout));
  logPath_ = createMutedWrappedLabel(settingsTr("Log directory unavailable"));
  logPath_->setObjectName(QStringLiteral("VeltoSettingsLogPath"));
  layout->addWidget(logPath_);
  QPushButton* openLogs = createPushButton("VeltoSettingsOpenLogs", settingsTr("Open Logs"));
  repair_ = createPushButton("VeltoSettingsRepair", settingsTr("Repair"));
  layout->addWidget(buttonRow({openLogs, repair_}));
  // Wired here because the button is not kept as a member; repair_ is, since refreshView has to
  // disable it, and connectControls wires it.
  connect(openLogs, &QPushButton::clicked, this, [this] { emit openLogsRequested(); });
}

void SettingsPage::addAboutCard(QVBoxLayout* cards) {
  // The versions and the website's pages, last.
  QVBoxLayout* layout = nullptr;
  cards->addWidget(createPageCard(QStringLiteral("VeltoStatusCard"), settingsTr("About"), &layout));
  versionSummary_ = createMutedWrappedLabel(settingsTr("Version: unavailable"));
  versionSummary_->setObjectName(QStringLiteral("VeltoSettingsVersionSummary"));
  // Lets the user select and copy the versions, for instance into a support request.
  versionSummary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(versionSummary_);
  checkUpdate_ = createPushButton("VeltoSettingsCheckUpdate", settingsTr("Check for Updates"));
  QPushButton* download =
      createPushButton("VeltoSettingsOpenDownloadPage", settingsTr("Open Download Page"));
  layout->addWidget(buttonRow({checkUpdate_, download}));
  QPushButton* faq = createPushButton("VeltoSettingsFAQ", settingsTr("FAQ"));
  QPushButton* privacy = createPushButton("VeltoSettingsPrivacy", settingsTr("Privacy"));
  QPushButton* terms = createPushButton("VeltoSettingsTerms", settingsTr("Terms"));
  layout->addWidget(buttonRow({faq, privacy, terms}));
  // The lambda captures the bare pointer, so pagePath must outlive the button; the string literals
  // below do. A null path selects the download page. The language is read at the click, so the
  // links follow a language change without being wired again.
  const auto link = [this](QPushButton* button, const char* pagePath) {
    connect(button, &QPushButton::clicked, this, [this, pagePath] {
      const QString language = websiteLanguage(settingsLanguageConfig(state_));
      emit openExternalURLRequested(pagePath == nullptr
                                        ? websiteDownloadURL(language)
                                        : websitePageURL(QString::fromLatin1(pagePath), language));
    });
  };
  link(download, nullptr);
  link(faq, "faq");
  link(privacy, "privacy-policy");
  link(terms, "terms-of-service");
}

// Needs all the controls it names to exist, so it runs after the cards are built. The switches
// report a wish through toggleRequested, and the handlers pass it on without touching state_.
void SettingsPage::connectControls() {
  connect(launchAtLogin_, &ToggleSwitch::toggleRequested, this, [this](bool requested) {
    // A wish equal to the snapshot needs no request; the redraw brings the switch back in line
    // with it. With launchAtLogin false, asking for false ends here and asking for true is
    // emitted.
    if (requested == state_.launchAtLogin) return refreshView();
    clearError();
    emit launchAtLoginRequested(requested);
  });
  connect(showWindowOnLaunch_, &ToggleSwitch::toggleRequested, this, [this](bool requested) {
    if (requested == state_.showWindowOnLaunch) return refreshView();
    clearError();
    emit showWindowOnLaunchRequested(requested);
  });
  connect(showVPNIP_, &ToggleSwitch::toggleRequested, this, [this](bool requested) {
    if (requested == state_.showVPNIP) return refreshView();
    clearError();
    emit showVPNIPRequested(requested);
  });
  connect(autoConnect_, &ToggleSwitch::toggleRequested, this,
          [this](bool on) { setAutoConnect(on); });
  connect(killSwitchOff_, &QPushButton::clicked, this, [this] { setKillSwitchMode("off"); });
  connect(killSwitchOn_, &QPushButton::clicked, this, [this] { setKillSwitchMode("on"); });
  connect(killSwitchLockdown_, &QPushButton::clicked, this,
          [this] { setKillSwitchMode("lockdown"); });
  connect(themeSystem_, &QPushButton::clicked, this, [this] { setAppearance("system"); });
  connect(themeLight_, &QPushButton::clicked, this, [this] { setAppearance("light"); });
  connect(themeDark_, &QPushButton::clicked, this, [this] { setAppearance("dark"); });
  connect(language_, &QPushButton::clicked, this, [this] { openLanguagePicker(); });
  connect(apiURLApply_, &QPushButton::clicked, this, [this] { applyAPIURL(); });
  // Return in the field takes the same path as the button, so both get the same checks and the
  // same normalised address.
  connect(apiURL_, &QLineEdit::returnPressed, this, [this] { applyAPIURL(); });
  connect(apiURLReset_, &QPushButton::clicked, this, [this] { resetAPIURL(); });
  connect(repair_, &QPushButton::clicked, this, [this] {
    if (state_.settingsBusy) return;
    clearError();
    emit repairDiagnosticsRequested();
  });
  connect(checkUpdate_, &QPushButton::clicked, this, [this] {
    if (state_.updateCheckBusy) return;
    clearError();
    emit checkUpdateRequested();
  });
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::setConfirmRunner(ConfirmRunner run) { confirm_ = std::move(run); }

// Replaces the whole snapshot, including settingsBusy and updateCheckBusy. The caller must fill in
// their current values, or a state assembled during a request would enable the controls again. An
// error on display is not cleared.
void SettingsPage::setState(const SettingsPageState& state) {
  state_ = state;
  refreshView();
}

void SettingsPage::setSettingsBusy(bool busy) {
  if (busy == state_.settingsBusy) return;
  state_.settingsBusy = busy;
  refreshView();
}

void SettingsPage::setUpdateCheckBusy(bool busy) {
  if (busy == state_.updateCheckBusy) return;
  state_.updateCheckBusy = busy;
  refreshView();
}

void SettingsPage::showError(const QString& message) {
  const QString text = message.trimmed();
  // A blank message still has to tell the user that something failed, so a general text takes its
  // place. It stays until clearError; redraws do not remove it.
  message_->setText(text.isEmpty() ? settingsTr("Settings operation failed") : text);
  message_->show();
}

void SettingsPage::clearError() {
  message_->clear();
  message_->hide();
}

void SettingsPage::applyTheme(const ThemePalette& palette) {
  palette_ = palette;
  applyModeMenuChevronColors(this, palette_);
  applyScrollBarColors(this, palette_);
  // The size hints below depend on the font and padding of the style, which may not have been
  // applied to a button that was never shown.
  checkUpdate_->ensurePolished();
  const QString remembered = checkUpdate_->text();
  checkUpdate_->setText(settingsTr("Check for Updates"));
  const int idle = checkUpdate_->sizeHint().width();
  checkUpdate_->setText(settingsTr("Working..."));
  const int working = checkUpdate_->sizeHint().width();
  checkUpdate_->setText(remembered);
  // Room for the wider of the two texts keeps the button from changing width, and its neighbour
  // from moving, when a check starts or ends. With hints of 132 and 98 the minimum is 132.
  checkUpdate_->setMinimumWidth(std::max(idle, working));
}

void SettingsPage::scrollToSafetySection() {
  if (scrollArea_ == nullptr || safetySection_ == nullptr) return;
  // Deferred to the event loop, so that a page just switched to can be laid out before the
  // position is computed. With this as the context the call is dropped if the page is destroyed
  // first. 12 is the vertical margin left around the card.
  QTimer::singleShot(0, this, [this] { scrollArea_->ensureWidgetVisible(safetySection_, 0, 12); });
}

// Renders everything from state_ and may run at any time, any number of times; it sends no request
// and leaves the message label alone.
void SettingsPage::refreshView() {
  const SettingsPageState& s = state_;
  const bool busy = s.settingsBusy;

  const QString apiURL = s.apiURLConfig.apiURL.trimmed();
  apiURLSummary_->setText(!s.apiURLConfig.valid ? settingsTr("API URL: unavailable")
                          : apiURL.isEmpty()    ? settingsTr("API URL: default")
                                                : settingsTr("API URL: %1").arg(apiURL));
  // A record that arrives while the user is typing must not overwrite the text. The field catches
  // up at the first redraw after it has lost the focus.
  if (!apiURL_->hasFocus()) apiURL_->setText(s.apiURLConfig.valid ? apiURL : QString());
  for (QWidget* w : std::initializer_list<QWidget*>{apiURL_, apiURLApply_, apiURLReset_}) {
    w->setEnabled(!busy && s.apiURLConfig.valid);
  }

  setSwitchState(autoConnect_, !busy, autoConnectValue(s.runtime) == QLatin1String("on"));
  // These three are the GUI's own preferences and do not wait for the daemon, so they stay usable
  // while a settings request is pending; auto-connect above does not.
  setSwitchState(showWindowOnLaunch_, true, s.showWindowOnLaunch);
  setSwitchState(showVPNIP_, true, s.showVPNIP);
  setSwitchState(launchAtLogin_, true, s.launchAtLogin);

  versionSummary_->setText(settingsVersionText(s));
  checkUpdate_->setEnabled(!s.updateCheckBusy);
  checkUpdate_->setText(s.updateCheckBusy ? settingsTr("Working...")
                                          : settingsTr("Check for Updates"));

  killSwitchSummary_->setText(killSwitchSummaryText(s.runtime, s.killSwitch));
  systemProxySummary_->setText(
      settingsTr("System Proxy: %1").arg(systemProxyPreferenceText(s.runtime.mode.systemProxy)));

  // The notes describe exceptions to an active kill switch, so they need it enabled, outside
  // lockdown, and a valid mode. For example, mode "on" with a direct local network and no split
  // shows only the local note; switching to "lockdown" hides both notes and the button.
  const bool base = s.killSwitch.valid && s.killSwitch.enabled &&
                    s.killSwitch.mode != QLatin1String("lockdown") && s.runtime.mode.valid;
  const bool lan = base && localNetworkMode(s.runtime.mode) == QLatin1String("direct");
  const bool split = base && isVeltoVPNSplit(s.runtime.mode);
  lanException_->setVisible(lan);
  splitException_->setVisible(split);
  exceptions_->setVisible(lan || split);

  // Must stay the same rule as in setKillSwitchMode; otherwise the segment shown as current would
  // no longer be the one whose click is ignored.
  const QString key = !s.killSwitch.mode.isEmpty() ? s.killSwitch.mode
                      : s.killSwitch.enabled       ? QStringLiteral("on")
                                                   : QStringLiteral("off");
  for (const auto& [button, value] :
       {std::pair{killSwitchOff_, "off"}, std::pair{killSwitchOn_, "on"},
        std::pair{killSwitchLockdown_, "lockdown"}}) {
    button->setEnabled(s.killSwitch.valid && !busy);
    setButtonChecked(button, key == QLatin1String(value));
  }

  refreshProxyAndDNS();

  const QString logDir = s.configPaths.logDir.trimmed();
  // A valid record with a blank directory counts as unavailable too, so the label is never empty.
  logPath_->setText(
      s.configPaths.valid && !logDir.isEmpty() ? logDir : settingsTr("Log directory unavailable"));

  for (const auto& [button, value] :
       {std::pair{themeSystem_, "system"}, std::pair{themeLight_, "light"},
        std::pair{themeDark_, "dark"}}) {
    setButtonChecked(button, s.appearancePreference == QLatin1String(value));
  }

  const LanguageConfigInfo config = settingsLanguageConfig(s);
  // The choices are searched only with a valid config; without one the button says "Unavailable"
  // and is disabled below.
  const QString languageText =
      config.valid ? findLanguageChoice(languageChoices(config), selectedLanguageKey(config)).label
                   : settingsTr("Unavailable");
  language_->setText(languageText);
  language_->setEnabled(!busy && config.valid);
  // The button shows only the language's name, so the accessible name adds what it stands for.
  language_->setAccessibleName(settingsTr("Language: %1").arg(languageText));

  repair_->setEnabled(!busy);
  applyModeMenuChevronColors(this, palette_);
}

void SettingsPage::setAutoConnect(bool on) {
  const QString value = on ? QStringLiteral("on") : QStringLiteral("off");
  // Both sides are in the reduced form, so a runtime text of "ON" already equals a request for
  // "on" and nothing is sent.
  if (state_.settingsBusy || value == autoConnectValue(state_.runtime)) return refreshView();
  clearError();
  emit setAutoConnectRequested(value);
}

void SettingsPage::setAppearance(const QString& value) {
  // Anything other than "light" or "dark" becomes "system", so no other value can reach the
  // signal. No busy check is needed, as the preference belongs to the GUI.
  const QString preference = value == QLatin1String("light") || value == QLatin1String("dark")
                                 ? value
                                 : QStringLiteral("system");
  if (preference == state_.appearancePreference) return refreshView();
  clearError();
  emit appearancePreferenceRequested(preference);
}

void SettingsPage::applyAPIURL() {
  // An invalid record leaves nothing to compare the text with, so no address is sent until a valid
  // one has arrived.
  if (state_.settingsBusy || !state_.apiURLConfig.valid) return refreshView();
  const QString requested = normalizeAPIURL(apiURL_->text());
  // Shows the user the address that is really meant: "host" gains its scheme in the field. Spaces
  // around an otherwise unchanged address do not trigger the rewrite.
  if (apiURL_->text().trimmed() != requested) apiURL_->setText(requested);
  // Compared after normalising, so typing just the host of the stored https address counts as no
  // change. An emptied field differs from a stored address and is sent as an empty text.
  if (requested == state_.apiURLConfig.apiURL.trimmed()) return refreshView();
  clearError();
  emit setAPIURLRequested(requested);
}

// Asks for the default without looking at the field or the stored address, so text typed but not
// applied plays no part.
void SettingsPage::resetAPIURL() {
  if (state_.settingsBusy || !state_.apiURLConfig.valid) return refreshView();
  clearError();
  emit resetAPIURLRequested();
}

}  // namespace velto::gui
