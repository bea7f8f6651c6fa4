/*
 * Builds the Mode page and turns clicks on it into requests. The constructor creates the cards,
 * then groups and connects their buttons. updateFromState stores copies of the daemon's state and
 * refreshView derives every control from them, so a click does not change the stored mode: it
 * passes through handleTransport, requestMode or requestSplitChange, which may emit
 * setModeRequested, and the page shows the result when new state arrives. A click that is turned
 * down for the kill switch or because nothing would change ends in refreshView, which puts the
 * controls back.
 */
#include "gui/pages/mode_page.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/pages/page_widgets.h"
#include "gui/pages/region_picker_dialog.h"
#include "gui/pages/split_rules_editor.h"
#include "gui/widgets/toggle_switch.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// One label width for all segmented rows, so that their controls line up.
constexpr int kLabelWidth = 128;
// Has two meanings: the proxy transport, and the split default route that is not direct. The
// latter applies to VeltoVPN as well, where the button for it reads "Tunnel".
const QString kProxy = QStringLiteral("proxy");
const QString kVeltoVPN = QStringLiteral("veltovpn");
const QString kSplit = QStringLiteral("split");
const QString kGlobal = QStringLiteral("global");
const QString kDirect = QStringLiteral("direct");
const QString kLockdown = QStringLiteral("lockdown");

// Free functions have no tr() of their own, so the ModePage context is named here.
QString modeTr(const char* text) { return QCoreApplication::translate("ModePage", text); }

// Gives the card back and, through out, the layout that the caller fills with its rows. An empty
// description adds no line.
QFrame* createModeCard(const QString& title, const QString& description, QVBoxLayout** out) {
  QFrame* card = createPageCard(QStringLiteral("VeltoStatusCard"), title, out);
  if (!description.isEmpty()) (*out)->addWidget(createMutedWrappedLabel(description));
  return card;
}

// Checkable, so that an exclusive group can hold one button down as the current choice.
QPushButton* createModeOptionButton(const QString& objectName, const QString& text) {
  auto* button = new QPushButton(text);
  button->setObjectName(objectName);
  button->setCheckable(true);
  button->setMinimumHeight(34);
  return button;
}

QPushButton* createModeMenuButton(const char* objectName) {
  return createMenuButton(QString::fromLatin1(objectName), 30);
}

QLabel* createModeSectionTitle(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("VeltoModeOptionsTitle"));
  alignLabelLeading(label);
  return label;
}

QWidget* createSingleSegmentRow(const QString& label, QPushButton* widget) {
  QWidget* row = createSegmentedControl(label, {widget}, kLabelWidth);
  // Set after the control is built, so that this value is the one that stands for a lone button.
  widget->setProperty("veltoSegment", QStringLiteral("single"));
  return row;
}

// The group belongs to parent, so callers may ignore the result.
QButtonGroup* exclusiveGroup(QObject* parent, const QList<QPushButton*>& buttons) {
  auto* group = new QButtonGroup(parent);
  group->setExclusive(true);
  for (QPushButton* b : buttons) group->addButton(b);
  return group;
}

void updateRegionsButton(QPushButton* button, const QString& routeLabel,
                         const SplitProfileInfo& profile, bool enabled) {
  button->setText(
      modeTr("%1 Regions: %2").arg(routeLabel, regionListSummary(selectedRegions(profile))));
  button->setEnabled(enabled);
}

void setSwitch(ToggleSwitch* toggle, bool enabled, bool checked) {
  // Writing the state must not look like the user's own toggle, or a refresh could send a request.
  const QSignalBlocker blocker(toggle);
  toggle->setEnabled(enabled);
  toggle->setChecked(checked);
}

}  // namespace

// Fills in transport and policy and leaves the other fields at their defaults, which is enough to
// describe what a button stands for.
ModeInfo modeChoice(const QString& transport, const QString& policy) {
  ModeInfo mode;
  mode.transport = transport;
  mode.policy = policy;
  return mode;
}

ModePage::ModePage(QWidget* parent)
    : QWidget(parent), palette_(themePalette(ColorScheme::Light)), confirm_(runConfirmDialog) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(12);
  // Added to the page itself and not to the scroll column, so the status stays in view while the
  // cards scroll.
  addStatusCard(page);

  QVBoxLayout* cards = addPageScrollColumn(page, QStringLiteral("VeltoMode"), &scrollArea_);
  addConnectionModeCard(cards);
  const QList<QPushButton*> vpnRouting = addVeltoVPNCard(cards);
  const QList<QPushButton*> proxyRouting = addProxyCard(cards);
  addLocalNetworkCard(cards);
  cards->addStretch(1);

  // These two calls come last because they use the buttons and switches that the card methods
  // create.
  groupRoutingButtons(vpnRouting, proxyRouting);
  connectSplitControls();
}

void ModePage::addStatusCard(QVBoxLayout* page) {
  auto* status = new QFrame;
  status->setObjectName(QStringLiteral("VeltoStatusCard"));
  auto* statusLayout = new QVBoxLayout(status);
  statusLayout->setContentsMargins(22, 16, 22, 16);
  statusLayout->setSpacing(4);
  // Placeholder texts that stand until the first refreshView replaces them.
  statusTitle_ = new QLabel(modeTr("Unavailable"));
  statusTitle_->setObjectName(QStringLiteral("VeltoModeSummaryTitle"));
  alignLabelLeading(statusTitle_);
  statusDetail_ = createMutedWrappedLabel(modeTr("Daemon mode is not available."));
  statusDetail_->setObjectName(QStringLiteral("VeltoModeSummaryDetail"));
  statusLayout->addWidget(statusTitle_);
  statusLayout->addWidget(statusDetail_);
  page->addWidget(status);
}

void ModePage::addConnectionModeCard(QVBoxLayout* cards) {
  QVBoxLayout* layout = nullptr;
  // Connection Mode.
  cards->addWidget(createModeCard(
      modeTr("Connection Mode"), modeTr("Choose how Velto connects and routes traffic."), &layout));
  QPushButton* automatic = createModeOptionButton("VeltoModeAuto", modeTr("Automatic"));
  QPushButton* wireguard = createModeOptionButton("VeltoModeWireGuard", modeTr("WireGuard"));
  QPushButton* veltovpn = createModeOptionButton("VeltoModeVeltoVPN", modeTr("VeltoVPN"));
  QPushButton* proxy = createModeOptionButton("VeltoModeVeltoProxy", modeTr("Velto Proxy"));
  layout->addWidget(
      createSegmentedControl({}, {automatic, wireguard, veltovpn, proxy}, kLabelWidth));
  auto* transportGroup = new QButtonGroup(this);
  transportGroup->setExclusive(true);
  for (QPushButton* b : {automatic, wireguard, veltovpn, proxy}) transportGroup->addButton(b);
  // Automatic and WireGuard carry no policy. VeltoVPN and Velto Proxy start from Global, which
  // resolveTransportChoice may replace with the policy used last.
  addTransportButton(automatic, modeChoice("auto", {}));
  addTransportButton(wireguard, modeChoice("wireguard", {}));
  addTransportButton(veltovpn, modeChoice(kVeltoVPN, kGlobal));
  addTransportButton(proxy, modeChoice(kProxy, kGlobal));
}

// The VeltoVPN card; its Global and Split routing buttons.
QList<QPushButton*> ModePage::addVeltoVPNCard(QVBoxLayout* cards) {
  QVBoxLayout* layout = nullptr;
  // VeltoVPN.
  veltoVPNCard_ = createModeCard(
      modeTr("VeltoVPN"), modeTr("Use VPN tunnel mode, with optional split routing."), &layout);
  cards->addWidget(veltoVPNCard_);
  QPushButton* vpnGlobal = createModeOptionButton("VeltoModeVeltoGlobal", modeTr("Global"));
  QPushButton* vpnSplit = createModeOptionButton("VeltoModeVeltoSplit", modeTr("Split"));
  layout->addWidget(createSegmentedControl(modeTr("Routing"), {vpnGlobal, vpnSplit}, kLabelWidth));
  // The split rows share one container, so refreshView can show or hide them in a single call.
  veltoVPNSplitOptions_ = new QWidget;
  veltoVPNSplitOptions_->setObjectName(QStringLiteral("VeltoModeVeltoSplitOptions"));
  auto* vpnOptions = new QVBoxLayout(veltoVPNSplitOptions_);
  vpnOptions->setContentsMargins(0, 0, 0, 0);
  vpnOptions->setSpacing(10);
  vpnOptions->addSpacing(4);
  vpnOptions->addWidget(createModeSectionTitle(modeTr("Split Rules")));
  veltoVPNDefaultTunnel_ = createSegmentButton("VeltoModeVeltoDefaultTunnel", modeTr("Tunnel"));
  veltoVPNDefaultDirect_ = createSegmentButton("VeltoModeVeltoDefaultDirect", modeTr("Direct"));
  vpnOptions->addWidget(createSegmentedControl(
      modeTr("Default route"), {veltoVPNDefaultTunnel_, veltoVPNDefaultDirect_}, kLabelWidth));
  veltoVPNRegions_ = createModeMenuButton("VeltoModeVeltoRegions");
  vpnOptions->addWidget(createSingleSegmentRow(modeTr("Regions"), veltoVPNRegions_));
  vpnOptions->addSpacing(4);
  veltoVPNGFWList_ = new ToggleSwitch;
  veltoVPNGFWList_->setObjectName(QStringLiteral("VeltoModeVeltoGFWList"));
  vpnOptions->addWidget(createToggleRow(modeTr("GFWList routes via Tunnel"), veltoVPNGFWList_));
  veltoVPNCustomRules_ = new ToggleSwitch;
  veltoVPNCustomRules_->setObjectName(QStringLiteral("VeltoModeVeltoCustomRules"));
  vpnOptions->addWidget(createToggleRow(modeTr("Custom Split Rules"), veltoVPNCustomRules_));
  customRulesEdit_ = createModeMenuButton("VeltoModeVeltoCustomRulesEdit");
  vpnOptions->addWidget(createSingleSegmentRow(modeTr("Custom Rules"), customRulesEdit_));
  layout->addWidget(veltoVPNSplitOptions_);
  // The order matters: groupRoutingButtons takes the first as Global and the second as Split.
  return {vpnGlobal, vpnSplit};
}

// The Velto Proxy card; its Global and Split routing buttons.
QList<QPushButton*> ModePage::addProxyCard(QVBoxLayout* cards) {
  QVBoxLayout* layout = nullptr;
  // Velto Proxy.
  proxyCard_ = createModeCard(modeTr("Velto Proxy"),
                              modeTr("Use a local proxy with PAC split rules."), &layout);
  cards->addWidget(proxyCard_);
  QPushButton* proxyGlobal = createModeOptionButton("VeltoModeProxyGlobal", modeTr("Global"));
  QPushButton* proxySplit = createModeOptionButton("VeltoModeProxySplit", modeTr("Split"));
  layout->addWidget(
      createSegmentedControl(modeTr("Routing"), {proxyGlobal, proxySplit}, kLabelWidth));
  // Holds the split rows of the proxy card, shown while Split routing is in force.
  proxySplitOptions_ = new QWidget;
  auto* proxyOptions = new QVBoxLayout(proxySplitOptions_);
  proxyOptions->setContentsMargins(0, 0, 0, 0);
  proxyOptions->setSpacing(10);
  proxyOptions->addSpacing(4);
  proxyOptions->addWidget(createModeSectionTitle(modeTr("Split Rules")));
  proxyDefaultProxy_ = createSegmentButton("VeltoModeProxyDefaultProxy", modeTr("Proxy"));
  proxyDefaultDirect_ = createSegmentButton("VeltoModeProxyDefaultDirect", modeTr("Direct"));
  proxyOptions->addWidget(createSegmentedControl(
      modeTr("Default route"), {proxyDefaultProxy_, proxyDefaultDirect_}, kLabelWidth));
  proxyRegions_ = createModeMenuButton("VeltoModeProxyRegions");
  proxyOptions->addWidget(createSingleSegmentRow(modeTr("Regions"), proxyRegions_));
  proxyOptions->addSpacing(4);
  proxyGFWList_ = new ToggleSwitch;
  proxyGFWList_->setObjectName(QStringLiteral("VeltoModeProxyGFWList"));
  proxyOptions->addWidget(createToggleRow(modeTr("GFWList routes via Proxy"), proxyGFWList_));
  layout->addWidget(proxySplitOptions_);
  // Global first, Split second, as with the VeltoVPN card.
  return {proxyGlobal, proxySplit};
}

void ModePage::addLocalNetworkCard(QVBoxLayout* cards) {
  QVBoxLayout* layout = nullptr;
  // Local Network.
  localNetworkCard_ =
      createModeCard(QCoreApplication::translate("SettingsPage", "Local Network"), {}, &layout);
  // Replaces the object name that createModeCard gave the card.
  localNetworkCard_->setObjectName(QStringLiteral("VeltoModeLocalNetworkSection"));
  cards->addWidget(localNetworkCard_);
  // Starts with the text for no lockdown; refreshView picks the right one later.
  localNetworkHelp_ = createMutedWrappedLabel(localNetworkHelpText(false));
  localNetworkHelp_->setObjectName(QStringLiteral("VeltoModeLocalNetworkHelp"));
  layout->addWidget(localNetworkHelp_);
  lanDirect_ = createSegmentButton("VeltoModeLocalNetworkDirect", modeTr("Direct"));
  lanProtected_ = createSegmentButton("VeltoModeLocalNetworkProtected", modeTr("Protected"));
  layout->addWidget(createSegmentedControl({}, {lanDirect_, lanProtected_}, kLabelWidth));
}

// The routing buttons of both cards are one exclusive group; each default route and the local
// network choice are a group of their own.
void ModePage::groupRoutingButtons(const QList<QPushButton*>& vpn,
                                   const QList<QPushButton*>& proxy) {
  // Both lists must hold exactly the pair their card method returned, since the entries are read
  // without a size check.
  QPushButton* vpnGlobal = vpn[0];
  QPushButton* vpnSplit = vpn[1];
  QPushButton* proxyGlobal = proxy[0];
  QPushButton* proxySplit = proxy[1];
  auto* routingGroup = new QButtonGroup(this);
  routingGroup->setExclusive(true);
  for (QPushButton* b : {vpnGlobal, vpnSplit, proxyGlobal, proxySplit}) routingGroup->addButton(b);
  // Each button carries a complete choice with transport and policy, so a click needs no lookup
  // and refreshView can compare it with the current mode.
  addRoutingButton(vpnGlobal, modeChoice(kVeltoVPN, kGlobal));
  addRoutingButton(vpnSplit, modeChoice(kVeltoVPN, kSplit));
  addRoutingButton(proxyGlobal, modeChoice(kProxy, kGlobal));
  addRoutingButton(proxySplit, modeChoice(kProxy, kSplit));
  exclusiveGroup(this, {veltoVPNDefaultTunnel_, veltoVPNDefaultDirect_});
  exclusiveGroup(this, {proxyDefaultProxy_, proxyDefaultDirect_});
  exclusiveGroup(this, {lanDirect_, lanProtected_});
}

void ModePage::connectSplitControls() {
  // "Tunnel" is stored as the route "proxy", the same value that the proxy card uses for its own
  // button.
  connect(veltoVPNDefaultTunnel_, &QPushButton::clicked, this,
          [this] { setVeltoVPNDefaultRoute(kProxy); });
  connect(veltoVPNDefaultDirect_, &QPushButton::clicked, this,
          [this] { setVeltoVPNDefaultRoute(kDirect); });
  // The number picks the transport: 0 is VeltoVPN, 1 is Velto Proxy.
  connect(veltoVPNRegions_, &QPushButton::clicked, this, [this] { openRegionPicker(0); });
  connect(veltoVPNGFWList_, &ToggleSwitch::toggleRequested, this,
          [this](bool on) { setVeltoVPNGFWList(on); });
  connect(veltoVPNCustomRules_, &ToggleSwitch::toggleRequested, this,
          [this](bool on) { setVeltoVPNCustomRules(on); });
  connect(customRulesEdit_, &QPushButton::clicked, this, [this] { openSplitRulesEditor(); });
  connect(proxyDefaultProxy_, &QPushButton::clicked, this,
          [this] { setProxyDefaultRoute(kProxy); });
  connect(proxyDefaultDirect_, &QPushButton::clicked, this,
          [this] { setProxyDefaultRoute(kDirect); });
  connect(proxyRegions_, &QPushButton::clicked, this, [this] { openRegionPicker(1); });
  connect(proxyGFWList_, &ToggleSwitch::toggleRequested, this,
          [this](bool on) { setProxyGFWList(on); });
  connect(lanDirect_, &QPushButton::clicked, this, [this] { setLocalNetwork(kDirect); });
  connect(lanProtected_, &QPushButton::clicked, this,
          [this] { setLocalNetwork(QStringLiteral("protected")); });
}

// The editor goes first, while its destroyed handler can still reach the page.
ModePage::~ModePage() { delete editor_.data(); }

// Replaces the function that shows the kill switch question. It starts as runConfirmDialog, and
// both places that ask use the stored one.
void ModePage::setConfirmRunner(ConfirmRunner run) { confirm_ = std::move(run); }

void ModePage::addTransportButton(QPushButton* button, const ModeInfo& choice) {
  connect(button, &QPushButton::clicked, this, [this, choice] { handleTransport(choice); });
  // The click handler has its own copy of the choice; this entry is what refreshView walks to
  // update the button.
  transportButtons_.append({button, choice});
}

void ModePage::addRoutingButton(QPushButton* button, const ModeInfo& choice) {
  // Goes straight to requestMode: a routing button names its policy, so no remembered one is
  // looked up as for a transport button.
  connect(button, &QPushButton::clicked, this, [this, choice] { requestMode(choice); });
  routingButtons_.append({button, choice});
}

// Looks at the mode alone, while killSwitchOn needs valid and enabled. The two are separate
// conditions, and refreshView treats them separately.
bool ModePage::lockdown() const { return killSwitch_.mode == kLockdown; }
bool ModePage::killSwitchOn() const { return killSwitch_.valid && killSwitch_.enabled; }
// Runtime and mode must both be valid before the split or local network controls may be edited.
bool ModePage::known() const { return runtime_.valid && runtime_.mode.valid; }
// An invalid mode makes both this and proxyActive false, so neither card is shown.
bool ModePage::veltoVPNActive() const {
  return runtime_.mode.valid && runtime_.mode.transport == kVeltoVPN;
}
bool ModePage::proxyActive() const {
  return runtime_.mode.valid && runtime_.mode.transport == kProxy;
}

void ModePage::updateFromState(const RuntimeInfo& runtime, const KillSwitchInfo& killSwitch,
                               const SplitRulesInfo& rules, bool modeBusy, bool settingsBusy,
                               bool rulesLoading, bool rulesSaving) {
  // All fields are stored before the refresh, because refreshView reads only members and would
  // otherwise mix old and new state.
  runtime_ = runtime;
  killSwitch_ = killSwitch;
  splitRules_ = rules;
  modeBusy_ = modeBusy;
  settingsBusy_ = settingsBusy;
  rulesLoading_ = rulesLoading;
  rulesSaving_ = rulesSaving;
  refreshView();
  // The editor is a separate window that refreshView does not touch, so it gets the rules here.
  // The pointer is null when no editor is open.
  loadSplitRulesIntoEditor(editor_.data(), splitRules_);
}

void ModePage::setModeBusy(bool busy) {
  // An unchanged flag skips the redraw; the other setters below do the same.
  if (busy == modeBusy_) return;
  modeBusy_ = busy;
  refreshView();
}

void ModePage::setSettingsBusy(bool busy) {
  if (busy == settingsBusy_) return;
  settingsBusy_ = busy;
  refreshView();
}

void ModePage::setSplitRulesLoading(bool loading) {
  if (loading == rulesLoading_) return;
  rulesLoading_ = loading;
  refreshView();
}

void ModePage::setSplitRulesSaving(bool saving) {
  if (saving == rulesSaving_) return;
  rulesSaving_ = saving;
  // An open editor has to follow the saving state too, not just the button on the page.
  setSplitRulesEditorSaving(editor_.data(), rulesSaving_, splitRules_);
  refreshView();
}

bool ModePage::showSplitRulesImportError(const QString& message) {
  // False tells the caller that no editor is open and the message was not shown. A blank message
  // is replaced by a general one.
  if (editor_.isNull()) return false;
  const QString text = message.trimmed();
  setSplitRulesEditorSummary(editor_.data(),
                             text.isEmpty() ? modeTr("Could not import split rules") : text,
                             QStringLiteral("error"));
  return true;
}

void ModePage::acceptSplitRulesEditor() {
  if (!editor_.isNull()) editor_->accept();
}

void ModePage::applyTheme(const ThemePalette& palette) {
  // Kept for later use: refreshView colours the menu buttons with it, and new dialogs receive it.
  palette_ = palette;
  applyModeMenuChevronColors(this, palette_);
  applyScrollBarColors(this, palette_);
  // An open editor is styled separately, with its own palette, style sheet and scroll bar colours.
  if (!editor_.isNull()) {
    setPaletteRecursively(editor_.data(), palette_.toQPalette());
    editor_->setStyleSheet(palette_.applicationStyleSheet());
    applyScrollBarColors(editor_.data(), palette_);
  }
}

void ModePage::scrollToLocalNetworkSection() {
  if (scrollArea_ == nullptr || localNetworkCard_ == nullptr) return;
  // Deferred to the event loop, so that layout changes still pending can settle before the
  // position is worked out. With this as context the call is dropped if the page is destroyed
  // first. The margin is 12 pixels above and below.
  QTimer::singleShot(0, this,
                     [this] { scrollArea_->ensureWidgetVisible(localNetworkCard_, 0, 12); });
}

// Works like scrollToLocalNetworkSection, but aims at the split rows of the VeltoVPN card.
void ModePage::scrollToSplitRulesSection() {
  if (scrollArea_ == nullptr || veltoVPNSplitOptions_ == nullptr) return;
  QTimer::singleShot(0, this,
                     [this] { scrollArea_->ensureWidgetVisible(veltoVPNSplitOptions_, 0, 12); });
}

void ModePage::handleTransport(const ModeInfo& choice) {
  const ModeInfo record = resolveTransportChoice(choice);
  if (modeBusy_) return;
  // Compares the transport alone. Clicking VeltoVPN while it runs with Split must not change its
  // routing, so the page is just redrawn.
  if (runtime_.mode.valid && runtime_.mode.transport == record.transport) {
    refreshView();
    return;
  }
  requestMode(record);
}

// Decides which policy a transport button brings back. VeltoVPN with last policy "split" gives
// veltovpn/split, and with an empty one the button's own veltovpn/global. Automatic and WireGuard
// pass through unchanged.
ModeInfo ModePage::resolveTransportChoice(const ModeInfo& choice) const {
  const ModeInfo current = runtime_.mode;
  if (choice.transport == kVeltoVPN) {
    // Split routing is not available under lockdown, so the remembered policy is passed over.
    if (lockdown()) return modeChoice(kVeltoVPN, kGlobal);
    const QString last = current.lastVeltoVPNPolicy.trimmed();
    if (last.isEmpty() || last == kGlobal) return choice;
    return modeChoice(kVeltoVPN, kSplit);
  }
  if (choice.transport == kProxy) {
    const QString last = current.lastProxyPolicy.trimmed().toLower();
    if (last == kSplit) return modeChoice(kProxy, kSplit);
    if (last == kGlobal) return choice;
    // Reached when the last policy is neither "split" nor "global". A stored profile that differs
    // from the default one shows that split rules were set up, so Split is chosen; a missing
    // profile, one without a default route, or one equal to the default leads to Global.
    const SplitProfileInfo& profile = current.lastProxySplitProfile;
    if (profile.present && !profile.defaultRoute.isEmpty() &&
        normalizedSplitProfile(profile) != defaultProxySplitProfile()) {
      return modeChoice(kProxy, kSplit);
    }
    return choice;
  }
  return choice;
}

// The common end of transport and routing clicks. While a mode change is running nothing is sent.
void ModePage::requestMode(const ModeInfo& record) {
  if (modeBusy_) return;
  // Asked before the comparison below, so the kill switch question also appears for a proxy mode
  // that is already in force.
  if (record.transport == kProxy && proxyBlockedByKillSwitch()) return;
  // The click has already moved the check mark, so the refresh sets it back to what the current
  // mode calls for.
  if (modeMatchesChoice(runtime_.mode, record)) {
    refreshView();
    return;
  }
  emit setModeRequested(record);
}

// True means that the caller must stop. Agreeing in the dialog opens the kill switch settings but
// does not carry out the request; the user has to choose the proxy again afterwards.
bool ModePage::proxyBlockedByKillSwitch() {
  if (!killSwitchOn()) return false;
  if (confirmProxyNeedsKillSwitchOff(this, palette_, confirm_)) {
    emit openKillSwitchSettingsRequested();
  }
  refreshView();
  return true;
}

// Sends a changed split profile. The proxy flag says which card it comes from, because the kill
// switch stands in the way of proxy changes and not of VeltoVPN ones.
void ModePage::requestSplitChange(const ModeInfo& record, bool proxy) {
  if (modeBusy_) return;
  if (proxy && proxyBlockedByKillSwitch()) return;
  // Compares the split profiles, where requestMode compares the mode with a button's choice.
  if (hasSameSplitProfile(runtime_.mode, record)) {
    refreshView();
    return;
  }
  emit setModeRequested(record);
}

// This setter and the four below derive the new record from the current mode with one setting
// replaced, then leave the checks to requestSplitChange.
void ModePage::setVeltoVPNDefaultRoute(const QString& route) {
  requestSplitChange(withVeltoVPNSplitDefaultRoute(runtime_.mode, route), false);
}
void ModePage::setVeltoVPNGFWList(bool on) {
  requestSplitChange(withVeltoVPNSplitGFWList(runtime_.mode, on), false);
}
void ModePage::setVeltoVPNCustomRules(bool on) {
  requestSplitChange(withVeltoVPNSplitCustomRules(runtime_.mode, on), false);
}
void ModePage::setProxyDefaultRoute(const QString& route) {
  requestSplitChange(withProxySplitDefaultRoute(runtime_.mode, route), true);
}
void ModePage::setProxyGFWList(bool on) {
  requestSplitChange(withProxySplitGFWList(runtime_.mode, on), true);
}

void ModePage::setLocalNetwork(const QString& choice) {
  const QString requested = normalizedLocalNetworkMode(choice);
  // Sends a request when nothing is running, the mode is known and the normalised choice is a real
  // change.
  if (!modeBusy_ && !settingsBusy_ && known() && requested != localNetworkMode(runtime_.mode)) {
    emit setLocalNetworkRequested(requested);
  }
  // Runs in every case. Even after a request the buttons go back to the stored mode and move when
  // the new state arrives.
  refreshView();
}

void ModePage::openRegionPicker(int which) {
  const ModeInfo current = runtime_.mode;
  const SplitProfileInfo profile =
      which == 0 ? currentVeltoVPNSplitProfile(current) : displayedProxySplitProfile(current);
  // Editing needs Split routing on the chosen transport. With Global routing the dialog still
  // opens, but with editable false.
  const bool editable = known() && !modeBusy_ &&
                        (which == 0 ? veltoVPNActive() && isVeltoVPNSplit(current)
                                    : proxyActive() && isProxySplit(current));
  // Checked before the transport, so a proxy click with the kill switch on gets the question
  // instead of the dialog.
  if (which == 1 && killSwitchOn()) {
    if (confirmProxyNeedsKillSwitchOff(this, palette_, confirm_)) {
      emit openKillSwitchSettingsRequested();
    }
    refreshView();
    return;
  }
  // Regions belong to a transport in force; for any other one no dialog opens.
  if (which == 0 ? !veltoVPNActive() : !proxyActive()) return;
  const QString label = splitRegionsRouteLabel(profile, which);
  auto* dialog = new RegionPickerDialog(modeTr("Regions use %1").arg(label),
                                        modeTr("Choose regions that should use %1.").arg(label),
                                        selectedRegions(profile), editable, palette_, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The new record is built from the mode at the time of accepting, not from the copy taken on
  // opening, since the state may have changed meanwhile. requestSplitChange then checks busy and
  // the kill switch again.
  connect(dialog, &QDialog::accepted, this, [this, dialog, which] {
    const QStringList regions = normalizedRegionCodes(dialog->selectedRegionCodes());
    if (which == 0) {
      requestSplitChange(withVeltoVPNSplitRegions(runtime_.mode, regions), false);
    } else {
      requestSplitChange(withProxySplitRegions(runtime_.mode, regions), true);
    }
  });
  dialog->open();
}

// Writes every control from the stored state and sends nothing, so it can be called at any time
// and repeatedly. It does nothing until the status labels exist.
void ModePage::refreshView() {
  if (statusTitle_ == nullptr || statusDetail_ == nullptr) return;
  const ModeInfo& current = runtime_.mode;
  const bool isLockdown = lockdown();
  const bool ksOn = killSwitchOn();
  const QString lockdownTip = modeTr("Turn off Lockdown to change this mode.");
  const QString killSwitchTip =
      modeTr("Kill Switch blocks Velto Proxy. Open Settings to turn it off.");

  const auto [title, detail] = modeStatusTexts(runtime_);
  // A running change replaces the title; the detail line keeps describing the stored mode.
  statusTitle_->setText(modeBusy_ ? modeTr("Switching mode...") : title);
  statusDetail_->setText(detail);

  for (const auto& [button, choice] : std::as_const(transportButtons_)) {
    const bool isProxy = choice.transport == kProxy;
    // Lockdown disables the proxy button. A kill switch without lockdown leaves it enabled with a
    // tooltip, so that a click can reach the question that leads to the settings.
    button->setEnabled(!modeBusy_ && !(isLockdown && isProxy));
    // With an invalid mode no transport is marked.
    setButtonChecked(button, current.valid && choice.transport == current.transport);
    button->setToolTip(isLockdown && isProxy            ? lockdownTip
                       : !isLockdown && isProxy && ksOn ? killSwitchTip
                                                        : QString());
  }

  // At most one of the two cards shows, as the mode has one transport; with Automatic or WireGuard
  // both are hidden.
  veltoVPNCard_->setVisible(veltoVPNActive());
  proxyCard_->setVisible(proxyActive());
  veltoVPNSplitOptions_->setVisible(isVeltoVPNSplit(current));
  proxySplitOptions_->setVisible(isProxySplit(current));

  for (const auto& [button, choice] : std::as_const(routingButtons_)) {
    const bool isProxy = choice.transport == kProxy;
    const bool inForce = isProxy ? proxyActive() : veltoVPNActive();
    // Lockdown rules out both proxy choices and VeltoVPN Split. With VeltoVPN in force that leaves
    // Global enabled and Split disabled, with the lockdown tooltip.
    const bool lockedOut = isProxy || isVeltoVPNSplit(choice);
    button->setEnabled(inForce && !modeBusy_ && (!isLockdown || !lockedOut));
    setButtonChecked(button, modeMatchesChoice(current, choice));
    button->setToolTip(isLockdown ? (lockedOut ? lockdownTip : QString())
                                  : (isProxy && ksOn ? killSwitchTip : QString()));
  }

  const bool canEdit = known() && !modeBusy_;
  // Needs a known, idle VeltoVPN split mode and no lockdown; the VeltoVPN controls below depend on
  // it, apart from the regions button.
  const bool vpnEditable = canEdit && veltoVPNActive() && isVeltoVPNSplit(current) && !isLockdown;
  const bool proxyEditable = canEdit && proxyActive() && isProxySplit(current);
  // The local network choice also waits for a settings change to finish, and setLocalNetwork
  // applies the same test.
  const bool lanEditable = canEdit && !settingsBusy_;
  const SplitProfileInfo vpnProfile = currentVeltoVPNSplitProfile(current);
  const SplitProfileInfo proxyProfile = displayedProxySplitProfile(current);
  const QString lan = localNetworkMode(current);

  const QString help = localNetworkHelpText(isLockdown);
  localNetworkHelp_->setText(help);
  // Under lockdown Direct is disabled and explains itself with the help text, while Protected
  // stays available.
  lanDirect_->setEnabled(lanEditable && !isLockdown);
  setButtonChecked(lanDirect_, lan == kDirect);
  lanDirect_->setToolTip(isLockdown ? help : QString());
  lanProtected_->setEnabled(lanEditable);
  setButtonChecked(lanProtected_, lan == QLatin1String("protected"));
  lanProtected_->setToolTip({});

  const bool vpnDirect = vpnProfile.defaultRoute == kDirect;
  veltoVPNDefaultTunnel_->setEnabled(vpnEditable);
  // Any route other than "direct" counts as Tunnel, so one of the two buttons is meant to be
  // marked even for an empty route.
  setButtonChecked(veltoVPNDefaultTunnel_, !vpnDirect);
  veltoVPNDefaultDirect_->setEnabled(vpnEditable);
  setButtonChecked(veltoVPNDefaultDirect_, vpnDirect);
  setSwitch(veltoVPNGFWList_, vpnEditable, vpnProfile.gfwList);
  setSwitch(veltoVPNCustomRules_, vpnEditable, vpnProfile.customRules);
  customRulesEdit_->setEnabled(vpnEditable && !rulesSaving_);
  // Saving takes precedence over loading, and the rule counts show when neither is going on.
  customRulesEdit_->setText(rulesSaving_    ? modeTr("Saving rules...")
                            : rulesLoading_ ? modeTr("Loading rules...")
                                            : splitRulesCountsText(splitRules_));
  // Regions are the exceptions to the default route, so the label names the opposite: default
  // "proxy" gives "Direct Regions: ...", anything else "Tunnel Regions: ...". The button needs
  // just an active VeltoVPN, not Split routing, which matches openRegionPicker.
  updateRegionsButton(veltoVPNRegions_,
                      vpnProfile.defaultRoute == kProxy ? modeTr("Direct") : modeTr("Tunnel"),
                      vpnProfile, known() && veltoVPNActive());

  // Same rule as for VeltoVPN: whatever is not "direct" is shown as Proxy.
  const bool proxyDirect = proxyProfile.defaultRoute == kDirect;
  proxyDefaultProxy_->setEnabled(proxyEditable);
  setButtonChecked(proxyDefaultProxy_, !proxyDirect);
  proxyDefaultDirect_->setEnabled(proxyEditable);
  setButtonChecked(proxyDefaultDirect_, proxyDirect);
  setSwitch(proxyGFWList_, proxyEditable, proxyProfile.gfwList);
  // The label is reversed here too: default "proxy" gives "Direct", any other route "Proxy".
  updateRegionsButton(proxyRegions_,
                      proxyProfile.defaultRoute == kProxy ? modeTr("Direct") : modeTr("Proxy"),
                      proxyProfile, known() && proxyActive());

  applyModeMenuChevronColors(this, palette_);
}

}  // namespace velto::gui
