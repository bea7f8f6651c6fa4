// The split DNS settings (policy, local DNS servers of direct traffic) and the custom split rule
// lists: their reads, changes and the records they decode into.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <atomic>

namespace velto::gui {

// The reply of "/v1/split/dns" and its sub-routes: the stored settings ("config"), the running
// runtime's ("effective") and, after a change, what it did.
struct SplitDNSInfo {
  bool valid = false;
  QString path;
  QString configuredPolicy;
  QStringList configuredLocalDNS;
  QString effectivePolicy;
  QStringList effectiveLocalDNS;
  QString localDNSSource;
  bool autoCNDefault = false;
  bool fakeIPEnabled = false;
  bool changed = false;
  bool runtimeReloaded = false;
  QString runtimeWarning;
  bool operator==(const SplitDNSInfo&) const = default;
};

struct SplitRulesInfo {
  bool valid = false;
  QString dir;
  QHash<QString, QString> files;      // rule kind -> file path
  QHash<QString, QStringList> rules;  // rule kind -> rule lines
  bool operator==(const SplitRulesInfo&) const = default;
};

struct SplitRuleMutationInfo {
  bool valid = false;
  QString kind;
  bool changed = false;
  int count = 0;  // 0 also for a number that is not whole or does not fit 32 bits
  QString file;
  bool runtimeReloaded = false;
  bool operator==(const SplitRuleMutationInfo&) const = default;
};

namespace ControlClient {

SplitDNSInfo fetchSplitDNS(const QString& address, int timeoutMs, QString* errorText = nullptr,
                           const std::atomic<bool>* cancelFlag = nullptr);
SplitDNSInfo setSplitDNSLocal(const QString& address, const QStringList& servers, int timeoutMs,
                              QString* errorText = nullptr,
                              const std::atomic<bool>* cancelFlag = nullptr);
SplitDNSInfo clearSplitDNSLocal(const QString& address, int timeoutMs, QString* errorText = nullptr,
                                const std::atomic<bool>* cancelFlag = nullptr);
// The policy is sent trimmed.
SplitDNSInfo setSplitDNSPolicy(const QString& address, const QString& policy, int timeoutMs,
                               QString* errorText = nullptr,
                               const std::atomic<bool>* cancelFlag = nullptr);
SplitDNSInfo resetSplitDNS(const QString& address, int timeoutMs, QString* errorText = nullptr,
                           const std::atomic<bool>* cancelFlag = nullptr);
// "/v1/split/rules", with "?kind=" and the trimmed kind unless it is blank (callers pass one of
// the daemon's kind words, sent without escaping).
SplitRulesInfo fetchSplitRules(const QString& address, const QString& kind, int timeoutMs,
                               QString* errorText = nullptr,
                               const std::atomic<bool>* cancelFlag = nullptr);
SplitRuleMutationInfo importSplitRules(const QString& address, const QString& kind,
                                       const QString& content, int timeoutMs,
                                       QString* errorText = nullptr,
                                       const std::atomic<bool>* cancelFlag = nullptr);

// {"local_direct_dns":[...]}: the servers trimmed, blank ones dropped, order and duplicates kept.
QByteArray splitDNSLocalBody(const QStringList& servers);
// "kind" trimmed, "content" unchanged.
QByteArray splitRuleImportBody(const QString& kind, const QString& content);
SplitDNSInfo parseSplitDNSInfo(const QByteArray& body, QString* errorText);
SplitRulesInfo parseSplitRulesInfo(const QByteArray& body, QString* errorText);
SplitRuleMutationInfo parseSplitRuleMutationInfo(const QByteArray& body, QString* errorText);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::SplitDNSInfo)
Q_DECLARE_METATYPE(velto::gui::SplitRulesInfo)
Q_DECLARE_METATYPE(velto::gui::SplitRuleMutationInfo)
