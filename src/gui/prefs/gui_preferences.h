// The desktop program's own per-user preferences, in the INI settings of user scope
// (organisation "VeltoVPN", application "Velto"; on Linux $XDG_CONFIG_HOME/VeltoVPN/Velto.ini).
// None of this goes to the daemon.
//
// A plain class over one QSettings. Several objects may be alive over the same file (the entry
// point's, the shell's, a main window's own); QSettings merges their writes at sync. The recent
// lists are read once per object, so a change another object makes later is not seen by one that
// has already read them; every other getter reads the store each time.
//
// Errors: a setter that returns bool returns whether the store persisted (a failed sync is
// logged as "GuiPreferences: failed to persist settings, status <QSettings status>"); the values
// stay as set in memory except where a setter says it restores them. GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QSettings;

namespace velto::gui {

struct RecentNode {
  QString id;        // catalog node identifier
  QString label;     // display text
  QString flagCode;  // lower-case region code of the flag picture

  bool operator==(const RecentNode&) const = default;
};

// The automatic update check's bookkeeping; times are seconds since the Unix epoch, 0 = never.
struct UpdateCheckRecord {
  qint64 lastAttemptAt = 0;
  qint64 lastSuccessfulCheckAt = 0;
  qint64 lastNotifiedAt = 0;
  qint64 lastNotifiedVersionNum = 0;
  bool forceUpgrade = false;

  bool operator==(const UpdateCheckRecord&) const = default;
};

class GuiPreferences {
 public:
  GuiPreferences();
  ~GuiPreferences();
  GuiPreferences(const GuiPreferences&) = delete;
  GuiPreferences& operator=(const GuiPreferences&) = delete;

  // "light", "dark" or "system".
  QString appearance() const;
  bool setAppearance(const QString& appearance);

  bool showVPNIP() const;
  // On a failed persist the earlier value is written back (not persisted again).
  bool setShowVPNIP(bool show);

  bool showWindowOnLaunch() const;
  bool setShowWindowOnLaunch(bool show);

  bool launchAtLogin() const;
  bool setLaunchAtLogin(bool launch);

  QString lastEffectiveLanguage() const;
  // An empty tag removes the key; another is stored normalised. The persist result is ignored.
  void setLastEffectiveLanguage(const QString& tag);

  // The stored record when currentVersion (trimmed, not empty) equals the stored version, else
  // a record of zeros.
  UpdateCheckRecord updateCheckRecord(const QString& currentVersion) const;
  // False, writing nothing, for an empty version.
  bool setUpdateCheckRecord(const QString& currentVersion, const UpdateCheckRecord& record);

  // At most 8 searches and 5 connections, newest first.
  QStringList recentSearches();
  bool setRecentSearches(const QStringList& searches);
  bool clearRecentSearches();
  QList<RecentNode> recentNodes();
  bool setRecentNodes(const QList<RecentNode>& nodes);
  bool clearRecentNodes();
  bool recentNodesCleared() const;

 private:
  bool syncSettings();
  void ensureRecentActivityLoaded();
  bool persistRecentActivity();

  std::unique_ptr<QSettings> settings_;
  bool recentLoaded_ = false;
  QStringList recentSearches_;
  QList<RecentNode> recentNodes_;
};

}  // namespace velto::gui
