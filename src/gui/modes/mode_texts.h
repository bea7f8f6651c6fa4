// Short texts around the mode and the kill switch: the kill-switch status word and summary, the
// active mode name, the runtime mode summary, the displayed version, the System Proxy choice, and
// the mode page's local-network mode, split summaries, status card and rule counts.
#pragma once

#include <QPair>
#include <QString>

#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"

namespace velto::gui {

// "Unavailable", "Lockdown", "Lockdown unavailable", "On" or "Off" in the caller's context.
QString killSwitchStatusText(const KillSwitchInfo& killSwitch, const char* context);
QString killSwitchSummaryText(const RuntimeInfo& runtime, const KillSwitchInfo& killSwitch);
// The mode's name; for "auto" while connected, " · " and the running tunnel's kind.
QString activeModeName(const RuntimeInfo& runtime);
QString runtimeModeSummary(const RuntimeInfo& runtime, const char* context);
QString displayVersion(const QString& version, qint64 buildNumber, const QString& fallback);
// "off", "on" or "lock".
QString normalizedSystemProxyPreference(const QString& preference);
QString systemProxyPreferenceText(const QString& preference);

// "protected" or "direct".
QString normalizedLocalNetworkMode(const QString& text);
QString localNetworkMode(const ModeInfo& mode);
QString localNetworkSummary(const ModeInfo& mode);
QString localNetworkHelpText(bool lockdown);
// which 0 is the VeltoVPN profile, anything else the proxy profile.
QString splitRegionsRouteLabel(const SplitProfileInfo& profile, int which);
QString veltoVPNSplitSummary(const SplitProfileInfo& profile);
QString proxySplitSummary(const SplitProfileInfo& profile);
// Title and detail of the mode page's status card.
QPair<QString, QString> modeStatusTexts(const RuntimeInfo& runtime);
int splitRuleCount(const SplitRulesInfo& rules, const QString& kind);
QString splitRulesCountsText(const SplitRulesInfo& rules);
// The current mode already is what a transport or routing choice stands for.
bool modeMatchesChoice(const ModeInfo& current, const ModeInfo& choice);

}  // namespace velto::gui
