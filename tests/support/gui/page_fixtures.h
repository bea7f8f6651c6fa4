// Builders of the records the mode and settings pages show (split modes and profiles, split
// rules and split DNS, language configurations, update, version and path records), and the
// recording confirmation runner the pages take in tests. Header-only.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "gui/control/config_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/control/update_requests.h"
#include "gui/control/version_status.h"
#include "gui/modes/kill_switch_confirm.h"
#include "gui/widgets/confirm_dialog.h"

namespace velto::gui::fixtures {

// A split profile: the default route ("proxy" or "direct"), the regions that take the other
// route, GFWList and custom rules.
inline SplitProfileInfo splitProfile(const QString& route, const QStringList& regions = {},
                                     bool gfwList = false, bool customRules = false) {
  SplitProfileInfo p;
  p.present = true;
  p.defaultRoute = route;
  if (route == QLatin1String("direct")) {
    p.proxyRegions = regions;
  } else {
    p.directRegions = regions;
  }
  p.gfwList = gfwList;
  p.customRules = customRules;
  return p;
}

inline ModeInfo modeOf(const QString& transport, const QString& policy,
                       const QString& localNetwork = QStringLiteral("protected")) {
  ModeInfo m;
  m.valid = true;
  m.transport = transport;
  m.policy = policy;
  m.localNetwork = localNetwork;
  return m;
}

inline ModeInfo veltoVPNSplit(const SplitProfileInfo& profile,
                              const QString& localNetwork = QStringLiteral("protected")) {
  ModeInfo m = modeOf(QStringLiteral("veltovpn"), QStringLiteral("split"), localNetwork);
  m.splitProfile = profile;
  return m;
}

inline ModeInfo proxySplit(const SplitProfileInfo& profile,
                           const QString& localNetwork = QStringLiteral("protected")) {
  ModeInfo m = modeOf(QStringLiteral("proxy"), QStringLiteral("split"), localNetwork);
  m.proxySplitProfile = profile;
  m.lastProxyPolicy = QStringLiteral("split");
  return m;
}

inline RuntimeInfo runtimeWith(const ModeInfo& mode) {
  RuntimeInfo r;
  r.valid = true;
  r.daemonState = QStringLiteral("running");
  r.mode = mode;
  return r;
}

// Kill switches: off, on, lockdown with or without the active guard, and an invalid record.
inline KillSwitchInfo killSwitchOff() {
  KillSwitchInfo k;
  k.valid = true;
  return k;
}
inline KillSwitchInfo killSwitchOn() {
  KillSwitchInfo k = killSwitchOff();
  k.enabled = true;
  k.mode = QStringLiteral("on");
  return k;
}
inline KillSwitchInfo killSwitchLockdown(bool guardActive = true) {
  KillSwitchInfo k = killSwitchOff();
  k.enabled = true;
  k.mode = QStringLiteral("lockdown");
  if (guardActive) k.guard = QStringLiteral("active");
  return k;
}

inline SplitRulesInfo splitRules(const QStringList& tunnel, const QStringList& direct = {},
                                 const QStringList& block = {}) {
  SplitRulesInfo r;
  r.valid = true;
  r.rules.insert(QStringLiteral("tunnel"), tunnel);
  r.rules.insert(QStringLiteral("direct"), direct);
  r.rules.insert(QStringLiteral("block"), block);
  return r;
}

inline SplitDNSInfo splitDNS(const QString& policy, const QStringList& local,
                             const QString& effectivePolicy = {},
                             const QStringList& effectiveLocal = {}, const QString& source = {},
                             bool autoCN = false) {
  SplitDNSInfo d;
  d.valid = true;
  d.configuredPolicy = policy;
  d.configuredLocalDNS = local;
  d.effectivePolicy = effectivePolicy;
  d.effectiveLocalDNS = effectiveLocal;
  d.localDNSSource = source;
  d.autoCNDefault = autoCN;
  return d;
}

inline LanguageConfigInfo languageConfig(const QString& source, const QString& language,
                                         const QList<QPair<QString, QString>>& supported = {}) {
  LanguageConfigInfo c;
  c.valid = true;
  c.source = source;
  c.language = language;
  c.effectiveLanguage = language.isEmpty() ? QStringLiteral("en-US") : language;
  for (const auto& [code, name] : supported) c.supportedLanguages.append({code, name});
  return c;
}

inline UpdateInfo updateOf(const QString& current, bool available, const QString& code = {},
                           qint64 num = 0) {
  UpdateInfo u;
  u.valid = true;
  u.currentVersion = current;
  u.updateAvailable = available;
  u.versionCode = code;
  u.versionNum = num;
  return u;
}

inline VersionInfo versionOf(const QString& version, bool compatible = true) {
  VersionInfo v;
  v.valid = true;
  v.compatible = compatible;
  v.version = version;
  return v;
}

inline ConfigPaths pathsWithLogDir(const QString& logDir) {
  ConfigPaths p;
  p.valid = true;
  p.logDir = logDir;
  return p;
}

// Records every confirmation it is asked to show and answers from a script (0 once the script
// is used up).
struct RecordingRunner {
  QList<int> answers;
  QList<ConfirmDialogOptions> shown;
  ConfirmRunner runner() {
    return [this](QWidget*, const ThemePalette&, const ConfirmDialogOptions& o) {
      shown.append(o);
      return answers.isEmpty() ? 0 : answers.takeFirst();
    };
  }
};

}  // namespace velto::gui::fixtures
