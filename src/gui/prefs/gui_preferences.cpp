#include "gui/prefs/gui_preferences.h"

#include <QDebug>
#include <QSettings>

#include <algorithm>

#include "gui/text/ui_language.h"

namespace velto::gui {
namespace {

constexpr int kSearchesScanned = 32;
constexpr int kSearchesKept = 8;
constexpr int kNodesRead = 20;
constexpr int kNodesKept = 5;

constexpr QLatin1String kAppearance("appearance");
constexpr QLatin1String kShowIP("vpn/showIP");
constexpr QLatin1String kShowOnLaunch("window/showOnLaunch");
constexpr QLatin1String kLaunchAtLogin("window/launchAtLogin");
constexpr QLatin1String kLastLanguage("language/lastEffective");
constexpr QLatin1String kUpdateVersion("update/currentVersion");
constexpr QLatin1String kUpdateAttempt("update/lastAttemptAt");
constexpr QLatin1String kUpdateSuccess("update/lastSuccessfulCheckAt");
constexpr QLatin1String kUpdateNotified("update/lastNotifiedAt");
constexpr QLatin1String kUpdateNotifiedVersion("update/lastNotifiedVersionNum");
constexpr QLatin1String kUpdateForce("update/forceUpgrade");
constexpr QLatin1String kRecentSearches("vpn/recentSearches");
constexpr QLatin1String kRecentNodes("vpn/recentNodes");
constexpr QLatin1String kRecentNodesCleared("vpn/recentNodesCleared");

QString normalizedAppearance(const QString& value) {
  const QString lower = value.trimmed().toLower();
  if (lower == QLatin1String("light") || lower == QLatin1String("dark")) return lower;
  return QStringLiteral("system");
}

QStringList normalizeRecentSearches(const QStringList& searches) {
  QStringList taken;
  const int scanned = std::min<int>(searches.size(), kSearchesScanned);
  for (int i = 0; i < scanned && taken.size() < kSearchesKept; ++i) {
    const QString text = searches[i].trimmed();
    if (!text.isEmpty() && !taken.contains(text)) taken.append(text);
  }
  return taken;
}

QList<RecentNode> normalizeRecentNodes(const QList<RecentNode>& nodes) {
  QList<RecentNode> taken;
  for (const RecentNode& node : nodes) {
    if (taken.size() >= kNodesKept) break;
    const QString id = node.id.trimmed();
    if (id.isEmpty() ||
        std::any_of(taken.begin(), taken.end(), [&](const RecentNode& t) { return t.id == id; })) {
      continue;
    }
    const QString label = node.label.trimmed();
    taken.append({id, label.isEmpty() ? id : label, node.flagCode.trimmed().toLower()});
  }
  return taken;
}

QList<RecentNode> readRecentNodes(QSettings& settings) {
  QList<RecentNode> nodes;
  const int size = std::min(settings.beginReadArray(kRecentNodes), kNodesRead);
  for (int i = 0; i < size; ++i) {
    settings.setArrayIndex(i);
    nodes.append({settings.value(QStringLiteral("id")).toString(),
                  settings.value(QStringLiteral("label")).toString(),
                  settings.value(QStringLiteral("flagCode")).toString()});
  }
  settings.endArray();
  return nodes;
}

}  // namespace

GuiPreferences::GuiPreferences()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("VeltoVPN"), QStringLiteral("Velto"))) {}

GuiPreferences::~GuiPreferences() = default;

bool GuiPreferences::syncSettings() {
  settings_->sync();
  if (settings_->status() == QSettings::NoError) return true;
  qWarning() << "GuiPreferences: failed to persist settings, status" << settings_->status();
  return false;
}

QString GuiPreferences::appearance() const {
  return normalizedAppearance(settings_->value(kAppearance, QStringLiteral("system")).toString());
}

bool GuiPreferences::setAppearance(const QString& appearance) {
  settings_->setValue(kAppearance, normalizedAppearance(appearance));
  return syncSettings();
}

bool GuiPreferences::showVPNIP() const { return settings_->value(kShowIP, true).toBool(); }

bool GuiPreferences::setShowVPNIP(bool show) {
  const bool earlier = showVPNIP();
  settings_->setValue(kShowIP, show);
  if (syncSettings()) return true;
  settings_->setValue(kShowIP, earlier);
  return false;
}

bool GuiPreferences::showWindowOnLaunch() const {
  return settings_->value(kShowOnLaunch, true).toBool();
}

bool GuiPreferences::setShowWindowOnLaunch(bool show) {
  settings_->setValue(kShowOnLaunch, show);
  return syncSettings();
}

bool GuiPreferences::launchAtLogin() const {
  return settings_->value(kLaunchAtLogin, false).toBool();
}

bool GuiPreferences::setLaunchAtLogin(bool launch) {
  settings_->setValue(kLaunchAtLogin, launch);
  return syncSettings();
}

QString GuiPreferences::lastEffectiveLanguage() const {
  return settings_->value(kLastLanguage).toString().trimmed();
}

void GuiPreferences::setLastEffectiveLanguage(const QString& tag) {
  // Every start records the language; the file is rewritten (and flushed to disk) only when the
  // record changes.
  const QString trimmed = tag.trimmed();
  if (trimmed.isEmpty()) {
    if (!settings_->contains(kLastLanguage)) return;
    settings_->remove(kLastLanguage);
  } else {
    const QString language = normalizedUILanguage(trimmed);
    if (settings_->contains(kLastLanguage) &&
        settings_->value(kLastLanguage).toString() == language) {
      return;
    }
    settings_->setValue(kLastLanguage, language);
  }
  syncSettings();
}

UpdateCheckRecord GuiPreferences::updateCheckRecord(const QString& currentVersion) const {
  const QString version = currentVersion.trimmed();
  if (version.isEmpty() || version != settings_->value(kUpdateVersion).toString().trimmed()) {
    return {};
  }
  return {settings_->value(kUpdateAttempt, 0).toLongLong(),
          settings_->value(kUpdateSuccess, 0).toLongLong(),
          settings_->value(kUpdateNotified, 0).toLongLong(),
          settings_->value(kUpdateNotifiedVersion, 0).toLongLong(),
          settings_->value(kUpdateForce, false).toBool()};
}

bool GuiPreferences::setUpdateCheckRecord(const QString& currentVersion,
                                          const UpdateCheckRecord& record) {
  const QString version = currentVersion.trimmed();
  if (version.isEmpty()) return false;
  settings_->setValue(kUpdateVersion, version);
  settings_->setValue(kUpdateAttempt, record.lastAttemptAt);
  settings_->setValue(kUpdateSuccess, record.lastSuccessfulCheckAt);
  settings_->setValue(kUpdateNotified, record.lastNotifiedAt);
  settings_->setValue(kUpdateNotifiedVersion, record.lastNotifiedVersionNum);
  settings_->setValue(kUpdateForce, record.forceUpgrade);
  return syncSettings();
}

void GuiPreferences::ensureRecentActivityLoaded() {
  if (recentLoaded_) return;
  recentSearches_ = normalizeRecentSearches(settings_->value(kRecentSearches).toStringList());
  recentNodes_ = normalizeRecentNodes(readRecentNodes(*settings_));
  recentLoaded_ = true;
}

bool GuiPreferences::persistRecentActivity() {
  settings_->setValue(kRecentSearches, recentSearches_);
  settings_->remove(kRecentNodes);
  settings_->beginWriteArray(kRecentNodes, static_cast<int>(recentNodes_.size()));
  for (int i = 0; i < recentNodes_.size(); ++i) {
    settings_->setArrayIndex(i);
    settings_->setValue(QStringLiteral("id"), recentNodes_[i].id);
    settings_->setValue(QStringLiteral("label"), recentNodes_[i].label);
    settings_->setValue(QStringLiteral("flagCode"), recentNodes_[i].flagCode);
  }
  settings_->endArray();
  return syncSettings();
}

QStringList GuiPreferences::recentSearches() {
  ensureRecentActivityLoaded();
  return recentSearches_;
}

bool GuiPreferences::setRecentSearches(const QStringList& searches) {
  ensureRecentActivityLoaded();
  const QStringList normalized = normalizeRecentSearches(searches);
  if (normalized == recentSearches_) return true;
  recentSearches_ = normalized;
  return persistRecentActivity();
}

bool GuiPreferences::clearRecentSearches() {
  ensureRecentActivityLoaded();
  if (recentSearches_.isEmpty()) return true;
  const QStringList earlier = recentSearches_;
  recentSearches_.clear();
  if (persistRecentActivity()) return true;
  recentSearches_ = earlier;
  persistRecentActivity();
  return false;
}

QList<RecentNode> GuiPreferences::recentNodes() {
  ensureRecentActivityLoaded();
  return recentNodes_;
}

bool GuiPreferences::setRecentNodes(const QList<RecentNode>& nodes) {
  ensureRecentActivityLoaded();
  const QList<RecentNode> normalized = normalizeRecentNodes(nodes);
  if (normalized == recentNodes_) return true;
  recentNodes_ = normalized;
  return persistRecentActivity();
}

bool GuiPreferences::clearRecentNodes() {
  ensureRecentActivityLoaded();
  const bool earlierCleared = recentNodesCleared();
  const QList<RecentNode> earlier = recentNodes_;
  recentNodes_.clear();
  settings_->setValue(kRecentNodesCleared, true);
  if (persistRecentActivity()) return true;
  recentNodes_ = earlier;
  settings_->setValue(kRecentNodesCleared, earlierCleared);
  persistRecentActivity();
  return false;
}

bool GuiPreferences::recentNodesCleared() const {
  return settings_->value(kRecentNodesCleared, false).toBool();
}

}  // namespace velto::gui
