// The GUI's logic over the daemon's connection mode: the split profile in effect for VeltoVPN
// and for the proxy (legacy policies included), what kind of mode a ModeInfo is, the mode
// requests that pages and the tray send (a ModeInfo with valid false carrying the transport, the
// policy and one profile), region lists, and display names and summaries.
#pragma once

#include <QString>
#include <QStringList>

#include "gui/control/runtime_info.h"

namespace velto::gui {

SplitProfileInfo defaultVeltoVPNSplitProfile();
SplitProfileInfo defaultProxySplitProfile();
SplitProfileInfo veltoVPNSplitProfileFromLegacyPolicy(const ModeInfo& mode);
SplitProfileInfo proxySplitProfileFromLegacyPolicy(const QString& policy, const QString& region);
SplitProfileInfo currentVeltoVPNSplitProfile(const ModeInfo& mode);
SplitProfileInfo currentProxySplitProfile(const ModeInfo& mode, const SplitProfileInfo& fallback);
SplitProfileInfo normalizedSplitProfile(const SplitProfileInfo& profile);
SplitProfileInfo veltoVPNSplitBaseProfile(const ModeInfo& mode, const QString& preferredRoute);
SplitProfileInfo proxySplitBaseProfile(const ModeInfo& mode);
SplitProfileInfo displayedProxySplitProfile(const ModeInfo& mode);
bool isVeltoVPNSplit(const ModeInfo& mode);
bool isProxyGlobal(const ModeInfo& mode);
bool isProxySplit(const ModeInfo& mode);
bool isRegionBypassPolicy(const QString& policy);
bool isLegacyRegionPolicy(const QString& policy);
ModeInfo veltoVPNSplitMode(const SplitProfileInfo& profile);
ModeInfo proxySplitMode(const SplitProfileInfo& profile);
ModeInfo withVeltoVPNSplitCustomRules(const ModeInfo& mode, bool on);
ModeInfo withVeltoVPNSplitGFWList(const ModeInfo& mode, bool on);
ModeInfo withVeltoVPNSplitDefaultRoute(const ModeInfo& mode, const QString& route);
ModeInfo withVeltoVPNSplitRegions(const ModeInfo& mode, const QStringList& regions);
ModeInfo withProxySplitGFWList(const ModeInfo& mode, bool on);
ModeInfo withProxySplitDefaultRoute(const ModeInfo& mode, const QString& route);
ModeInfo withProxySplitRegions(const ModeInfo& mode, const QStringList& regions);
// The request would change nothing: same transport, both "split", equal profiles.
bool hasSameSplitProfile(const ModeInfo& current, const ModeInfo& candidate);
QStringList normalizedRegionCodes(const QStringList& regions);
QStringList selectedRegions(const SplitProfileInfo& profile);
SplitProfileInfo withSelectedRegions(const SplitProfileInfo& profile, const QStringList& regions);
SplitProfileInfo withRegionToggled(const SplitProfileInfo& profile, const QString& code);
QString modeDisplayName(const ModeInfo& mode);
QString modeSummaryText(const ModeInfo& mode);
QString regionListSummary(const QStringList& regions);
QStringList veltoVPNSplitSummaryParts(const SplitProfileInfo& profile);
QStringList proxySplitSummaryParts(const ModeInfo& mode);
QStringList splitSummaryParts(const ModeInfo& mode);
RuntimeInfo runtimeWithMode(const RuntimeInfo& runtime, const ModeInfo& mode);

}  // namespace velto::gui
