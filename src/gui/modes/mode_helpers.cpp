/*
 * Works out which split profile applies to a connection mode, builds the mode request that an edit
 * leads to, and turns modes into names and summary lines. All functions are free, work on copies
 * and share nothing but the constant strings below. An edit takes a base profile from the given
 * mode, changes one aspect of it and wraps the result with veltoVPNSplitMode or proxySplitMode. A
 * display first classifies the mode, then resolves its profile, then lists the parts. Older
 * policies are translated into a profile on the way, so later steps deal with profiles alone.
 */
#include "gui/modes/mode_helpers.h"

#include <QCoreApplication>

#include "gui/catalog/countries.h"
#include "gui/text/tray_menu_text.h"

namespace velto::gui {
namespace {

// These strings are compared in more than one role: kProxy is a transport as well as a default
// route, and in a VeltoVPN profile the route "proxy" is the one shown as the tunnel.
const QString kDirect = QStringLiteral("direct");
const QString kProxy = QStringLiteral("proxy");
const QString kSplit = QStringLiteral("split");
const QString kGlobal = QStringLiteral("global");
const QString kGFWList = QStringLiteral("gfwlist");
const QString kProxyRegion = QStringLiteral("proxy-region");
const QString kVeltoVPN = QStringLiteral("veltovpn");

// An empty policy stands for "global", so compare policies through this where a missing one must
// count.
QString policyOrGlobal(const QString& policy) { return policy.isEmpty() ? kGlobal : policy; }

// A profile flagged present but without a route is not usable; callers then go on to the next
// source.
bool hasRoute(const SplitProfileInfo& profile) {
  return profile.present && !profile.defaultRoute.isEmpty();
}

// The legacy policy's route, GFW list and one region, on top of a starting profile.
SplitProfileInfo applyLegacyPolicy(SplitProfileInfo profile, const QString& rawPolicy,
                                   const QString& rawRegion) {
  // For "proxy-region" with region JP the result is a direct default, GFW list on and proxyRegions
  // {JP}. A region bypass policy mirrors that: proxy default, GFW list on and directRegions {JP}.
  const QString policy = policyOrGlobal(rawPolicy);
  const QString region = normalizeCountryCode(rawRegion);
  if (policy == kGFWList) {
    profile.defaultRoute = kDirect;
    profile.gfwList = true;
  } else if (policy == kProxyRegion) {
    profile.defaultRoute = kDirect;
    profile.gfwList = true;
    // Assignment replaces the list. With an empty code the list keeps what the starting profile
    // had, so no blank entry gets in.
    if (!region.isEmpty()) profile.proxyRegions = {region};
  } else if (isRegionBypassPolicy(policy)) {
    profile.defaultRoute = kProxy;
    profile.gfwList = true;
    if (!region.isEmpty()) profile.directRegions = {region};
  } else {
    // Reached by "global", by an empty or unknown policy, and by "split" when its own profile had
    // no route.
    profile.defaultRoute = kProxy;
    profile.gfwList = false;
  }
  return profile;
}

// Takes the profile by value, so the caller's copy keeps its LAN routing.
SplitProfileInfo withoutLanRouting(SplitProfileInfo profile) {
  profile.lanRouting.clear();
  return profile;
}

// Anything but "direct", an empty string included, becomes "proxy".
QString routeWord(const QString& route) { return route == kDirect ? kDirect : kProxy; }

}  // namespace

// The starting point when no split is active or remembered: everything through the tunnel except
// what the GFW list and the custom rules decide, with no regions chosen.
SplitProfileInfo defaultVeltoVPNSplitProfile() {
  SplitProfileInfo p;
  p.present = true;
  p.defaultRoute = kProxy;
  p.gfwList = true;
  p.customRules = true;
  return p;
}

// Sets just the presence and the route; the GFW list, custom rules and regions keep the defaults
// of SplitProfileInfo.
SplitProfileInfo defaultProxySplitProfile() {
  SplitProfileInfo p;
  p.present = true;
  p.defaultRoute = kProxy;
  return p;
}

// The old policies say nothing about custom rules, so these start switched on. Route and GFW list
// need no start value, as each branch of applyLegacyPolicy sets both.
SplitProfileInfo veltoVPNSplitProfileFromLegacyPolicy(const ModeInfo& mode) {
  SplitProfileInfo start;
  start.present = true;
  start.customRules = true;
  return applyLegacyPolicy(start, mode.policy, mode.region);
}

SplitProfileInfo proxySplitProfileFromLegacyPolicy(const QString& policy, const QString& region) {
  return applyLegacyPolicy(defaultProxySplitProfile(), policy, region);
}

// Looks for the profile in a fixed order. An active split uses its own profile if that has a
// route, else a translation of its policy; outside a split the last remembered profile comes
// first, then the default. For example, policy "split" with an empty route gives a proxy default,
// GFW list off and custom rules on.
SplitProfileInfo currentVeltoVPNSplitProfile(const ModeInfo& mode) {
  if (isVeltoVPNSplit(mode)) {
    if (mode.policy == kSplit && hasRoute(mode.splitProfile)) return mode.splitProfile;
    return veltoVPNSplitProfileFromLegacyPolicy(mode);
  }
  if (hasRoute(mode.lastVeltoVPNSplitProfile)) return mode.lastVeltoVPNSplitProfile;
  return defaultVeltoVPNSplitProfile();
}

// The mode's own profiles count only while the transport is the proxy; for other transports the
// caller's fallback decides. Within the proxy, a policy other than "split", including an empty
// one, is translated before the remembered profile is looked at. Each stored profile is normalized
// before it is returned.
SplitProfileInfo currentProxySplitProfile(const ModeInfo& mode, const SplitProfileInfo& fallback) {
  if (mode.transport == kProxy) {
    if (hasRoute(mode.proxySplitProfile)) return normalizedSplitProfile(mode.proxySplitProfile);
    if (mode.policy != kSplit) return proxySplitProfileFromLegacyPolicy(mode.policy, mode.region);
    if (hasRoute(mode.lastProxySplitProfile)) {
      return normalizedSplitProfile(mode.lastProxySplitProfile);
    }
  }
  return fallback.present ? normalizedSplitProfile(fallback) : defaultProxySplitProfile();
}

// Forces a known route, drops LAN routing and cleans both region lists. It keeps the list that the
// route does not use, and leaves the GFW list and custom rules flags alone. Applying it to its own
// result changes nothing further.
SplitProfileInfo normalizedSplitProfile(const SplitProfileInfo& profile) {
  SplitProfileInfo p = profile;
  p.present = true;
  if (p.defaultRoute != kDirect && p.defaultRoute != kProxy) p.defaultRoute = kProxy;
  p.lanRouting.clear();
  p.directRegions = normalizedRegionCodes(p.directRegions);
  p.proxyRegions = normalizedRegionCodes(p.proxyRegions);
  return p;
}

// The preferred route replaces the default one only when there is neither an active split nor a
// remembered profile. Example: in WireGuard with nothing remembered, a preference of "direct"
// gives a direct default with GFW list and custom rules still on; with a remembered profile, that
// profile's route stays.
SplitProfileInfo veltoVPNSplitBaseProfile(const ModeInfo& mode, const QString& preferredRoute) {
  SplitProfileInfo p = currentVeltoVPNSplitProfile(mode);
  p.present = true;
  if (!isVeltoVPNSplit(mode) && !hasRoute(mode.lastVeltoVPNSplitProfile) &&
      !preferredRoute.isEmpty()) {
    p.defaultRoute = routeWord(preferredRoute);
  }
  return p;
}

// The remembered profile goes in as the fallback because currentProxySplitProfile does not consult
// it when another transport is active.
SplitProfileInfo proxySplitBaseProfile(const ModeInfo& mode) {
  const SplitProfileInfo fallback = hasRoute(mode.lastProxySplitProfile)
                                        ? mode.lastProxySplitProfile
                                        : defaultProxySplitProfile();
  SplitProfileInfo p = currentProxySplitProfile(mode, fallback);
  p.present = true;
  return p;
}

SplitProfileInfo displayedProxySplitProfile(const ModeInfo& mode) {
  return proxySplitBaseProfile(mode);
}

// Both spellings lead to the same translation in applyLegacyPolicy.
bool isRegionBypassPolicy(const QString& policy) {
  return policy == QLatin1String("bypass-region") || policy == QLatin1String("direct-region");
}

// "gfwlist" is not among these since it names no region; callers test for it separately.
bool isLegacyRegionPolicy(const QString& policy) {
  return isRegionBypassPolicy(policy) || policy == kProxyRegion;
}

bool isVeltoVPNSplit(const ModeInfo& mode) {
  if (mode.transport != kVeltoVPN) return false;
  const QString policy = policyOrGlobal(mode.policy);
  return policy == kSplit || policy == kGFWList || isLegacyRegionPolicy(policy);
}

// Policy "split" can still mean global. The last proxy policy decides if it reads "global" or
// "split"; otherwise the profile's shape does. A proxy default with no GFW list and no regions is
// global, and adding one direct region makes it a split. Custom rules play no part.
bool isProxyGlobal(const ModeInfo& mode) {
  if (mode.transport != kProxy) return false;
  const QString policy = policyOrGlobal(mode.policy);
  if (policy == kGlobal) return true;
  if (policy != kSplit) return false;
  const QString last = mode.lastProxyPolicy.trimmed().toLower();
  if (last == kGlobal) return true;
  if (last == kSplit) return false;
  const SplitProfileInfo q = normalizedSplitProfile(currentProxySplitProfile(mode, {}));
  return q.defaultRoute == kProxy && !q.gfwList && q.directRegions.isEmpty() &&
         q.proxyRegions.isEmpty();
}

// Global is ruled out first, so a mode is never both. A proxy mode with an unknown policy is
// neither.
bool isProxySplit(const ModeInfo& mode) {
  if (mode.transport != kProxy || isProxyGlobal(mode)) return false;
  return mode.policy == kSplit || mode.policy == kGFWList || isLegacyRegionPolicy(mode.policy);
}

// Clears LAN routing, so a split request does not carry it. Region codes go out as the profile
// holds them, whereas proxySplitMode normalizes them.
ModeInfo veltoVPNSplitMode(const SplitProfileInfo& profile) {
  ModeInfo request;
  request.transport = kVeltoVPN;
  request.policy = kSplit;
  request.splitProfile = profile.present ? profile : defaultVeltoVPNSplitProfile();
  request.splitProfile.lanRouting.clear();
  request.splitProfile.present = true;
  return request;
}

ModeInfo proxySplitMode(const SplitProfileInfo& profile) {
  ModeInfo request;
  request.transport = kProxy;
  request.policy = kSplit;
  request.proxySplitProfile =
      normalizedSplitProfile(profile.present ? profile : defaultProxySplitProfile());
  return request;
}

// "direct" is just the preference for a first split; an active or remembered route is kept.
ModeInfo withVeltoVPNSplitCustomRules(const ModeInfo& mode, bool on) {
  SplitProfileInfo p = veltoVPNSplitBaseProfile(mode, kDirect);
  p.customRules = on;
  return veltoVPNSplitMode(p);
}

ModeInfo withVeltoVPNSplitGFWList(const ModeInfo& mode, bool on) {
  SplitProfileInfo p = veltoVPNSplitBaseProfile(mode, kDirect);
  p.gfwList = on;
  return veltoVPNSplitMode(p);
}

ModeInfo withVeltoVPNSplitDefaultRoute(const ModeInfo& mode, const QString& route) {
  SplitProfileInfo p = veltoVPNSplitBaseProfile(mode, QString());
  // Must be read before the route changes, because the route tells which list holds the selection.
  // With a proxy default and directRegions {JP}, a switch to "direct" ends with proxyRegions {JP}
  // and directRegions empty.
  const QStringList regions = selectedRegions(p);
  p.defaultRoute = routeWord(route);
  return veltoVPNSplitMode(withSelectedRegions(p, regions));
}

ModeInfo withVeltoVPNSplitRegions(const ModeInfo& mode, const QStringList& regions) {
  // Without a preferred route, a first split keeps the default "proxy", so the chosen regions
  // become the direct ones.
  return veltoVPNSplitMode(withSelectedRegions(veltoVPNSplitBaseProfile(mode, QString()), regions));
}

ModeInfo withProxySplitGFWList(const ModeInfo& mode, bool on) {
  SplitProfileInfo p = proxySplitBaseProfile(mode);
  p.gfwList = on;
  return proxySplitMode(p);
}

ModeInfo withProxySplitDefaultRoute(const ModeInfo& mode, const QString& route) {
  SplitProfileInfo p = proxySplitBaseProfile(mode);
  // Taken under the old route, then stored again under the new one, as for VeltoVPN.
  const QStringList regions = selectedRegions(p);
  p.defaultRoute = routeWord(route);
  return proxySplitMode(withSelectedRegions(p, regions));
}

ModeInfo withProxySplitRegions(const ModeInfo& mode, const QStringList& regions) {
  return proxySplitMode(withSelectedRegions(proxySplitBaseProfile(mode), regions));
}

// Only the current mode must be valid, since requests built here do not set that flag. A current
// mode with an older policy returns false even when its translation would equal the candidate.
bool hasSameSplitProfile(const ModeInfo& current, const ModeInfo& candidate) {
  if (!current.valid || current.transport != candidate.transport || current.policy != kSplit ||
      candidate.policy != kSplit) {
    return false;
  }
  if (current.transport == kVeltoVPN) {
    // Requests have LAN routing cleared, so a value left in the current profile must not count as
    // a difference.
    return withoutLanRouting(current.splitProfile) == withoutLanRouting(candidate.splitProfile);
  }
  if (current.transport == kProxy) {
    return withoutLanRouting(current.proxySplitProfile) ==
           withoutLanRouting(candidate.proxySplitProfile);
  }
  return false;
}

// Keeps the order of first appearance. Duplicates are looked for after normalizing, so two
// spellings of one code collapse into one entry.
QStringList normalizedRegionCodes(const QStringList& regions) {
  QStringList codes;
  for (const QString& region : regions) {
    const QString code = normalizeCountryCode(region);
    if (!code.isEmpty() && !codes.contains(code)) codes.append(code);
  }
  return codes;
}

// The selection is the list of exceptions to the default route: direct regions under "proxy",
// proxy regions under "direct". With an unknown route the direct list is used unless it is empty.
QStringList selectedRegions(const SplitProfileInfo& profile) {
  if (profile.defaultRoute == kProxy) return normalizedRegionCodes(profile.directRegions);
  if (profile.defaultRoute == kDirect) return normalizedRegionCodes(profile.proxyRegions);
  const QStringList direct = normalizedRegionCodes(profile.directRegions);
  return direct.isEmpty() ? normalizedRegionCodes(profile.proxyRegions) : direct;
}

SplitProfileInfo withSelectedRegions(const SplitProfileInfo& profile, const QStringList& regions) {
  SplitProfileInfo p = profile;
  // Both lists are emptied so that just the one matching the route is filled; a route other than
  // "direct" fills directRegions. The clearing is done on the copy, so regions may refer to a list
  // inside the given profile.
  p.directRegions.clear();
  p.proxyRegions.clear();
  (p.defaultRoute == kDirect ? p.proxyRegions : p.directRegions) = normalizedRegionCodes(regions);
  return p;
}

SplitProfileInfo withRegionToggled(const SplitProfileInfo& profile, const QString& code) {
  const QString c = normalizeCountryCode(code);
  // A code that normalizes to nothing clears the whole selection instead of toggling one region.
  if (c.isEmpty()) return withSelectedRegions(profile, {});
  QStringList regions = selectedRegions(profile);
  // removeOne reports whether the code was there: from {JP, US}, toggling US leaves {JP}, and
  // toggling DE gives {JP, US, DE}.
  if (!regions.removeOne(c)) regions.append(c);
  return withSelectedRegions(profile, regions);
}

// Empty for an invalid mode, so a request built by this code has no name.
QString modeDisplayName(const ModeInfo& mode) {
  if (!mode.valid) return {};
  // QT_TRANSLATE_NOOP marks each literal for extraction and this lambda looks it up at run time.
  // The context must be the same in both, or the text stays untranslated.
  const auto tr = [](const char* text) { return QCoreApplication::translate("ModePage", text); };
  if (mode.transport == QLatin1String("auto")) {
    return tr(QT_TRANSLATE_NOOP("ModePage", "Automatic"));
  }
  if (mode.transport == QLatin1String("wireguard")) {
    return tr(QT_TRANSLATE_NOOP("ModePage", "WireGuard"));
  }
  if (mode.transport == kVeltoVPN) {
    return isVeltoVPNSplit(mode) ? tr(QT_TRANSLATE_NOOP("ModePage", "VeltoVPN Split"))
                                 : tr(QT_TRANSLATE_NOOP("ModePage", "VeltoVPN Global"));
  }
  if (mode.transport == kProxy) {
    return isProxySplit(mode) ? tr(QT_TRANSLATE_NOOP("ModePage", "Velto Proxy Split"))
                              : tr(QT_TRANSLATE_NOOP("ModePage", "Velto Proxy Global"));
  }
  // An unknown transport is shown under its raw name.
  return mode.transport;
}

QString regionListSummary(const QStringList& regions) {
  const QStringList codes = normalizedRegionCodes(regions);
  if (codes.isEmpty()) return TrayMenuText::none();
  QStringList items;
  // Two labels at most, then a count of the rest: five codes give two labels and "+3".
  for (qsizetype i = 0; i < codes.size() && i < 2; ++i) items.append(countryLabelForCode(codes[i]));
  if (codes.size() > 2) items.append(QStringLiteral("+%1").arg(codes.size() - 2));
  return items.join(QStringLiteral(", "));
}

// Regions are listed with the route opposite to the default. The GFW list is mentioned only when
// on, custom rules either way. A profile without a route gives an empty list.
QStringList veltoVPNSplitSummaryParts(const SplitProfileInfo& profile) {
  if (!hasRoute(profile)) return {};
  const bool viaTunnel = profile.defaultRoute == kProxy;
  QStringList parts{
      TrayMenuText::defaultRoute(viaTunnel ? TrayMenuText::tunnel() : TrayMenuText::direct())};
  const QStringList regions = selectedRegions(profile);
  if (!regions.isEmpty()) {
    parts.append(TrayMenuText::regions(viaTunnel ? TrayMenuText::direct() : TrayMenuText::tunnel(),
                                       regionListSummary(regions)));
  }
  if (profile.gfwList) parts.append(TrayMenuText::gfwListTunnel());
  parts.append(profile.customRules ? TrayMenuText::customRules() : TrayMenuText::customRulesOff());
  return parts;
}

// Resolves the profile from the mode itself, so older proxy policies are covered too. Custom rules
// are left out here.
QStringList proxySplitSummaryParts(const ModeInfo& mode) {
  const SplitProfileInfo p = currentProxySplitProfile(mode, defaultProxySplitProfile());
  const bool viaProxy = p.defaultRoute == kProxy;
  QStringList parts{
      TrayMenuText::defaultRoute(viaProxy ? TrayMenuText::proxy() : TrayMenuText::direct())};
  const QStringList regions = selectedRegions(p);
  if (!regions.isEmpty()) {
    parts.append(TrayMenuText::regions(viaProxy ? TrayMenuText::direct() : TrayMenuText::proxy(),
                                       regionListSummary(regions)));
  }
  if (p.gfwList) parts.append(TrayMenuText::gfwListProxy());
  return parts;
}

QStringList splitSummaryParts(const ModeInfo& mode) {
  if (isVeltoVPNSplit(mode)) return veltoVPNSplitSummaryParts(currentVeltoVPNSplitProfile(mode));
  if (isProxySplit(mode)) return proxySplitSummaryParts(mode);
  return {};
}

// Proxy modes return early, so the region at the end is added for other transports only. Split
// phrases are joined by commas, the outer parts by spaces.
QString modeSummaryText(const ModeInfo& mode) {
  if (!mode.valid) return {};
  if (mode.transport == kProxy) {
    if (isProxyGlobal(mode)) return TrayMenuText::veltoProxyGlobal();
    return TrayMenuText::veltoProxySplit(proxySplitSummaryParts(mode).join(QStringLiteral(", ")));
  }
  QStringList parts{modeDisplayName(mode)};
  if (isVeltoVPNSplit(mode)) {
    const QString phrases =
        veltoVPNSplitSummaryParts(currentVeltoVPNSplitProfile(mode)).join(QStringLiteral(", "));
    if (!phrases.isEmpty()) parts.append(phrases);
  } else if (!mode.policy.isEmpty() && mode.policy != kGlobal) {
    parts.append(mode.policy);
  }
  if (!mode.region.isEmpty()) parts.append(countryLabelForCode(mode.region));
  return parts.join(QLatin1Char(' '));
}

RuntimeInfo runtimeWithMode(const RuntimeInfo& runtime, const ModeInfo& mode) {
  // An invalid mode leaves the runtime as it was; otherwise mode and summary are replaced together
  // so that they agree.
  if (!mode.valid) return runtime;
  RuntimeInfo result = runtime;
  result.mode = mode;
  result.modeSummary = modeSummaryText(mode);
  return result;
}

}  // namespace velto::gui
