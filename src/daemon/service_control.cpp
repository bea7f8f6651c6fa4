// Service control: status, start, stop and restart of veltod, and the bounded waits that the
// installation and removal rely on.

#include "daemon/internal.h"
#include "platform/machine/winerror.h"

namespace velto::daemon {

using platform::IsWinErr;
using platform::ServiceStatus;

namespace {

std::string StartTypeWord(uint32_t t) {
  switch (t) {
    case 2:
      return "automatic";
    case 3:
      return "manual";
    case 4:
      return "disabled";
    default:
      return Sprintf("start_type_%d", t);
  }
}

Result<std::unique_ptr<windowsServiceManager>> Connect(ServicePlatform& p, uint32_t access) {
  auto m = p.windowsConnectServiceManager(access);
  if (!m) return Fail(errors::Errorf("connect service manager: %w", m.error()));
  return m;
}

// Opens veltod with the given rights and runs fn on it; handles are closed on return.
template <typename Fn>
auto WithService(ServicePlatform& p, uint32_t service_access, Fn fn)
    -> decltype(fn(std::declval<windowsService&>())) {
  using R = decltype(fn(std::declval<windowsService&>()));
  auto m = Connect(p, platform::kManagerConnect);
  if (!m) return R(Fail(m.error()));
  auto s = (*m)->OpenService(kServiceName, service_access);
  if (!s) {
    (void)(*m)->Disconnect();
    return R(Fail(s.error()));
  }
  R r = fn(**s);
  (void)(*s)->Close();
  (void)(*m)->Disconnect();
  return r;
}

}  // namespace

std::string windowsServiceStateString(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "stopped";
    case platform::kServiceStartPending:
      return "start_pending";
    case platform::kServiceStopPending:
      return "stop_pending";
    case platform::kServiceRunning:
      return "running";
    case platform::kServicePaused:
      return "paused";
    default:
      return Sprintf("state_%d", state);
  }
}

Result<std::string> serviceStatus(const Context&, ServicePlatform& p) {
  return WithService(p, platform::kServiceQueryConfig | platform::kServiceQueryStatus,
                     [](windowsService& s) -> Result<std::string> {
                       auto st = s.Query();
                       if (!st) return Fail(st.error());
                       auto c = s.Config();
                       if (!c) return Fail(c.error());
                       return Sprintf("%s service: %s\npid: %d\nstart_type: %s\nbinary: %s",
                                      kServiceName, windowsServiceStateString(st->State),
                                      st->ProcessId, StartTypeWord(c->StartType),
                                      c->BinaryPathName);
                     });
}

Status startService(const Context& ctx, ServicePlatform& p) {
  auto st = WithService(p, platform::kServiceQueryStatus | platform::kServiceStart,
                        [&](windowsService& s) { return startWindowsServiceHandle(ctx, p, s); });
  if (st) (void)p.StartUserAgentTask(ctx);
  return st;
}

Status stopService(const Context& ctx, ServicePlatform& p) {
  return WithService(p, platform::kServiceQueryStatus | platform::kServiceStop,
                     [&](windowsService& s) { return stopWindowsServiceHandle(ctx, p, s); });
}

Status restartService(const Context& ctx, ServicePlatform& p) {
  auto st = WithService(
      p, platform::kServiceQueryStatus | platform::kServiceStart | platform::kServiceStop,
      [&](windowsService& s) { return restartWindowsServiceHandle(ctx, p, s); });
  if (st) (void)p.StartUserAgentTask(ctx);
  return st;
}

Result<std::string> ServiceStatus(const Context& ctx, ServicePlatform& p) {
  return serviceStatus(ctx, p);
}
Status StartService(const Context& ctx, ServicePlatform& p) { return startService(ctx, p); }
Status StopService(const Context& ctx, ServicePlatform& p) { return stopService(ctx, p); }
Status RestartService(const Context& ctx, ServicePlatform& p) { return restartService(ctx, p); }

bool windowsServiceInstalled(ServicePlatform& p) {
  auto m = p.windowsConnectServiceManager(platform::kManagerConnect);
  if (!m) return false;
  auto s = (*m)->OpenService(kServiceName, platform::kServiceQueryStatus);
  bool ok = s.has_value();
  if (ok) (void)(*s)->Close();
  (void)(*m)->Disconnect();
  return ok;
}

Status startWindowsServiceHandle(const Context& ctx, ServicePlatform& p, windowsService& s) {
  auto st = s.Start({});
  if (!st && !IsWinErr(st.error(), platform::kErrorServiceAlreadyRunning)) return st;
  return waitWindowsServiceState(ctx, p, s, platform::kServiceRunning, kServiceWaitTimeout);
}

Status stopWindowsServiceHandle(const Context& ctx, ServicePlatform& p, windowsService& s) {
  const MonoTime deadline = AddSat(p.clock->Monotonic(), kServiceWaitTimeout);
  for (;;) {
    auto st = s.Query();
    if (!st) return Fail(st.error());
    switch (st->State) {
      case platform::kServiceStopped:
        return {};
      case platform::kServiceStartPending:
      case platform::kServiceContinuePending:
      case platform::kServicePausePending:
        if (auto w = waitWindowsServiceStopRetry(ctx, p, st->State, kServiceWaitTimeout, deadline);
            !w) {
          return w;
        }
        continue;
      case platform::kServiceStopPending:
        return waitWindowsServiceStateUntil(ctx, p, s, platform::kServiceStopped,
                                            kServiceWaitTimeout, deadline);
      default:
        break;
    }
    platform::ControlReply reply = s.Control(platform::kServiceControlStop);
    if (!reply.err || IsWinErr(reply.err, platform::kErrorServiceNotActive)) {
      return waitWindowsServiceStateUntil(ctx, p, s, platform::kServiceStopped, kServiceWaitTimeout,
                                          deadline);
    }
    if (!IsWinErr(reply.err, platform::kErrorServiceCannotAcceptCtrl)) return Fail(reply.err);
    if (reply.status.State == platform::kServiceStopped) return {};
    if (reply.status.State == platform::kServiceStopPending) {
      return waitWindowsServiceStateUntil(ctx, p, s, platform::kServiceStopped, kServiceWaitTimeout,
                                          deadline);
    }
    if (auto w =
            waitWindowsServiceStopRetry(ctx, p, reply.status.State, kServiceWaitTimeout, deadline);
        !w) {
      return w;
    }
  }
}

Status restartWindowsServiceHandle(const Context& ctx, ServicePlatform& p, windowsService& s) {
  if (auto st = stopWindowsServiceHandle(ctx, p, s); !st) return st;
  return startWindowsServiceHandle(ctx, p, s);
}

Status waitWindowsServiceStopRetry(const Context& ctx, ServicePlatform& p, uint32_t current,
                                   Duration timeout, MonoTime deadline) {
  if (timeout > Duration::zero() && p.clock->Monotonic() < deadline) {
    return waitWindowsServicePoll(ctx, p, kPollInterval, deadline);
  }
  return Fail(errors::Errorf("wait for %s service to accept stop timed out; current state %s",
                             kServiceName, windowsServiceStateString(current)));
}

Status waitWindowsServiceStateUntil(const Context& ctx, ServicePlatform& p, windowsService& s,
                                    uint32_t want, Duration timeout, MonoTime deadline) {
  for (;;) {
    auto st = s.Query();
    if (!st) return Fail(st.error());
    if (st->State == want) return {};
    // At the deadline the poll step would return at once, so the deadline itself ends the wait.
    if (timeout <= Duration::zero() || p.clock->Monotonic() >= deadline) {
      return Fail(
          Error::Typed(windowsServiceWaitTimeoutError{std::string(kServiceName), want, st->State}));
    }
    if (auto w = waitWindowsServicePoll(ctx, p, kPollInterval, deadline); !w) return w;
  }
}

Status waitWindowsServiceState(const Context& ctx, ServicePlatform& p, windowsService& s,
                               uint32_t want, Duration timeout) {
  return waitWindowsServiceStateUntil(ctx, p, s, want, timeout,
                                      AddSat(p.clock->Monotonic(), timeout));
}

Status waitWindowsServicePoll(const Context& ctx, ServicePlatform& p, Duration interval,
                              MonoTime deadline) {
  MonoTime now = p.clock->Monotonic();
  if (interval <= Duration::zero() || now >= deadline) return {};
  Duration left = deadline - now;
  return SleepOn(ctx, *p.clock, std::min<Duration>({interval, kPollInterval, left}));
}

}  // namespace velto::daemon
