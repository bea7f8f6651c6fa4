// A control worker that records what the shell asks of it: each slot of the same name as the
// worker's records the slot, the identifier, its own arguments and the timeout, and sends
// nothing to any daemon. The test answers by emitting the worker's finished signal with the
// recorded identifier.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTest>

#include <vector>

#include "gui/worker/control_worker.h"

namespace velto::gui {

struct WorkerCall {
  QString slot;
  quint64 id = 0;
  QStringList args;
  int timeoutMs = 0;
};

class RecordingWorker : public ControlWorker {
  Q_OBJECT

 public:
  explicit RecordingWorker(QString role)
      : ControlWorker(QStringLiteral("/nonexistent/x.sock")), role_(std::move(role)) {}

  QString role() const { return role_; }
  std::vector<WorkerCall> calls() const {
    QMutexLocker lock(&mu_);
    return calls_;
  }
  std::vector<WorkerCall> callsOf(const QString& slot) const;
  void clear() {
    QMutexLocker lock(&mu_);
    calls_.clear();
  }
  // Runs the GUI thread's events until the worker has n calls of slot.
  bool waitCalls(const QString& slot, size_t n) const;

 public slots:
  void fetchVersion(quint64 requestId, int timeoutMs) {
    record("fetchVersion", requestId, {}, timeoutMs);
  }
  void fetchStatus(quint64 requestId, int timeoutMs) {
    record("fetchStatus", requestId, {}, timeoutMs);
  }
  void fetchNodes(quint64 requestId, bool refresh, int timeoutMs) {
    record("fetchNodes", requestId, {refresh ? "true" : "false"}, timeoutMs);
  }
  void fetchNodeGroups(quint64 requestId, int timeoutMs) {
    record("fetchNodeGroups", requestId, {}, timeoutMs);
  }
  void fetchTraffic(quint64 requestId, int timeoutMs) {
    record("fetchTraffic", requestId, {}, timeoutMs);
  }
  void setLanguageIfSource(quint64 requestId, const QString& source, const QString& language,
                           const QString& ifSource, int timeoutMs) {
    record("setLanguageIfSource", requestId, {source, language, ifSource}, timeoutMs);
  }
  void connectRuntime(quint64 requestId, int timeoutMs) {
    record("connectRuntime", requestId, {}, timeoutMs);
  }
  void connectNode(quint64 requestId, const QString& node, int timeoutMs) {
    record("connectNode", requestId, {node}, timeoutMs);
  }
  void disconnectRuntime(quint64 requestId, int timeoutMs) {
    record("disconnectRuntime", requestId, {}, timeoutMs);
  }
  // The transport, the policy, the region, then for a split profile its route and its direct
  // and proxy regions (comma-joined).
  void setMode(quint64 requestId, const ModeInfo& mode, int timeoutMs) {
    QStringList args{mode.transport, mode.policy, mode.region};
    for (const SplitProfileInfo* p : {&mode.splitProfile, &mode.proxySplitProfile}) {
      if (!p->present) continue;
      args << p->defaultRoute << p->directRegions.join(',') << p->proxyRegions.join(',')
           << (p->gfwList ? "gfwlist" : "") << (p->customRules ? "rules" : "");
    }
    record("setMode", requestId, args, timeoutMs);
  }
  void fetchStatusAfterDaemonRecovery(quint64 requestId, int timeoutMs) {
    record("fetchStatusAfterDaemonRecovery", requestId, {}, timeoutMs);
  }
  void fetchUser(quint64 requestId, int timeoutMs) {
    record("fetchUser", requestId, {}, timeoutMs);
  }
  void fetchKillSwitch(quint64 requestId, int timeoutMs) {
    record("fetchKillSwitch", requestId, {}, timeoutMs);
  }
  void repairDiagnostics(quint64 requestId, int timeoutMs) {
    record("repairDiagnostics", requestId, {}, timeoutMs);
  }
  void fetchSplitDNS(quint64 requestId, int timeoutMs) {
    record("fetchSplitDNS", requestId, {}, timeoutMs);
  }
  void fetchConfigPaths(quint64 requestId, int timeoutMs) {
    record("fetchConfigPaths", requestId, {}, timeoutMs);
  }
  void setKillSwitchEnabled(quint64 requestId, bool enabled, int timeoutMs) {
    record("setKillSwitchEnabled", requestId, {enabled ? "true" : "false"}, timeoutMs);
  }
  void setLocalNetworkPreference(quint64 requestId, const QString& mode, int timeoutMs) {
    record("setLocalNetworkPreference", requestId, {mode}, timeoutMs);
  }
  void setSystemProxyPreference(quint64 requestId, const QString& mode, int timeoutMs) {
    record("setSystemProxyPreference", requestId, {mode}, timeoutMs);
  }
  void recoverDaemonService(bool restart) {
    record("recoverDaemonService", 0, {restart ? "true" : "false"}, 0);
  }

 private:
  void record(const char* slot, quint64 id, QStringList args, int timeoutMs) {
    QMutexLocker lock(&mu_);
    calls_.push_back({QString::fromLatin1(slot), id, std::move(args), timeoutMs});
  }

  QString role_;
  mutable QMutex mu_;
  std::vector<WorkerCall> calls_;
};

}  // namespace velto::gui
