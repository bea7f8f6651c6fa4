// The daemon's own configuration: its file locations, the custom API base URL, the auto-connect
// preference and the interface language. Values are sent as the caller passes them (the
// language body's three members trimmed); the daemon validates and answers with what it stored.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>

namespace velto::gui {

// The daemon's Paths record, under its field names ("ConfigDir", ...).
struct ConfigPaths {
  bool valid = false;
  QString configDir;
  QString runtimeDir;
  QString logDir;
  QString stateFile;
  QString credentialsKeyFile;
  QString historyFile;
  QString profilesDir;
  QString socketPath;
  QString pidFile;
  QString controlAddr;
  bool operator==(const ConfigPaths&) const = default;
};

struct APIURLConfigInfo {
  bool valid = false;
  QString apiURL;
  bool validated = false;
  bool operator==(const APIURLConfigInfo&) const = default;
};

struct AutoConnectConfigInfo {
  bool valid = false;
  QString autoConnect;  // "on" or "off"
  QString reconnectSource;
  QString reconnectTarget;
  bool operator==(const AutoConnectConfigInfo&) const = default;
};

// Trimmed; the code is never empty.
struct LanguageOption {
  QString code;
  QString name;
  bool operator==(const LanguageOption&) const = default;
};

struct LanguageConfigInfo {
  bool valid = false;
  QString source;  // "system" or "explicit"
  QString language;
  QString effectiveLanguage;
  QList<LanguageOption> supportedLanguages;
  bool operator==(const LanguageConfigInfo&) const = default;
};

namespace ControlClient {

ConfigPaths fetchConfigPaths(const QString& address, int timeoutMs, QString* errorText = nullptr,
                             const std::atomic<bool>* cancelFlag = nullptr);
APIURLConfigInfo fetchAPIURLConfig(const QString& address, int timeoutMs,
                                   QString* errorText = nullptr,
                                   const std::atomic<bool>* cancelFlag = nullptr);
APIURLConfigInfo setAPIURL(const QString& address, const QString& apiURL, int timeoutMs,
                           QString* errorText = nullptr,
                           const std::atomic<bool>* cancelFlag = nullptr);
APIURLConfigInfo resetAPIURL(const QString& address, int timeoutMs, QString* errorText = nullptr,
                             const std::atomic<bool>* cancelFlag = nullptr);
AutoConnectConfigInfo setAutoConnectPreference(const QString& address, const QString& value,
                                               int timeoutMs, QString* errorText = nullptr,
                                               const std::atomic<bool>* cancelFlag = nullptr);
LanguageConfigInfo fetchLanguageConfig(const QString& address, int timeoutMs,
                                       QString* errorText = nullptr,
                                       const std::atomic<bool>* cancelFlag = nullptr);
LanguageConfigInfo setLanguage(const QString& address, const QString& source,
                               const QString& language, int timeoutMs, QString* errorText = nullptr,
                               const std::atomic<bool>* cancelFlag = nullptr);
LanguageConfigInfo setLanguageIfSource(const QString& address, const QString& source,
                                       const QString& language, const QString& ifSource,
                                       int timeoutMs, QString* errorText = nullptr,
                                       const std::atomic<bool>* cancelFlag = nullptr);

// "source" always, "language" and "if_source" only when not blank; each trimmed.
QByteArray languageRequestBody(const QString& source, const QString& language,
                               const QString& ifSource);
ConfigPaths parseConfigPaths(const QByteArray& body, QString* errorText);
APIURLConfigInfo parseAPIURLConfigInfo(const QByteArray& body, QString* errorText);
AutoConnectConfigInfo parseAutoConnectConfigInfo(const QByteArray& body, QString* errorText);
LanguageConfigInfo parseLanguageConfigInfo(const QByteArray& body, QString* errorText);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::ConfigPaths)
Q_DECLARE_METATYPE(velto::gui::APIURLConfigInfo)
Q_DECLARE_METATYPE(velto::gui::AutoConnectConfigInfo)
Q_DECLARE_METATYPE(velto::gui::LanguageConfigInfo)
