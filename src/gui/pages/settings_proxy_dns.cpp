/*
 * Creates the Proxy and Split DNS cards of the settings page, fills them from state_ and turns
 * clicks and edits into request signals. The free functions turn runtime data into text or typed
 * text into values and touch no widget. Both build methods have to run before
 * refreshProxyAndDNS(), which uses their widgets without null checks. The handlers compare the
 * wish with state_: they either call refreshView() or clear the error and emit a signal. They
 * don't write to state_, so the widgets show a new setting only once state_ carries it.
 */
#include "gui/pages/settings_proxy_dns.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "gui/modes/mode_texts.h"
#include "gui/pages/page_widgets.h"
#include "gui/pages/settings_page.h"
#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// The free functions have no tr() of their own; the fixed context makes them find the same
// translations as the SettingsPage class.
QString proxyTr(const char* text) { return QCoreApplication::translate("SettingsPage", text); }

// Used for texts worth copying, such as addresses: the mouse can mark them, though the label stays
// read-only.
QLabel* selectableNote(const char* objectName, const QString& text) {
  QLabel* label = createMutedWrappedLabel(text);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

HostPort splitHostPort(const QString& address) {
  const QString s = address.trimmed();
  HostPort out;
  // For "[::1]:80" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and the port
  // starts at 6, "80".
  if (s.startsWith(QLatin1Char('['))) {
    const qsizetype i = s.indexOf(QLatin1String("]:"));
    // Catches both a missing "]:" (-1) and empty brackets such as "[]:80" (1).
    if (i <= 1) return out;
    out.host = s.mid(1, i - 1).trimmed();
    out.port = s.mid(i + 2).trimmed();
  } else {
    const qsizetype i = s.lastIndexOf(QLatin1Char(':'));
    // Rejects a text without a colon and one that starts with it. With several colons, as in a
    // bare "::1", nothing tells where a port would begin.
    if (i <= 0 || s.count(QLatin1Char(':')) > 1) return out;
    out.host = s.left(i).trimmed();
    out.port = s.mid(i + 1).trimmed();
  }
  out.ok = !out.host.isEmpty() && !out.port.isEmpty();
  // For "host:" the host is already set but the port is empty; the reset keeps a caller from
  // seeing half a result. The port remains text and isn't checked for being a number.
  if (!out.ok) out = HostPort{};
  return out;
}

QString joinHostPort(const QString& host, int port) {
  // An IPv6 host needs brackets, or its colons would run into the port's: "::1" and 8080 give
  // "[::1]:8080". A host that already has them isn't wrapped twice.
  if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))) {
    return QStringLiteral("[%1]:%2").arg(host).arg(port);
  }
  return QStringLiteral("%1:%2").arg(host).arg(port);
}

QString listenerAddress(const RuntimeInfo& runtime, const QString& scheme) {
  for (const ProxyListenerInfo& l : runtime.proxyListeners) {
    // The first match decides even if its address is blank; a later listener of the same scheme
    // isn't tried.
    if (l.scheme.trimmed().compare(scheme, Qt::CaseInsensitive) == 0) return l.address.trimmed();
  }
  return {};
}

QString schemeLabel(const QString& scheme) {
  const QString s = scheme.trimmed().toLower();
  if (s == QLatin1String("socks5")) return QStringLiteral("SOCKS5");
  if (s == QLatin1String("http")) return QStringLiteral("HTTP");
  if (s == QLatin1String("pac")) return QStringLiteral("PAC");
  // An unknown scheme is shown in capitals, and a blank one stays empty, which listenersText() and
  // lanAccessText() test for.
  return scheme.trimmed().toUpper();
}

QString pacHost(const RuntimeInfo& runtime) {
  for (const ProxyListenerInfo& l : runtime.proxyListeners) {
    if (l.scheme.trimmed().compare(QLatin1String("socks5"), Qt::CaseInsensitive) != 0) continue;
    const HostPort hp = splitHostPort(l.address);
    // An address that can't be split is passed over, so a later SOCKS5 listener can still supply
    // the host.
    if (!hp.ok) continue;
    if (hp.host == QLatin1String("0.0.0.0")) return QStringLiteral("127.0.0.1");
    if (hp.host == QLatin1String("::")) return QStringLiteral("::1");
    return hp.host;
  }
  return QStringLiteral("127.0.0.1");
}

// With a SOCKS5 listener at "[::]:1080", pacPort 8090 and pacVersion "7", the host becomes "::1"
// and the result ends in "[::1]:8090/pac?v=7". The listener's own port plays no part. Without a
// positive pacPort the result is empty, and listenersText() falls back to the status.
QString pacURL(const RuntimeInfo& runtime) {
  if (runtime.mode.pacPort <= 0) return {};
  QString url =
      QStringLiteral("http://%1/pac").arg(joinHostPort(pacHost(runtime), runtime.mode.pacPort));
  const QString version = runtime.mode.pacVersion.trimmed();
  // A new version changes the URL, so a copy cached under the old one doesn't match any more.
  if (!version.isEmpty()) url += QStringLiteral("?v=%1").arg(version);
  return url;
}

QString listenersText(const RuntimeInfo& runtime) {
  QStringList lines;
  for (const ProxyListenerInfo& l : runtime.proxyListeners) {
    const QString label = schemeLabel(l.scheme);
    const QString address = l.address.trimmed();
    // The two-argument arg() fills both places in one pass, so a "%1" inside an address, as an
    // IPv6 zone may have, isn't taken for a placeholder.
    if (!label.isEmpty() && !address.isEmpty()) lines.append(proxyTr("%1: %2").arg(label, address));
  }
  // The PAC line depends on pacStatus.present alone. It shows the URL if there is one, otherwise
  // the reported state, and "available" when that is blank too.
  if (runtime.pacStatus.present) {
    const QString url = pacURL(runtime);
    QString status = runtime.pacStatus.state.trimmed();
    if (status.isEmpty()) status = proxyTr("available");
    lines.append(proxyTr("PAC: %1").arg(url.isEmpty() ? status : url));
  }
  if (lines.isEmpty()) return proxyTr("Local proxy unavailable");
  return lines.join(QLatin1Char('\n'));
}

QString lanAccessText(const RuntimeInfo& runtime) {
  QStringList lines;
  for (const ProxyAccessURLInfo& a : runtime.proxyAccessURLs) {
    const QString url = a.url.trimmed();
    if (url.isEmpty()) continue;
    const QString label = schemeLabel(a.scheme);
    // An entry without a scheme is still useful, so its URL stands alone instead of after an empty
    // label.
    lines.append(label.isEmpty() ? url : proxyTr("%1: %2").arg(label, url));
  }
  // refreshProxyAndDNS() hides the label when there are no entries, so after a refresh this text
  // is visible only if the entries there are have blank URLs.
  if (lines.isEmpty()) return proxyTr("LAN access unavailable");
  return proxyTr("LAN access:\n%1").arg(lines.join(QLatin1Char('\n')));
}

QString configuredPolicyText(const SplitDNSInfo& dns) {
  if (!dns.valid) return proxyTr("Configured policy: unavailable");
  const QString p = dns.configuredPolicy.trimmed();
  // Unset and "default" read the same. Other values are shown as configured, even ones that
  // normalizeSplitDNSPolicy() doesn't know.
  if (p.isEmpty() || p == QLatin1String("default")) return proxyTr("Configured policy: default");
  return proxyTr("Configured policy: %1").arg(p);
}

QString configuredLocalDNSText(const SplitDNSInfo& dns) {
  if (!dns.valid) return proxyTr("Configured local DNS: unavailable");
  // An empty list in valid data means that no servers were configured, which differs from the
  // "unavailable" above, where nothing is known.
  if (dns.configuredLocalDNS.isEmpty()) return proxyTr("Configured local DNS: default");
  return proxyTr("Configured local DNS: %1").arg(dns.configuredLocalDNS.join(QStringLiteral(", ")));
}

// Shows what is in force, as opposed to what is configured. With policy "dual-auto", autoCNDefault
// set, no servers and source "system", the lines are "Effective policy: dual-auto (CN default)"
// and "Effective local DNS: none (system)". A blank policy drops its line, while the DNS line is
// there for all valid data.
QString splitDNSSummaryText(const SplitDNSInfo& dns) {
  if (!dns.valid) return proxyTr("Split DNS: unavailable");
  QStringList lines;
  const QString policy = dns.effectivePolicy.trimmed();
  if (!policy.isEmpty()) {
    lines.append(dns.autoCNDefault ? proxyTr("Effective policy: %1 (CN default)").arg(policy)
                                   : proxyTr("Effective policy: %1").arg(policy));
  }
  const QString source = dns.localDNSSource.trimmed();
  if (!dns.effectiveLocalDNS.isEmpty()) {
    const QString servers = dns.effectiveLocalDNS.join(QStringLiteral(", "));
    lines.append(source.isEmpty() ? proxyTr("Effective local DNS: %1").arg(servers)
                                  : proxyTr("Effective local DNS: %1 (%2)").arg(servers, source));
  } else {
    lines.append(source.isEmpty() ? proxyTr("Effective local DNS: none")
                                  : proxyTr("Effective local DNS: none (%1)").arg(source));
  }
  return lines.join(QLatin1Char('\n'));
}

// Case and outer spaces don't matter: " Dual-Auto " gives "dual-auto". Empty stands for everything
// else, "default" included, and callers rely on that to tell a choice from no choice.
QString normalizeSplitDNSPolicy(const QString& text) {
  const QString p = text.trimmed().toLower();
  if (p == QLatin1String("tunnel-only") || p == QLatin1String("dual-explicit") ||
      p == QLatin1String("dual-auto")) {
    return p;
  }
  return {};
}

QStringList parseDNSServerList(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
  QStringList out;
  for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
    const QString t = part.trimmed();
    if (!t.isEmpty()) out.append(t);
  }
  return out;
}

// The texts start as "unavailable" and the address field empty; refreshProxyAndDNS() puts in the
// real values.
QFrame* SettingsPage::buildProxyCard(int W) {
  QVBoxLayout* layout = nullptr;
  // createPageCard() hands back the card's layout through the last argument; the rows below are
  // added to it in the order they appear.
  QFrame* card =
      createPageCard(QStringLiteral("VeltoSettingsProxySection"), proxyTr("Proxy"), &layout);
  layout->addWidget(createMutedWrappedLabel(
      proxyTr("Velto starts the local proxy when connected. System Proxy controls whether the "
              "system uses it automatically.")));
  systemProxySummary_ = createMutedWrappedLabel(proxyTr("System Proxy: unavailable"));
  systemProxySummary_->setObjectName(QStringLiteral("VeltoSettingsSystemProxySummary"));
  layout->addWidget(systemProxySummary_);
  systemProxyOff_ = createSegmentButton("VeltoSettingsSystemProxyOff", proxyTr("Off"));
  systemProxyOn_ = createSegmentButton("VeltoSettingsSystemProxyOn", proxyTr("On"));
  systemProxyLock_ = createSegmentButton("VeltoSettingsSystemProxyLock", proxyTr("Lock"));
  // This label is looked up in the ModePage context, unlike the card's other texts, so its
  // translation has to exist there.
  layout->addWidget(createSegmentedControl(QCoreApplication::translate("ModePage", "System Proxy"),
                                           {systemProxyOff_, systemProxyOn_, systemProxyLock_}, W));
  layout->addWidget(createMutedWrappedLabel(
      proxyTr("On applies only in Velto Proxy mode. Lock also clears system proxy while using VPN "
              "modes.")));
  proxyListen_ = new QLineEdit;
  proxyListen_->setObjectName(QStringLiteral("VeltoSettingsProxyListen"));
  proxyListen_->setPlaceholderText(QStringLiteral("127.0.0.1:1080"));
  // An address reads from left to right even when the interface language runs the other way.
  forceLeftToRightLineEdit(proxyListen_);
  proxyListenApply_ = createPushButton("VeltoSettingsProxyListenApply", proxyTr("Apply"));
  layout->addWidget(createFormRow(proxyTr("Listen Address"), proxyListen_, {proxyListenApply_}, W));
  layout->addWidget(createMutedWrappedLabel(
      proxyTr("Use 0.0.0.0 to allow LAN devices to connect to Velto's proxy.")));
  proxyListeners_ =
      selectableNote("VeltoSettingsProxyListeners", proxyTr("Local proxy unavailable"));
  layout->addWidget(proxyListeners_);
  proxyAccess_ = selectableNote("VeltoSettingsProxyAccess", proxyTr("LAN access unavailable"));
  layout->addWidget(proxyAccess_);

  // The group belongs to the page and not to the card, and it makes checking one button uncheck
  // the others.
  auto* group = new QButtonGroup(this);
  group->setExclusive(true);
  // These values must match what normalizedSystemProxyPreference() returns; refreshProxyAndDNS()
  // compares against the same three to find the checked button.
  for (const auto& [button, value] :
       {std::pair{systemProxyOff_, "off"}, std::pair{systemProxyOn_, "on"},
        std::pair{systemProxyLock_, "lock"}}) {
    group->addButton(button);
    const QString v = QString::fromLatin1(value);
    // clicked comes from a user's press and not from setChecked(), so showing a state doesn't send
    // a request. The lambda holds its own copy of the value, as the loop variable is gone by then.
    connect(button, &QPushButton::clicked, this, [this, v] { setSystemProxyPreference(v); });
  }
  connect(proxyListenApply_, &QPushButton::clicked, this, [this] { applyProxyListenAddress(); });
  connect(proxyListen_, &QLineEdit::returnPressed, this, [this] { applyProxyListenAddress(); });
  return card;
}

QFrame* SettingsPage::buildSplitDNSCard(int W) {
  QVBoxLayout* layout = nullptr;
  QFrame* card = createPageCard(QStringLiteral("VeltoStatusCard"), proxyTr("Split DNS"), &layout);
  layout->addWidget(createMutedWrappedLabel(
      proxyTr("Split DNS applies only in VeltoVPN Split mode. Automatic, WireGuard, and VeltoVPN "
              "Global ignore this Local DNS setting and use tunnel DNS for VPN traffic.")));
  layout->addWidget(createMutedWrappedLabel(
      proxyTr("Dual policies query both Local DNS and remote tunnel DNS for domains outside split "
              "tunnel lists, then choose the route from the result.")));
  dnsConfiguredPolicy_ = selectableNote("VeltoSettingsSplitDNSConfiguredPolicy",
                                        proxyTr("Configured policy: unavailable"));
  layout->addWidget(dnsConfiguredPolicy_);
  auto* group = new QButtonGroup(this);
  group->setExclusive(true);
  QList<QPushButton*> segments;
  // Each tuple is an object name, a text to translate and the policy value, which is spelled as
  // normalizeSplitDNSPolicy() returns it.
  for (const auto& [name, text, value] :
       {std::tuple{"VeltoSettingsSplitDNSPolicyTunnelOnly", "Tunnel Only", "tunnel-only"},
        std::tuple{"VeltoSettingsSplitDNSPolicyDualExplicit", "Dual Explicit", "dual-explicit"},
        std::tuple{"VeltoSettingsSplitDNSPolicyDualAuto", "Dual Auto", "dual-auto"}}) {
    QPushButton* b = createSegmentButton(QString::fromLatin1(name), proxyTr(text));
    const QString v = QString::fromLatin1(value);
    group->addButton(b);
    segments.append(b);
    // refreshProxyAndDNS() finds the buttons through this list. It is only appended to, so the
    // card must be built once per page.
    dnsPolicyButtons_.append({b, v});
    connect(b, &QPushButton::clicked, this, [this, v] { setSplitDNSPolicy(v); });
  }
  layout->addWidget(createSegmentedControl(proxyTr("Policy"), segments, W));
  dnsConfiguredLocal_ = selectableNote("VeltoSettingsSplitDNSConfiguredLocal",
                                       proxyTr("Configured local DNS: unavailable"));
  layout->addWidget(dnsConfiguredLocal_);
  dnsLocal_ = new QLineEdit;
  dnsLocal_->setObjectName(QStringLiteral("VeltoSettingsSplitDNSLocal"));
  dnsLocal_->setPlaceholderText(proxyTr("Local DNS, separated by commas"));
  forceLeftToRightLineEdit(dnsLocal_);
  dnsApply_ = createPushButton("VeltoSettingsSplitDNSApply", proxyTr("Apply"));
  dnsClear_ = createPushButton("VeltoSettingsSplitDNSClear", proxyTr("Clear"));
  dnsReset_ = createPushButton("VeltoSettingsSplitDNSReset", proxyTr("Reset"));
  layout->addWidget(
      createFormRow(proxyTr("Local DNS"), dnsLocal_, {dnsApply_, dnsClear_, dnsReset_}, W));
  dnsSummary_ = selectableNote("VeltoSettingsSplitDNSSummary", proxyTr("Split DNS: unavailable"));
  layout->addWidget(dnsSummary_);

  connect(dnsApply_, &QPushButton::clicked, this, [this] { applySplitDNSLocal(); });
  connect(dnsLocal_, &QLineEdit::returnPressed, this, [this] { applySplitDNSLocal(); });
  // Clear concerns the local servers alone, while Reset asks for the split DNS settings to be
  // reset; they are separate signals.
  connect(dnsClear_, &QPushButton::clicked, this, [this] { clearSplitDNSLocal(); });
  connect(dnsReset_, &QPushButton::clicked, this, [this] { resetSplitDNS(); });
  return card;
}

// Copies state_ into the widgets of both cards and sends no request, so it can be repeated at will
// once both cards exist.
void SettingsPage::refreshProxyAndDNS() {
  const SettingsPageState& s = state_;
  const bool busy = s.settingsBusy;
  const QString systemProxy = normalizedSystemProxyPreference(s.runtime.mode.systemProxy);
  for (const auto& [button, value] :
       {std::pair{systemProxyOff_, "off"}, std::pair{systemProxyOn_, "on"},
        std::pair{systemProxyLock_, "lock"}}) {
    // These buttons follow only the validity of the mode, not busy; setSystemProxyPreference()
    // turns down a click that comes during a running change.
    button->setEnabled(s.runtime.mode.valid);
    setButtonChecked(button, systemProxy == QLatin1String(value));
  }
  // A refresh may come while the user is typing; writing to a focused field would throw the input
  // away.
  if (!proxyListen_->hasFocus()) {
    QString address = listenerAddress(s.runtime, QStringLiteral("socks5"));
    // One field stands for both listeners. SOCKS5 comes first, and HTTP is shown only when SOCKS5
    // has no address.
    if (address.isEmpty()) address = listenerAddress(s.runtime, QStringLiteral("http"));
    proxyListen_->setText(address);
  }
  proxyListen_->setEnabled(!busy);
  proxyListenApply_->setEnabled(!busy);
  proxyListeners_->setText(listenersText(s.runtime));
  proxyAccess_->setText(lanAccessText(s.runtime));
  proxyAccess_->setVisible(!s.runtime.proxyAccessURLs.isEmpty());

  dnsConfiguredPolicy_->setText(configuredPolicyText(s.splitDNS));
  QString policy = normalizeSplitDNSPolicy(s.splitDNS.configuredPolicy);
  // With "default" configured and "dual-auto" in force, the first call gives empty and the second
  // makes Dual Auto the marked button. If neither is known, policy stays empty and matches no
  // button.
  if (policy.isEmpty()) policy = normalizeSplitDNSPolicy(s.splitDNS.effectivePolicy);
  const bool dnsEnabled = !busy && s.splitDNS.valid;
  for (const auto& [button, value] : std::as_const(dnsPolicyButtons_)) {
    button->setEnabled(dnsEnabled);
    setButtonChecked(button, value == policy);
  }
  dnsConfiguredLocal_->setText(configuredLocalDNSText(s.splitDNS));
  dnsSummary_->setText(splitDNSSummaryText(s.splitDNS));
  // Joined with ", ", the list is split by parseDNSServerList() into the same entries, so pressing
  // Apply on an untouched field finds no change.
  if (!dnsLocal_->hasFocus())
    dnsLocal_->setText(s.splitDNS.configuredLocalDNS.join(QStringLiteral(", ")));
  for (QWidget* w : std::initializer_list<QWidget*>{dnsLocal_, dnsApply_, dnsClear_, dnsReset_}) {
    w->setEnabled(dnsEnabled);
  }
}

void SettingsPage::setSystemProxyPreference(const QString& value) {
  const QString requested = normalizedSystemProxyPreference(value);
  const QString current = normalizedSystemProxyPreference(state_.runtime.mode.systemProxy);
  // The press may already have moved the check mark, so even a dropped request needs refreshView()
  // to show the real state again.
  if (state_.settingsBusy || requested == current) return refreshView();
  // The error is cleared before the signal: a directly connected slot runs inside emit, and an
  // error it reports would be wiped out by clearing afterwards.
  clearError();
  emit setSystemProxyRequested(requested);
}

void SettingsPage::applyProxyListenAddress() {
  if (state_.settingsBusy) return refreshView();
  const QString address = proxyListen_->text().trimmed();
  if (address.isEmpty()) {
    showError(proxyTr("Enter proxy listen address."));
    return;
  }
  // Both listeners must already have the address. If SOCKS5 and HTTP differ, the field shows the
  // SOCKS5 one, and Apply without an edit still sends a request that gives HTTP the same address.
  if (address == listenerAddress(state_.runtime, QStringLiteral("socks5")) &&
      address == listenerAddress(state_.runtime, QStringLiteral("http"))) {
    return refreshView();
  }
  clearError();
  emit setProxyListenersRequested(address, address);
}

void SettingsPage::setSplitDNSPolicy(const QString& value) {
  const QString requested = normalizeSplitDNSPolicy(value);
  if (state_.settingsBusy || requested.isEmpty() || !state_.splitDNS.valid ||
      requested == normalizeSplitDNSPolicy(state_.splitDNS.configuredPolicy)) {
    return refreshView();
  }
  clearError();
  emit setSplitDNSPolicyRequested(requested);
}

void SettingsPage::applySplitDNSLocal() {
  if (state_.settingsBusy) return refreshView();
  const QStringList servers = parseDNSServerList(dnsLocal_->text());
  // The comparison is by order as well: the same servers in another sequence count as a change. An
  // emptied field over configured servers sends an empty list.
  if (servers == state_.splitDNS.configuredLocalDNS) return refreshView();
  clearError();
  emit setSplitDNSLocalRequested(servers);
}

void SettingsPage::clearSplitDNSLocal() {
  if (state_.settingsBusy) return refreshView();
  // An empty list proves that there is nothing to clear only if the data is valid; otherwise the
  // request goes out.
  if (state_.splitDNS.valid && state_.splitDNS.configuredLocalDNS.isEmpty()) return refreshView();
  clearError();
  emit clearSplitDNSLocalRequested();
}

// Makes no comparison with state_, so outside a running change each press sends the request, even
// if nothing is configured.
void SettingsPage::resetSplitDNS() {
  if (state_.settingsBusy) return refreshView();
  clearError();
  emit resetSplitDNSRequested();
}

}  // namespace velto::gui
