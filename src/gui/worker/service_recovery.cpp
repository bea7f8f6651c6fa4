#include "gui/worker/service_recovery.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>

#include <chrono>

#include "gui/control/transport.h"
#include "gui/control/version_status.h"
#include "gui/worker/control_worker.h"
#include "gui/worker/proc_start_time.h"
#include "gui/worker/service_state.h"

namespace velto::gui {
namespace {

using State = DaemonServiceRecovery::State;

constexpr char kShell[] = "/bin/sh";
constexpr char kPkexec[] = "/usr/bin/pkexec";
constexpr qint64 kStallCheckIntervalMs = 1000;
constexpr qint64 kDefaultStallWindowMs = 10000;
constexpr qint64 kPipeWaitMs = 10000;
constexpr int kPipeFetchCapMs = 1000;
constexpr qint64 kPipeRetryMs = 200;
constexpr auto kFutureSlice = std::chrono::milliseconds(100);

QString text(const char* source) { return QCoreApplication::translate("ControlWorker", source); }

// A failed query of the service as the finish reports it.
State queryErrorState(quint32 code) {
  return code == 5      ? DaemonServiceRecovery::AccessDenied
         : code == 1060 ? DaemonServiceRecovery::None
                        : DaemonServiceRecovery::Unknown;
}

}  // namespace

bool StopStallCheck::observe(const std::optional<ServiceStatusRecord>& status, qint64 nowMs) {
  if (!status || status->currentState != 3) {
    checkPoint_.reset();
    return false;
  }
  if (!checkPoint_ || *checkPoint_ != status->checkPoint) {
    checkPoint_ = status->checkPoint;
    stallDeadlineMs_ = nowMs + (status->waitHint != 0 ? static_cast<qint64>(status->waitHint)
                                                      : kDefaultStallWindowMs);
    return false;
  }
  return nowMs >= stallDeadlineMs_;
}

quint32 startDaemonService(const RecoveryEnvironment& env) {
  if (env.cancel.load()) return kRecoveryCanceled;
  const quint32 code =
      env.services.startService(daemonServiceUnit(), kServiceProbeTimeoutMs, nullptr);
  if (code != kRecoveryAccessDenied) return code;
  return runDaemonRecoveryScript(env, 0, true, {});
}

quint32 restartDaemonService(const RecoveryEnvironment& env, quint32 processId,
                             const std::function<void()>& progress) {
  if (processId == 0) return kRecoveryNoProcessId;
  // systemd has no test of stop and start rights short of trying: the run as the user is it.
  const quint32 plain = runDaemonRecoveryScript(env, processId, false, progress);
  if (plain != kRecoveryAccessDenied) return plain;
  return runDaemonRecoveryScript(env, processId, true, progress);
}

quint32 runDaemonRecoveryScript(const RecoveryEnvironment& env, quint32 expectedProcessId,
                                bool elevate, const std::function<void()>& progress) {
  const std::optional<uint64_t> started = processStartTime(0);
  if (!started) return kRecoveryHelperFailed;
  const std::vector<std::string> values{std::to_string(expectedProcessId),
                                        std::to_string(::getpid()), std::to_string(*started),
                                        env.controlVersion.toStdString()};
  RecoveryProcessRequest request;
  request.elevate = elevate;
  if (elevate) {
    // Only the installed, root-owned file, never text of this process, runs as root.
    request.program = kPkexec;
    request.arguments.push_back(QFile::encodeName(env.helperPath).toStdString());
  } else {
    QFile resource(QString::fromLatin1(kRecoveryHelperResource));
    if (!resource.open(QIODevice::ReadOnly)) return kRecoveryHelperFailed;
    request.program = kShell;
    request.arguments = {"-s", "--"};
    request.standardInput = resource.readAll().toStdString();
    if (request.standardInput.empty()) return kRecoveryHelperFailed;
  }
  request.arguments.insert(request.arguments.end(), values.begin(), values.end());
  if (env.cancel.load()) return kRecoveryCanceled;

  std::future<uint32_t> result = request.result.get_future();
  // A helper whose stop systemd took owns the start that follows, even once this worker has
  // stopped waiting: the run is the launchers', which join it at the worker's end.
  if (!env.launchers.start(std::move(request))) return kRecoveryNoThread;
  StopStallCheck stall;
  bool fired = false;
  std::optional<qint64> lastCheckMs;
  while (result.wait_for(kFutureSlice) != std::future_status::ready) {
    if (env.cancel.load()) return kRecoveryCanceled;  // the result is dropped with the future
    if (!progress || fired) continue;
    const qint64 now = env.clock.nowMs();
    if (lastCheckMs && now - *lastCheckMs < kStallCheckIntervalMs) continue;
    lastCheckMs = now;
    ServiceStatusRecord status;
    const bool read = queryDaemonServiceStatus(env.services, kServiceProbeTimeoutMs, &status) == 0;
    if (stall.observe(read ? std::optional(status) : std::nullopt, now)) {
      fired = true;
      progress();
    }
  }
  return result.get();
}

namespace {

// How a recovery ended: what the daemon reported, the state and the message shown.
struct recoveryEnd {
  RuntimeInfo info;
  State state;
  QString message;
};

// The wait for the control socket after a start or restart, up to its limit: the service's own
// state when it stops or pauses first, the daemon's status once it answers. None when a shutdown
// ends it: the slot then ends silently.
std::optional<recoveryEnd> awaitControlSocket(const QString& address,
                                              std::atomic<bool>& shuttingDown, GraceDeadline& grace,
                                              const MonotonicClock& clock,
                                              const ServiceManager& services) {
  const qint64 deadlineMs = clock.nowMs() + kPipeWaitMs;
  bool statusLineSeen = false;
  QString lastError;
  ServiceStatusRecord status;
  for (;;) {
    if (shuttingDown.load()) return std::nullopt;
    const quint32 code = queryDaemonServiceStatus(services, kServiceProbeTimeoutMs, &status);
    if (code != 0) return recoveryEnd{{}, queryErrorState(code), windowsErrorText(code)};
    if (status.currentState == 3 || status.currentState == 6 || status.currentState == 7) {
      return recoveryEnd{{}, serviceStateFromStatus(status, grace, clock), {}};
    }
    if (status.currentState == 1) {
      QString message = text("The service stopped before its control pipe became available.");
      if (status.win32ExitCode != 0) {
        message = QStringLiteral("%1 %2").arg(
            message, status.win32ExitCode == 1066 ? QString::number(status.serviceSpecificExitCode)
                                                  : windowsErrorText(status.win32ExitCode));
      }
      return recoveryEnd{{}, DaemonServiceRecovery::Stopped, message};
    }
    const qint64 left = deadlineMs - clock.nowMs();
    if (left <= 0) {
      QString error = lastError;
      const State state = probeDaemonServiceState(address, &shuttingDown, grace, clock, services,
                                                  statusLineSeen, error, nullptr);
      if (shuttingDown.load()) return std::nullopt;
      QString message = text("The service control pipe did not become ready in time.");
      if (!error.isEmpty()) message = QStringLiteral("%1 %2").arg(message, error);
      return recoveryEnd{{}, state, message};
    }
    QString error;
    ControlOutcome outcome = ControlOutcome::kFailed;
    const RuntimeInfo info = ControlClient::fetchStatus(
        address, static_cast<int>(std::min<qint64>(left, kPipeFetchCapMs)), &error, &shuttingDown,
        &statusLineSeen, &outcome);
    lastError = error;
    if (shuttingDown.load()) return std::nullopt;
    if (outcome == ControlOutcome::kIncompatible) {
      return recoveryEnd{{}, DaemonServiceRecovery::IncompatibleControl, error};
    }
    if (outcome == ControlOutcome::kAccessDenied) {
      return recoveryEnd{{}, DaemonServiceRecovery::AccessDenied, error};
    }
    if (info.valid) return recoveryEnd{info, DaemonServiceRecovery::None, {}};
    clock.sleepMs(kPipeRetryMs);
  }
}

}  // namespace

void ControlWorker::recoverDaemonService(bool restart) {
  if (!defaultPipe_ || shuttingDown_.load()) return;
  cancel_.store(false);
  if (shuttingDown_.load()) return;
  runningGraceDeadline_.clear();
  const ServiceManager& services = serviceManager();
  const RecoveryEnvironment env{.services = services,
                                .clock = *clock_,
                                .launchers = launchers_,
                                .cancel = shuttingDown_,
                                .helperPath = recoveryHelper_,
                                .controlVersion = ControlClient::controlProtocolVersion()};
  auto finish = [&](const RuntimeInfo& info, State state, const QString& message) {
    emit daemonServiceRecoveryFinished(info, state, message);
  };
  const std::function<void()> progress = [this] {
    emit daemonServiceRecoveryProgress(
        text("The system is taking longer to stop Velto. Waiting for the service state to "
             "change."));
  };

  ServiceStatusRecord status;
  quint32 code = queryDaemonServiceStatus(services, kServiceProbeTimeoutMs, &status);
  if (code != 0) return finish({}, queryErrorState(code), windowsErrorText(code));
  std::optional<quint32> result;
  if (status.currentState == 1) {
    result = startDaemonService(env);
  } else if (status.currentState == 4 && restart) {
    QString probeError;
    switch (ControlClient::probeVersion(controlAddress_, kServiceProbeTimeoutMs, &probeError,
                                        &shuttingDown_)) {
      case VersionProbeResult::kAccessDenied:
        return finish({}, DaemonServiceRecovery::AccessDenied, probeError);
      case VersionProbeResult::kIncompatible:
        return finish({}, DaemonServiceRecovery::IncompatibleControl, probeError);
      case VersionProbeResult::kAnswered: {
        // It answers after all: nothing to restart.
        QString error;
        ControlOutcome outcome = ControlOutcome::kFailed;
        const RuntimeInfo info = ControlClient::fetchStatus(
            controlAddress_, kServiceProbeTimeoutMs, &error, &shuttingDown_, nullptr, &outcome);
        return finish(
            info,
            outcome == ControlOutcome::kIncompatible   ? DaemonServiceRecovery::IncompatibleControl
            : outcome == ControlOutcome::kAccessDenied ? DaemonServiceRecovery::AccessDenied
                                                       : DaemonServiceRecovery::Running,
            error);
      }
      case VersionProbeResult::kNoAnswer:
        result = restartDaemonService(env, status.processId, progress);
        break;
    }
  } else if (status.currentState != 4) {
    return finish({}, serviceStateFromStatus(status, runningGraceDeadline_, *clock_), {});
  }
  // From here on a shutdown ends the slot silently, whatever the helper left behind: it goes on
  // alone and owns the start.
  if (shuttingDown_.load()) return;
  if (result && *result != kRecoveryDone && *result != kRecoveryNothingToDo) {
    QString scratch;
    const State state =
        probeDaemonServiceState(controlAddress_, &shuttingDown_, runningGraceDeadline_, *clock_,
                                services, false, scratch, nullptr);
    if (shuttingDown_.load()) return;
    return finish({}, state,
                  *result == kRecoveryCanceled ? text("Administrator approval was canceled.")
                                               : windowsErrorText(*result));
  }

  // The wait for the control socket.
  if (std::optional<recoveryEnd> end = awaitControlSocket(
          controlAddress_, shuttingDown_, runningGraceDeadline_, *clock_, services)) {
    finish(end->info, end->state, end->message);
  }
}

}  // namespace velto::gui
