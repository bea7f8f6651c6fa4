// The desktop program's own updates: the daemon checks the releases and fetches, verifies and
// keeps the installer; these requests ask it to and read its records.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <atomic>

namespace velto::gui {

// The daemon's update status of the desktop program.
struct UpdateInfo {
  bool valid = false;
  QString platform;
  QString currentVersion;
  qint64 currentVersionNum = 0;  // a JSON number truncated toward zero
  bool updateAvailable = false;
  QString versionCode;
  qint64 versionNum = 0;  // a JSON number truncated toward zero
  bool forceUpgrade = false;
  bool grayReleaseUpgrade = false;
  QString recommended;
  QString universalDownloadLink;
  QString arm64DownloadLink;
  QString amd64DownloadLink;
  QString artifactURL;
  QString artifactSHA256;
  qint64 artifactSize = 0;  // a whole number only
  QStringList changeLog;
  QString checkedAt;  // the time text as sent
  bool operator==(const UpdateInfo&) const = default;
};

// The installer download's status; valid only with one of the eight state words.
struct GUIUpdateDownloadInfo {
  bool valid = false;
  QString state;  // trimmed, lower case
  QString currentVersion;
  QString versionCode;
  qint64 versionNum = 0;  // the three numbers: whole JSON numbers only
  qint64 bytesDownloaded = 0;
  qint64 bytesTotal = 0;
  QString egress;
  QString localPath;
  QString errorCode;
  QString errorMessage;
  QString startedAt;
  QString updatedAt;
  // "idle", "checking", "downloading", "verifying", "canceling", "ready", "failed", "canceled".
  bool hasKnownState() const;
  bool operator==(const GUIUpdateDownloadInfo&) const = default;
};

namespace ControlClient {

// The version is sent trimmed.
UpdateInfo checkUpdate(const QString& address, const QString& version, int timeoutMs,
                       QString* errorText = nullptr, const std::atomic<bool>* cancelFlag = nullptr);
GUIUpdateDownloadInfo startGUIUpdateDownload(const QString& address, const QString& version,
                                             qint64 expectedVersionNum, int timeoutMs,
                                             QString* errorText = nullptr,
                                             const std::atomic<bool>* cancelFlag = nullptr);
GUIUpdateDownloadInfo fetchGUIUpdateDownload(const QString& address, int timeoutMs,
                                             QString* errorText = nullptr,
                                             const std::atomic<bool>* cancelFlag = nullptr);
GUIUpdateDownloadInfo cancelGUIUpdateDownload(const QString& address, int timeoutMs,
                                              QString* errorText = nullptr,
                                              const std::atomic<bool>* cancelFlag = nullptr);

// {"version":<trimmed>,"expected_version_num":<integer>}.
QByteArray guiUpdateDownloadBody(const QString& version, qint64 expectedVersionNum);
UpdateInfo parseUpdateInfo(const QByteArray& body, QString* errorText);
// An unknown or missing state: "GUI update download state is invalid" and the empty record.
GUIUpdateDownloadInfo parseGUIUpdateDownloadInfo(const QByteArray& body, QString* errorText);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::UpdateInfo)
Q_DECLARE_METATYPE(velto::gui::GUIUpdateDownloadInfo)
