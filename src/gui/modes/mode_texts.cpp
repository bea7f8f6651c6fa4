/*
 * Builds the short translated texts for the kill switch, the active mode, the version, the System
 * Proxy choice and the mode page. The functions keep no state: they take the runtime structures,
 * let the mode helpers classify the mode and resolve its profile, and pick words for the result.
 * Free-form settings are first reduced to a few known words, which the other functions then
 * compare. modeStatusTexts draws most of this together, joining a split summary with the
 * local-network text.
 */
#include "gui/modes/mode_texts.h"

#include <QCoreApplication>

#include "gui/modes/mode_helpers.h"
#include "gui/text/tray_menu_text.h"

namespace velto::gui {
namespace {

const QString kDot = QStringLiteral(" \u00b7 ");
const QString kProxyRoute = QStringLiteral("proxy");
const QString kProtected = QStringLiteral("protected");

// The context is fixed here and in settingsText, so a new literal must be available to translators
// under that same context; without a translation Qt shows the source text.
QString modeTr(const char* text) { return QCoreApplication::translate("ModePage", text); }
QString settingsText(const char* text) { return QCoreApplication::translate("SettingsPage", text); }

// The status words, marked once for each context that shows them.
[[maybe_unused]] constexpr const char* kStatusWords[] = {
    QT_TRANSLATE_NOOP("SettingsPage", "Unavailable"),
    QT_TRANSLATE_NOOP("SettingsPage", "Lockdown"),
    QT_TRANSLATE_NOOP("SettingsPage", "Lockdown unavailable"),
    QT_TRANSLATE_NOOP("SettingsPage", "On"),
    QT_TRANSLATE_NOOP("SettingsPage", "Off"),
    QT_TRANSLATE_NOOP("VpnPage", "Unavailable"),
    QT_TRANSLATE_NOOP("VpnPage", "Lockdown"),
    QT_TRANSLATE_NOOP("VpnPage", "Lockdown unavailable"),
    QT_TRANSLATE_NOOP("VpnPage", "On"),
    QT_TRANSLATE_NOOP("VpnPage", "Off"),
    QT_TRANSLATE_NOOP("ModePage", "Unavailable"),
};

// The flag picks the word for the proxied route, "Proxy" or "Tunnel", and whether custom rules are
// listed. A profile without a route gives an empty text.
QString splitSummary(const SplitProfileInfo& profile, bool proxy) {
  if (!profile.present || profile.defaultRoute.isEmpty()) return {};
  const QString via = proxy ? modeTr("Proxy") : modeTr("Tunnel");
  // A VeltoVPN profile with route "proxy", direct region JP, GFW list on and custom rules off
  // reads "Default: Tunnel", "Regions use Direct:" with the label of JP, "GFWList: Tunnel" and
  // "Custom rules: Off", with dots between.
  QStringList parts{
      modeTr("Default: %1").arg(profile.defaultRoute == kProxyRoute ? via : modeTr("Direct")),
      modeTr("Regions use %1: %2")
          .arg(splitRegionsRouteLabel(profile, proxy ? 1 : 0),
               regionListSummary(selectedRegions(profile))),
      modeTr("GFWList: %1").arg(profile.gfwList ? via : modeTr("Off")),
  };
  if (!proxy)
    parts.append(
        modeTr("Custom rules: %1").arg(profile.customRules ? modeTr("On") : modeTr("Off")));
  return parts.join(kDot);
}

}  // namespace

// Lockdown is judged before the enabled flag: in that mode the guard alone decides the word, and
// any state but "active" reads as unavailable.
QString killSwitchStatusText(const KillSwitchInfo& killSwitch, const char* context) {
  // The context is known only at run time, so extraction relies on the marks in kStatusWords; a
  // new word needs an entry there for each context that shows it.
  const auto tr = [context](const char* text) {
    return QCoreApplication::translate(context, text);
  };
  if (!killSwitch.valid) return tr("Unavailable");
  if (killSwitch.mode == QLatin1String("lockdown")) {
    return killSwitch.guard == QLatin1String("active") ? tr("Lockdown")
                                                       : tr("Lockdown unavailable");
  }
  return killSwitch.enabled ? tr("On") : tr("Off");
}

QString killSwitchSummaryText(const RuntimeInfo& runtime, const KillSwitchInfo& killSwitch) {
  const QString status = killSwitchStatusText(killSwitch, "SettingsPage");
  // An enabled switch is handled before the proxy transport, so if both hold, the text says that
  // the proxy is unavailable. An invalid switch reaches the plain form at the end.
  if (killSwitch.valid && killSwitch.enabled) {
    return settingsText("Kill Switch: %1. Velto Proxy is unavailable while Kill Switch is on.")
        .arg(status);
  }
  if (killSwitch.valid && runtime.mode.transport == kProxyRoute) {
    return settingsText("Kill Switch: %1. Not available in Velto Proxy.").arg(status);
  }
  return settingsText("Kill Switch: %1").arg(status);
}

// The tunnel kind is read only for a valid, connected runtime in "auto", giving for example
// "Automatic · WireGuard". An unknown kind leaves the plain name.
QString activeModeName(const RuntimeInfo& runtime) {
  const QString name = modeDisplayName(runtime.mode);
  if (name.isEmpty() || runtime.mode.transport != QLatin1String("auto") || !runtime.valid ||
      !isRuntimeConnected(runtime)) {
    return name;
  }
  QString tunnel;
  if (runtime.tunnelKind == QLatin1String("wireguard")) {
    tunnel = modeTr("WireGuard");
  } else if (runtime.tunnelKind == QLatin1String("veltovpn")) {
    tunnel = modeTr("VeltoVPN");
  }
  return tunnel.isEmpty() ? name : QStringLiteral("%1 \u00b7 %2").arg(name, tunnel);
}

// Tries the live mode first, then the stored summary, then the raw transport and policy, and last
// "Unavailable". "auto" takes its own path so that the running tunnel is named.
QString runtimeModeSummary(const RuntimeInfo& runtime, const char* context) {
  const ModeInfo& mode = runtime.mode;
  if (mode.valid) {
    if (mode.transport == QLatin1String("auto")) return activeModeName(runtime);
    const QString summary = modeSummaryText(mode).trimmed();
    if (!summary.isEmpty()) return summary;
  }
  const QString stored = runtime.modeSummary.trimmed();
  if (!stored.isEmpty()) return stored;
  if (mode.valid) {
    const QString policy = mode.policy.trimmed();
    return policy.isEmpty() ? mode.transport : QStringLiteral("%1 %2").arg(mode.transport, policy);
  }
  return QCoreApplication::translate(context, "Unavailable");
}

// Version "1.4.0" with build 27 becomes "1.4.0+27", and "1.4.0+27" stays as it is. A build number
// of zero or less adds nothing. The fallback, used for a blank version, gets the suffix too.
QString displayVersion(const QString& version, qint64 buildNumber, const QString& fallback) {
  QString v = version.trimmed();
  if (v.isEmpty()) v = fallback;
  if (buildNumber <= 0) return v;
  const QString suffix = QStringLiteral("+%1").arg(buildNumber);
  return v.endsWith(suffix) ? v : v + suffix;
}

// Case and outer spaces are ignored, "lock-on" becomes "lock", and an unknown or empty value
// counts as "off".
QString normalizedSystemProxyPreference(const QString& preference) {
  const QString v = preference.trimmed().toLower();
  if (v == QLatin1String("on")) return v;
  if (v == QLatin1String("lock") || v == QLatin1String("lock-on")) return QStringLiteral("lock");
  return QStringLiteral("off");
}

// Unlike normalizedSystemProxyPreference, this shows an unknown value as "Unavailable"; normalize
// first where it should read "Off".
QString systemProxyPreferenceText(const QString& preference) {
  const QString v = preference.trimmed().toLower();
  if (v == QLatin1String("off")) return settingsText("Off");
  if (v == QLatin1String("on")) return settingsText("On");
  if (v == QLatin1String("lock") || v == QLatin1String("lock-on")) return settingsText("Lock");
  return settingsText("Unavailable");
}

// Only "protected", in any case, gives protected; everything else, empty included, is direct.
QString normalizedLocalNetworkMode(const QString& text) {
  return text.trimmed().toLower() == kProtected ? kProtected : QStringLiteral("direct");
}

QString localNetworkMode(const ModeInfo& mode) {
  // An explicit setting wins over the sources below: "direct" here stays direct even with proxyLAN
  // set.
  if (!mode.localNetwork.trimmed().isEmpty()) return normalizedLocalNetworkMode(mode.localNetwork);
  if (mode.proxyLAN) return kProtected;
  // One profile that routes the LAN through the proxy is enough, whichever transport is active and
  // even if the profile is just a remembered one.
  for (const SplitProfileInfo* profile : {&mode.splitProfile, &mode.lastVeltoVPNSplitProfile,
                                          &mode.proxySplitProfile, &mode.lastProxySplitProfile}) {
    if (profile->lanRouting == kProxyRoute) return kProtected;
  }
  return QStringLiteral("direct");
}

// Testing for one word suffices, as localNetworkMode returns nothing but "protected" or "direct".
QString localNetworkSummary(const ModeInfo& mode) {
  return modeTr("Local network: %1")
      .arg(localNetworkMode(mode) == kProtected ? modeTr("Protected") : modeTr("Direct"));
}

QString localNetworkHelpText(bool lockdown) {
  return lockdown ? modeTr("Turn off Lockdown to allow direct local network access.")
                  : modeTr(
                        "To access devices on your local network, such as printers and NAS, "
                        "select Direct.");
}

// Names the route of the selected regions, which is the opposite of the default. An empty or
// unknown route is treated like "direct".
QString splitRegionsRouteLabel(const SplitProfileInfo& profile, int which) {
  if (profile.defaultRoute == kProxyRoute) return modeTr("Direct");
  return which != 0 ? modeTr("Proxy") : modeTr("Tunnel");
}

QString veltoVPNSplitSummary(const SplitProfileInfo& profile) {
  return splitSummary(profile, false);
}

QString proxySplitSummary(const SplitProfileInfo& profile) { return splitSummary(profile, true); }

// Each known transport has its own branch, and the title comes from the shared mode name. Both the
// runtime and its mode must be valid, or the card reports that the daemon's mode is not available.
QPair<QString, QString> modeStatusTexts(const RuntimeInfo& runtime) {
  const ModeInfo& mode = runtime.mode;
  if (!runtime.valid || !mode.valid) {
    return {modeTr("Unavailable"), modeTr("Daemon mode is not available.")};
  }
  const QString name = modeDisplayName(mode);
  if (mode.transport == QLatin1String("auto")) {
    return {activeModeName(runtime), modeTr("Let Velto choose an available connection method.")};
  }
  if (mode.transport == QLatin1String("wireguard")) {
    return {name, modeTr("Standalone VPN transport.")};
  }
  if (mode.transport == QLatin1String("veltovpn")) {
    if (isVeltoVPNSplit(mode)) {
      // The profile is resolved first, so an older policy is described by what it translates to,
      // not by an unused splitProfile field.
      return {name, veltoVPNSplitSummary(currentVeltoVPNSplitProfile(mode)) + kDot +
                        localNetworkSummary(mode)};
    }
    return {name,
            modeTr("All non-LAN traffic uses the VPN tunnel. %1.").arg(localNetworkSummary(mode))};
  }
  if (mode.transport == kProxyRoute) {
    if (isProxyGlobal(mode)) {
      return {name,
              modeTr("Default route uses the local proxy. %1.").arg(localNetworkSummary(mode))};
    }
    if (isProxySplit(mode)) {
      return {name, proxySplitSummary(displayedProxySplitProfile(mode)) + kDot +
                        localNetworkSummary(mode)};
    }
    // Left for a proxy policy that is neither global nor split, for instance an unknown word.
    return {name, modeTr("All traffic uses the local proxy.")};
  }
  return {runtimeModeSummary(runtime, "ModePage"), modeTr("Current daemon mode.")};
}

// A kind without an entry counts as 0.
int splitRuleCount(const SplitRulesInfo& rules, const QString& kind) {
  return int(rules.rules.value(kind).size());
}

QString splitRulesCountsText(const SplitRulesInfo& rules) {
  // Says so in words, since three zeros would look like an empty rule list.
  if (!rules.valid) return modeTr("Rules unavailable");
  // Each arg call fills the lowest marker left, so the calls must stay in the order tunnel,
  // direct, block.
  return modeTr("Tunnel %1 \u00b7 Direct %2 \u00b7 Block %3")
      .arg(splitRuleCount(rules, QStringLiteral("tunnel")))
      .arg(splitRuleCount(rules, QStringLiteral("direct")))
      .arg(splitRuleCount(rules, QStringLiteral("block")));
}

// Proxy choices and the VeltoVPN split are matched by what the current mode amounts to, not by its
// policy word: VeltoVPN with "gfwlist" matches the split choice. These tests must precede the
// plain comparison, which would reject it. The choice's own valid flag is not looked at.
bool modeMatchesChoice(const ModeInfo& current, const ModeInfo& choice) {
  if (!current.valid || current.transport != choice.transport) return false;
  const bool proxy = choice.transport == kProxyRoute;
  if (proxy && choice.policy == QLatin1String("global")) return isProxyGlobal(current);
  if (proxy && choice.policy == QLatin1String("split")) return isProxySplit(current);
  if (choice.transport == QLatin1String("veltovpn") && choice.policy == QLatin1String("split")) {
    return isVeltoVPNSplit(current);
  }
  // A choice without a policy matches only a mode without one, while below an empty current policy
  // counts as "global".
  if (choice.policy.isEmpty()) return current.policy.isEmpty();
  const QString policy = current.policy.isEmpty() ? QStringLiteral("global") : current.policy;
  return policy == choice.policy;
}

}  // namespace velto::gui
