// Processes by image path: before the service binary is replaced or removed, everything that
// runs from it is ended. Only processes whose image is exactly the binary (or the binary
// replaced since they started) are signalled, never the caller and never by name.
#include "daemon/internal.h"

namespace velto::daemon {

namespace {
constexpr Duration kTerminateTimeout = std::chrono::seconds(10);
}  // namespace

Result<std::vector<windowsProcessMatch>> windowsProcessesByPath(const Context& ctx,
                                                                ServicePlatform&,
                                                                std::string_view path) {
  auto list = platform::ProcessesByImagePath(ctx, path);
  if (!list) return Fail(list.error());
  std::vector<windowsProcessMatch> out;
  for (auto& m : *list) out.push_back({m.pid, std::move(m.image), std::move(m.handle)});
  return out;
}

Status terminateWindowsProcessMatch(ServicePlatform& p, const windowsProcessMatch& m) {
  if (!m.handle) {
    return Fail(errors::Errorf("open stale Velto process pid=%d path=%s for terminate: %w", m.pid,
                               m.image, Error::New("no process handle")));
  }
  if (auto st = p.killProcess(*m.handle); !st) {
    return Fail(errors::Errorf("terminate stale Velto process pid=%d path=%s: %w", m.pid, m.image,
                               st.error()));
  }
  auto exited = p.waitProcessExit(
      *m.handle, std::chrono::duration_cast<std::chrono::milliseconds>(kProcessExitWait));
  if (!exited) {
    return Fail(errors::Errorf("wait for stale Velto process pid=%d path=%s: %w", m.pid, m.image,
                               exited.error()));
  }
  if (!*exited) {
    return Fail(
        errors::Errorf("wait for stale Velto process pid=%d path=%s timed out", m.pid, m.image));
  }
  return {};
}

Status terminateWindowsProcessesByPath(const Context& ctx, ServicePlatform& p,
                                       std::string_view path) {
  auto b = windowsServiceBinaryPath(p, path);
  if (!b) return Fail(b.error());
  // Root may signal every process here; Linux has no privilege to switch on first.
  const MonoTime deadline = AddSat(p.clock->Monotonic(), kTerminateTimeout);
  for (bool first = true;; first = false) {
    auto matches = p.windowsProcessesByPath(ctx, *b);
    if (!matches) return Fail(matches.error());
    if (matches->empty()) return {};
    if (!first && p.clock->Monotonic() >= deadline) {
      return Fail(errors::Errorf(
          "terminate stale Velto processes for %s timed out; %d process(es) still matched", *b,
          matches->size()));
    }
    for (const auto& m : *matches) {
      if (auto st = terminateWindowsProcessMatch(p, m); !st) return st;
    }
    if (auto st = waitWindowsServicePoll(ctx, p, kPollInterval, deadline); !st) return st;
  }
}

Status terminateWindowsProcessesForServiceMutation(const Context& ctx, ServicePlatform& p,
                                                   std::string_view path) {
  const MonoTime deadline = AddSat(p.clock->Monotonic(), kTerminateTimeout);
  for (;;) {
    auto st = p.terminateWindowsProcessesByPath(ctx, path);
    if (st) return st;
    if (p.clock->Monotonic() >= deadline) return st;
    if (auto w = waitWindowsServicePoll(ctx, p, kPollInterval, deadline); !w) return w;
  }
}

Status waitWindowsProcessesByPathExit(const Context& ctx, ServicePlatform& p, std::string_view path,
                                      Duration timeout) {
  auto b = windowsServiceBinaryPath(p, path);
  if (!b) return Fail(b.error());
  const MonoTime deadline = AddSat(p.clock->Monotonic(), timeout);
  for (;;) {
    auto matches = p.windowsProcessesByPath(ctx, *b);
    if (!matches) return Fail(matches.error());
    // Running out of time is no error: the callers terminate what is left.
    if (matches->empty() || timeout <= Duration::zero() || p.clock->Monotonic() >= deadline) {
      return {};
    }
    if (auto st = waitWindowsServicePoll(ctx, p, kPollInterval, deadline); !st) return st;
  }
}

}  // namespace velto::daemon
