// Installation and update of veltod: the binary copied into the install directory, its
// companions beside it, the data directories, the PATH entry, the agent, the service with its
// security and recovery, then a restart. While an existing service is stopped for the update,
// any failure starts it again.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "daemon/internal.h"
#include "platform/file/atomic_file.h"
#include "platform/machine/winerror.h"

namespace velto::daemon {

namespace fs = std::filesystem;
using platform::IsWinErr;

namespace {

constexpr Duration kCopyDeadline = std::chrono::seconds(30);

platform::ServiceConfig VeltodConfig(const ServicePlatform& p, std::string_view binary) {
  platform::ServiceConfig c;
  c.ServiceType = platform::kServiceWin32OwnProcess;
  c.StartType = platform::kServiceAutoStart;
  c.ErrorControl = platform::kServiceErrorNormal;
  c.DisplayName = std::string(kServiceDisplayName);
  c.Description = std::string(kServiceDescription);
  c.SidType = platform::kServiceSidTypeUnrestricted;
  c.DelayedAutoStart = false;
  c.BinaryPathName = windowsServiceCommandLine(p, binary);
  return c;
}

std::optional<std::pair<uid_t, std::string>> InvokingUser(const ServicePlatform& p) {
  return p.invokingUser();
}

std::string Unit(const ServicePlatform& p) {
  if (p.backend == ServiceBackend::kSystemd) return "systemd unit veltod.service";
  return "Windows Service veltod";
}

}  // namespace

std::vector<std::string> installPlan(const ServicePlatform& p, std::string_view source,
                                     std::string_view binary) {
  const std::string S(source), B(binary), D = windowsServiceInstallDir(binary);
  const std::string C = windowsServiceCommandLine(p, binary);
  const std::string task(kUserAgentTaskName);
  if (p.backend == ServiceBackend::kSystemd) {
    std::vector<std::string> plan{
        "stop user unit velto-user-agent.service in running user managers",
        "terminate stale processes running from " + B, Sprintf("copy %s -> %s", S, B)};
    for (const auto& d : p.serviceDataDirs) plan.push_back("ensure directory " + d);
    const std::string group(config::kServiceOperatorGroup);
    plan.push_back("ensure group " + group + ": root and its members may command the service");
    if (std::optional<std::pair<uid_t, std::string>> user = InvokingUser(p)) {
      plan.push_back(Sprintf("add user %s (uid %d) to group %s; it applies from %s's next login",
                             user->second, static_cast<int64_t>(user->first), group, user->second));
    }
    plan.push_back("install embedded ACL assets -> " + windowsServiceACLAssetsDir(binary));
    plan.push_back("install embedded service recovery helper -> " + recoveryHelperPath(D) +
                   ", run as root by pkexec only with an administrator's approval: polkit "
                   "action " +
                   recoveryPolkitActionPath(p.root).native());
    plan.push_back("ensure link " + platform::PathLink(p.root).native() + " -> " + B);
    plan.push_back("create/update user unit " + platform::UserAgentUnitPath(p.root).native() +
                   ", enabled for all users");
    plan.push_back("create/update unit " +
                   platform::SystemdUnitPath(p.root, kServiceName).native() + ": ExecStart=" + C);
    plan.push_back(
        "allow members of velto at an active local session to start/stop/restart veltod.service: "
        "polkit rule " +
        platform::PolkitRulePath(p.root, kServiceName).native());
    plan.push_back(
        "configure restart on failure: restart, restart, none (Restart=always, "
        "StartLimitBurst=3 per 86400 s)");
    plan.push_back("restart veltod service");
    plan.push_back("start user unit velto-user-agent.service in running user managers");
    return plan;
  }
  return {
      "end existing user-agent scheduled task " + task,
      "terminate stale processes running from " + B,
      Sprintf("copy %s -> %s", S, B),
      "install embedded wintun.dll -> " + windowsServiceWintunPath(binary),
      "ensure directory " + (p.serviceDataDirs.empty() ? std::string() : p.serviceDataDirs[0]),
      "install embedded ACL assets -> " + windowsServiceACLAssetsDir(binary),
      "ensure install directory in Machine PATH -> " + D,
      "create/update user-agent scheduled task " + task,
      "create/update service veltod: " + C,
      "configure service SID type: unrestricted",
      "configure service permissions: authenticated users can query/start/stop",
      "configure service failure actions: restart, restart, none",
      "restart veltod service",
      "start user-agent scheduled task for the active interactive session if available",
  };
}

namespace {

// The installed service (when there is one) stopped and closed, and every process running from the
// binary ended. Once the service was asked to stop, restart_on_failure says it must be started
// again should the install fail.
Status stopForInstall(const Context& ctx, ServicePlatform& p,
                      std::unique_ptr<windowsService>& existing, const std::string& B,
                      bool& restart_on_failure) {
  if (existing) {
    if (auto st = stopWindowsServiceHandle(ctx, p, *existing); !st) {
      const auto* timeout = errors::As<windowsServiceWaitTimeoutError>(st.error());
      if (timeout == nullptr || timeout->want != platform::kServiceStopped) {
        (void)existing->Close();
        return Fail(st.error());
      }
      // A service that will not stop is ended through its processes below.
    }
    restart_on_failure = true;
  }
  (void)p.endUserAgentTask(ctx);
  if (auto st = p.waitWindowsProcessesByPathExit(ctx, B, kProcessExitWait); !st) {
    return Fail(st.error());
  }
  if (auto st = terminateWindowsProcessesForServiceMutation(ctx, p, B); !st) {
    return Fail(st.error());
  }
  if (existing) {
    if (auto st = waitWindowsServiceState(ctx, p, *existing, platform::kServiceStopped,
                                          kServiceWaitTimeout);
        !st) {
      (void)existing->Close();
      return Fail(st.error());
    }
    auto closed = existing->Close();
    existing.reset();
    if (!closed) return Fail(closed.error());
  }
  return {};
}

// What the service runs with, in place before it starts again: the binary, the data folders, the
// operator group, the ACL assets, the recovery helper, the PATH entry and the user-agent task.
Status installServiceFiles(const Context& ctx, ServicePlatform& p, const std::string& S,
                           const std::string& B) {
  const std::string W = windowsServiceWintunPath(B), A = windowsServiceACLAssetsDir(B),
                    D = windowsServiceInstallDir(B);
  if (auto st = copyWindowsServiceBinaryForInstall(ctx, p, S, B); !st) return Fail(st.error());
  if (p.backend == ServiceBackend::kEmulated) {
    if (auto st = p.installWindowsWintunDLL(W); !st) return Fail(st.error());
  }
  for (const auto& dir : p.serviceDataDirs) {
    if (auto st = platform::EnsureDir(dir, 0700); !st) {
      return Fail(errors::Errorf("mkdir %s: %w", dir, st.error()));
    }
  }
  // Before the service starts again: its socket is made for the group.
  if (p.hasOperatorGroup()) {
    if (auto st = p.ensureOperatorGroup(ctx); !st) return Fail(st.error());
    if (std::optional<std::pair<uid_t, std::string>> user = InvokingUser(p)) {
      if (auto st = p.addOperatorGroupMember(ctx, user->second); !st) return Fail(st.error());
    }
  }
  if (auto st = p.InstallACLAssets(A); !st) return Fail(st.error());
  if (p.backend == ServiceBackend::kSystemd) {
    if (auto st = installRecoveryHelper(p, D); !st) return Fail(st.error());
  }
  if (auto st = p.ensureWindowsInstallDirInMachinePath(D); !st) return Fail(st.error());
  return p.InstallUserAgentTask(ctx, B);
}

}  // namespace

ServiceOperationOutcome InstallService(const Context& ctx, ServicePlatform& p,
                                       std::string_view source, std::string_view binary,
                                       bool dry_run) {
  ServiceOperationOutcome out;
  ServiceOperationResult& res = out.result;
  res.Unit = Unit(p);
  res.DryRun = dry_run;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };

  auto S = windowsServiceSourcePath(p, source);
  if (!S) return fail(S.error());
  auto B = windowsServiceBinaryPath(p, binary);
  if (!B) return fail(B.error());
  // Before anything is planned or opened: the dry run reports an unsafe target too.
  if (auto st = checkServiceBinaryTrusted(p, *B); !st) return fail(st.error());
  res.Binary = *B;
  res.Actions = installPlan(p, *S, *B);
  if (dry_run) return out;

  auto manager = p.windowsConnectServiceManager(platform::kManagerAllAccess);
  if (!manager) return fail(errors::Errorf("connect service manager: %w", manager.error()));
  struct Disconnect {
    windowsServiceManager& m;
    ~Disconnect() { (void)m.Disconnect(); }
  } disconnect{**manager};

  std::unique_ptr<windowsService> existing;
  if (auto s = (*manager)->OpenService(kServiceName, platform::kServiceAllAccess); s) {
    existing = std::move(*s);
  } else if (!IsWinErr(s.error(), platform::kErrorServiceDoesNotExist)) {
    return fail(s.error());
  }

  // The recovery guard: a service stopped for the update is started again on any failure.
  bool restart_on_failure = false;
  auto guarded = [&](Error e) {
    if (restart_on_failure) {
      if (auto st = startService(ctx, p); !st) e = errors::Join({e, st.error()});
    }
    return fail(std::move(e));
  };

  if (auto st = stopForInstall(ctx, p, existing, *B, restart_on_failure); !st) {
    return guarded(st.error());
  }
  if (auto st = installServiceFiles(ctx, p, *S, *B); !st) return guarded(st.error());
  auto service = installOrUpdateWindowsService(p, **manager, *B);
  if (!service) return guarded(service.error());
  struct Close {
    windowsService& s;
    ~Close() { (void)s.Close(); }
  } close{**service};
  if (auto st = (*service)->SetSecurityDescriptor(kServiceSDDL); !st) return guarded(st.error());
  if (auto st = configureWindowsServiceRecovery(**service); !st) return guarded(st.error());
  if (auto st = restartWindowsServiceHandle(ctx, p, **service); !st) return guarded(st.error());

  restart_on_failure = false;
  (void)p.StartUserAgentTask(ctx);
  return out;
}

Result<std::unique_ptr<windowsService>> installOrUpdateWindowsService(ServicePlatform& p,
                                                                      windowsServiceManager& m,
                                                                      std::string_view binary) {
  const platform::ServiceConfig config = VeltodConfig(p, binary);
  auto s = m.OpenService(kServiceName, platform::kServiceAllAccess);
  if (!s) {
    if (!IsWinErr(s.error(), platform::kErrorServiceDoesNotExist)) return Fail(s.error());
    return m.CreateService(kServiceName, binary, config, serviceArguments(p));
  }
  if (auto st = (*s)->UpdateConfig(config); !st) {
    (void)(*s)->Close();
    return Fail(st.error());
  }
  return s;
}

Status configureWindowsServiceRecovery(windowsService& s) {
  const std::vector<platform::RecoveryAction> actions{{platform::kRecoveryRestart, 1000},
                                                      {platform::kRecoveryRestart, 5000},
                                                      {platform::kRecoveryNone, 0}};
  if (auto st = s.SetRecoveryActions(actions, 86400); !st) return st;
  return s.SetRecoveryActionsOnNonCrashFailures(true);
}

bool windowsBinaryReplaceLocked(const Error& err) {
  if (IsWinErr(err, platform::kErrorAccessDenied) ||
      IsWinErr(err, platform::kErrorSharingViolation)) {
    return true;
  }
  std::error_code code = errors::CodeOf(err);
  // ETXTBSY is Linux's form of a binary held by a running process.
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::text_file_busy;
}

Status copyWindowsServiceBinaryForInstall(const Context& ctx, ServicePlatform& p,
                                          std::string_view source, std::string_view binary) {
  const MonoTime deadline = AddSat(p.clock->Monotonic(), kCopyDeadline);
  for (;;) {
    auto st = p.copyWindowsServiceBinary(source, binary);
    if (st) return st;
    if (!windowsBinaryReplaceLocked(st.error()) || p.clock->Monotonic() >= deadline) return st;
    (void)p.endUserAgentTask(ctx);
    if (auto t = p.terminateWindowsProcessesByPath(ctx, binary); !t) {
      return Fail(errors::Join({st.error(), t.error()}));
    }
    if (auto w = p.waitWindowsProcessesByPathExit(ctx, binary, kProcessExitWait); !w) {
      return Fail(errors::Join({st.error(), w.error()}));
    }
    if (auto w = waitWindowsServicePoll(ctx, p, kPollInterval, deadline); !w) {
      return Fail(errors::Join({st.error(), w.error()}));
    }
  }
}

Status copyWindowsServiceBinary(std::string_view source, std::string_view binary) {
  if (sameWindowsFile(source, binary)) return {};
  const std::string S(source), B(binary);
  int in = open(S.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(errors::Errorf("open source binary: %w", OSError("open " + S)));
  struct InClose {
    int fd;
    ~InClose() { close(fd); }
  } in_close{in};
  const fs::path target(B);
  if (auto st = platform::EnsureDir(target.parent_path(), 0755); !st) {
    return Fail(errors::Errorf("mkdir binary directory: %w", st.error()));
  }
  std::string tmp;
  int out = -1;
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0;
    tmp = (target.parent_path() / (target.filename().native() + ".tmp-" + std::to_string(r)))
              .native();
    out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return Fail(errors::Errorf("create temp binary: %w", OSError("open " + tmp)));
  auto discard = [&](Error e) {
    unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = OSError("read " + S);
      close(out);
      return discard(errors::Errorf("copy binary: %w", e));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        Error e = OSError("write " + tmp);
        close(out);
        return discard(errors::Errorf("copy binary: %w", e));
      }
      off += w;
    }
  }
  // Exactly 0755 whatever the umask, and on disk before it replaces the old binary.
  if (fchmod(out, 0755) != 0 || fsync(out) != 0) {
    Error e = OSError("sync " + tmp);
    close(out);
    return discard(errors::Errorf("copy binary: %w", e));
  }
  if (close(out) != 0)
    return discard(errors::Errorf("close temp binary: %w", OSError("close " + tmp)));
  if (rename(tmp.c_str(), B.c_str()) != 0) {
    Error rename_err = OSError("rename " + tmp);
    if (unlink(B.c_str()) != 0 && errno != ENOENT) {
      Error remove_err = OSError("remove " + B);
      return discard(
          errors::Errorf("replace target binary: %w", errors::Join({rename_err, remove_err})));
    }
    if (rename(tmp.c_str(), B.c_str()) != 0) {
      return discard(errors::Errorf("install binary: %w", OSError("rename " + tmp)));
    }
  }
  (void)platform::SyncDir(target.parent_path());
  return {};
}

Status installWindowsWintunDLL(ServicePlatform& p, std::string_view path) {
  auto [name, err] = p.WriteDLLIfChanged(path, 0644);
  if (err) return Fail(errors::Errorf("install embedded %s to %s: %w", name, path, err));
  return {};
}

}  // namespace velto::daemon
