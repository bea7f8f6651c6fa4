// Removal of veltod and, with purge, of its data and install directory. A purge deletes a
// directory named by the service's registered command line, so it first proves that command
// line is exactly the one the installer writes, and a plan confirmed from a dry run cannot
// silently change before it runs.
#include <filesystem>
#include <system_error>

#include "base/unicode.h"
#include "config/config.h"
#include "daemon/internal.h"
#include "platform/machine/winerror.h"

namespace velto::daemon {

namespace fs = std::filesystem;
using platform::IsWinErr;

namespace {

// These prefixes are both the text shown in a plan and the marks by which
// windowsInstallDirPurgeAction recognises a line again, so plan and test must go on using the same
// constants. The data folder lines begin "remove directory " and so are not matched.
constexpr std::string_view kPurgeRemove = "remove install directory ";
constexpr std::string_view kPurgeRemoveExcept =
    "remove install directory except current executable ";
constexpr std::string_view kPurgeScheduleExe = "schedule current executable delete on reboot -> ";
constexpr std::string_view kPurgeScheduleDir = "schedule install directory delete on reboot -> ";

std::string JoinPath(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / name).native();
}

// The running executable, when the uninstaller runs from dir and the backend cannot delete a
// running file (a Windows machine): the path to keep and schedule.
std::optional<std::string> ExecutableInside(ServicePlatform& p, std::string_view dir) {
  if (p.backend == ServiceBackend::kSystemd) return std::nullopt;  // Linux removes it at once
  auto exe = p.currentExecutable();
  // An executable that cannot be determined counts as being outside the folder, and the folder is
  // then removed as a whole.
  if (!exe || exe->empty()) return std::nullopt;
  if (!sameServicePath(p, windowsServiceInstallDir(*exe), dir)) return std::nullopt;
  return *exe;
}

// Splits the registered command line by the quoting rules of the backend that stored it: the
// ExecStart form for systemd, the Windows form otherwise. The wrong splitter could break a quoted
// path into several words.
Result<std::vector<std::string>> SplitRegistered(const ServicePlatform& p, std::string_view line) {
  std::string trimmed = TrimSpace(line);
  if (p.backend == ServiceBackend::kSystemd) return platform::SplitExecStart(trimmed);
  return platform::SplitWindowsCommandLine(trimmed);
}

// Builds the lines a user sees, without changing anything. They follow the order of the steps in
// removeInstalled, so a step added, dropped or moved there needs the same change here, in the
// branch of each backend it concerns.
std::vector<std::string> UninstallPlan(ServicePlatform& p, std::string_view D, std::string_view B,
                                       bool purge) {
  std::vector<std::string> plan;
  const std::string task(kUserAgentTaskName);
  if (p.backend == ServiceBackend::kSystemd) {
    plan = {"stop user unit velto-user-agent.service in running user managers",
            "disable and remove user unit " + platform::UserAgentUnitPath(p.root).native(),
            "remove link " + platform::PathLink(p.root).native() + " while it points at " +
                JoinPath(D, p.binaryName),
            "stop veltod service",
            "disable and remove unit " + platform::SystemdUnitPath(p.root, kServiceName).native() +
                " and its polkit rule",
            "remove service recovery helper " + recoveryHelperPath(D) + " and its polkit action " +
                recoveryPolkitActionPath(p.root).native(),
            "terminate stale processes running from " + std::string(B)};
  } else {
    plan = {"end running user-agent task " + task,
            "delete user-agent scheduled task " + task,
            "ensure install directory removed from Machine PATH -> " + std::string(D),
            "stop veltod service",
            "delete Windows Service veltod",
            "terminate stale processes running from " + std::string(B)};
  }
  if (purge) {
    for (const auto& d : p.serviceDataDirs) plan.push_back("remove directory " + d);
    if (p.hasOperatorGroup()) {
      plan.push_back("remove group " + std::string(config::kServiceOperatorGroup));
    }
    // Last in the plan because the install folder is also the last thing removed.
    for (auto& a : windowsInstallDirPurgeActions(p, D)) plan.push_back(std::move(a));
  }
  return plan;
}

}  // namespace

// The lenient reading, used without purge: an absolute first word is enough, and the arguments and
// folder name are not looked at. A command line starting with "/srv/tools/velto" thus gives
// "/srv/tools". Nothing is returned for a line that does not split, is empty or starts with a
// relative path.
std::optional<std::string> windowsServiceInstallDirFromCommandLine(const ServicePlatform& p,
                                                                   std::string_view line) {
  auto args = SplitRegistered(p, line);
  if (!args || args->empty() || TrimSpace((*args)[0]).empty()) return std::nullopt;
  if (!fs::path((*args)[0]).is_absolute()) return std::nullopt;
  return windowsServiceInstallDir(cleanServicePath(p, (*args)[0]));
}

// The strict reading, which a purge depends on because it goes on to delete the folder found here.
// The line must have an absolute binary path, then exactly the arguments that serviceArguments
// gives, and the binary must lie in a folder named VeltoCLI. A single extra or missing word gives
// no result.
std::optional<std::string> windowsVeltoServiceBinaryPathFromCommandLine(const ServicePlatform& p,
                                                                        std::string_view line) {
  auto args = SplitRegistered(p, line);
  if (!args || args->size() != 5) return std::nullopt;
  const std::string& first = (*args)[0];
  if (TrimSpace(first).empty() || !fs::path(first).is_absolute()) return std::nullopt;
  const std::vector<std::string> rest(args->begin() + 1, args->end());
  // Compares count, order and text, so the same arguments in another order are refused.
  if (rest != serviceArguments(p)) return std::nullopt;
  std::string cleaned = cleanServicePath(p, first);
  std::string parent = fs::path(windowsServiceInstallDir(cleaned)).filename().native();
  // Linux names differ by case, so only the exact name passes there; on the Windows machine
  // "velticli" fails but "velTOcli" passes.
  bool veltocli =
      p.backend == ServiceBackend::kSystemd ? parent == "VeltoCLI" : EqualFold(parent, "VeltoCLI");
  if (!veltocli) return std::nullopt;
  return cleaned;
}

// Describes what removeWindowsInstallDir will do, using the same ExecutableInside test so that
// both take the same branch. The result is three lines when the running executable must stay until
// a reboot, and one line otherwise.
std::vector<std::string> windowsInstallDirPurgeActions(ServicePlatform& p, std::string_view dir) {
  std::string X = cleanServicePath(p, dir);
  if (auto exe = ExecutableInside(p, X)) {
    return {std::string(kPurgeRemoveExcept) + X, std::string(kPurgeScheduleExe) + *exe,
            std::string(kPurgeScheduleDir) + X};
  }
  return {std::string(kPurgeRemove) + X};
}

bool windowsInstallDirPurgeAction(std::string_view a) {
  return a.starts_with(kPurgeRemove) || a.starts_with(kPurgeRemoveExcept) ||
         a.starts_with(kPurgeScheduleExe) || a.starts_with(kPurgeScheduleDir);
}

// Makes the plan name another install folder: the other lines keep their order, the old folder
// lines are dropped and the new ones go at the end. It works by prefix, so the count may change,
// for example from one line to three.
std::vector<std::string> replaceWindowsInstallDirPurgeActions(ServicePlatform& p,
                                                              const std::vector<std::string>& a,
                                                              std::string_view dir) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (!windowsInstallDirPurgeAction(x)) out.push_back(x);
  }
  for (auto& x : windowsInstallDirPurgeActions(p, dir)) out.push_back(std::move(x));
  return out;
}

namespace {

// The install folder and binary the installed service names, and the plan for them. A purge needs
// the binary verified; otherwise the default paths stay when the service names none of ours.
Status resolveInstalledPaths(ServicePlatform& p, windowsService& service, bool purge,
                             std::string& D, std::string& B, std::vector<std::string>& actions) {
  auto config = service.Config();
  // Without purge an unreadable configuration is tolerated and the default paths stay. With purge
  // it is an error, since the folder to delete would then rest on a guess.
  if (!config && purge) {
    return Fail(
        errors::Errorf("query %s service binary before purge: %w", kServiceName, config.error()));
  }
  if (!config) return {};
  bool resolved = false;
  if (purge) {
    auto b = windowsVeltoServiceBinaryPathFromCommandLine(p, config->BinaryPathName);
    if (!b)
      return Fail(errors::Errorf("cannot verify %s service binary before purge", kServiceName));
    B = *b;
    D = windowsServiceInstallDir(B);
    resolved = true;
  } else if (auto d = windowsServiceInstallDirFromCommandLine(p, config->BinaryPathName)) {
    // Only the folder comes from the command line here; the binary is that folder joined with the
    // platform's own binaryName, whatever file name was registered.
    D = *d;
    B = JoinPath(D, p.binaryName);
    resolved = true;
  }
  // The plan passed in was made for the default paths, so it is rebuilt once D and B have changed;
  // otherwise the lines shown would name other paths than the ones removed.
  if (resolved) actions = UninstallPlan(p, D, B, purge);
  return {};
}

// The uninstall itself: the user-agent task and PATH entry, the service (stopped and deleted), the
// recovery helper and the processes running from B; with purge the data, the operator group and
// the install folder too.
Status removeInstalled(const Context& ctx, ServicePlatform& p, windowsService* service,
                       const std::string& D, const std::string& B, bool purge) {
  (void)p.endUserAgentTask(ctx);
  // Ending the running agent above is best effort, as its result is dropped. Removing its
  // registration is not: a failure stops the uninstall before the service is touched.
  if (auto st = p.UninstallUserAgentTask(ctx); !st) return Fail(st.error());
  if (auto st = p.removeWindowsInstallDirFromMachinePath(D); !st) return Fail(st.error());
  // A null service means none is registered. The remaining steps still run, so an uninstall that
  // failed after deleting the service can be run again to finish.
  if (service != nullptr) {
    if (auto st = stopWindowsServiceHandle(ctx, p, *service); !st) return Fail(st.error());
    // Already marked for deletion counts as success, because the service goes away once its last
    // handle is closed.
    if (auto st = service->Delete();
        !st && !IsWinErr(st.error(), platform::kErrorServiceMarkedForDelete)) {
      return Fail(st.error());
    }
  }
  if (p.backend == ServiceBackend::kSystemd) {
    if (auto st = removeRecoveryHelper(p, D); !st) return Fail(st.error());
  }
  // Comes after the service is stopped and deleted, so that what is still running from B is a
  // leftover, and before the purge, so that those processes no longer use the data and folder
  // being deleted.
  if (auto st = terminateWindowsProcessesForServiceMutation(ctx, p, B); !st) {
    return Fail(st.error());
  }
  if (!purge) return {};
  for (const auto& dir : p.serviceDataDirs) {
    std::error_code ec;
    // A folder that does not exist is not an error for remove_all, so a repeated purge passes over
    // what is already gone. The error_code form keeps a failure from being thrown.
    fs::remove_all(dir, ec);
    if (ec) return Fail(errors::Errorf("remove %s: %w", dir, Error::FromCode(ec, dir)));
  }
  if (p.hasOperatorGroup()) {
    if (auto st = p.removeOperatorGroup(ctx); !st) return Fail(st.error());
  }
  // Left to the end: while an earlier step can still fail, the binary stays in place.
  return removeWindowsInstallDir(p, D);
}

}  // namespace

ServiceOperationOutcome UninstallService(const Context& ctx, ServicePlatform& p, bool purge,
                                         bool dry_run, std::string_view expected_binary,
                                         bool expected_unverified) {
  ServiceOperationOutcome out;
  ServiceOperationResult& res = out.result;
  res.Unit = p.backend == ServiceBackend::kSystemd ? "systemd unit veltod.service"
                                                   : "Windows Service veltod";
  res.DryRun = dry_run;
  // Returns a copy of the outcome with the error set, so a caller also gets the unit, the dry run
  // flag and the plan as far as they were known.
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };
  // Starting values for a machine where no service is registered or, without purge, where its
  // command line names no usable path. resolveInstalledPaths may replace all three.
  std::string D = windowsServiceInstallDir(p.defaultInstallPath);
  std::string B = JoinPath(D, p.binaryName);
  res.Actions = UninstallPlan(p, D, B, purge);

  // A dry run asks only for the right to connect and, below, to read the configuration, so a plan
  // does not need the full access that the removal does.
  auto manager = p.windowsConnectServiceManager(dry_run ? platform::kManagerConnect
                                                        : platform::kManagerAllAccess);
  if (!manager) return fail(errors::Errorf("connect service manager: %w", manager.error()));
  // Locals are destroyed in reverse order, so on every return the service handle is closed by
  // Close below first, and the manager is disconnected after it.
  struct Disconnect {
    windowsServiceManager& m;
    ~Disconnect() { (void)m.Disconnect(); }
  } disconnect{**manager};
  std::unique_ptr<windowsService> service;
  if (auto s = (*manager)->OpenService(
          kServiceName, dry_run ? platform::kServiceQueryConfig : platform::kServiceAllAccess);
      s) {
    service = std::move(*s);
  } else if (!IsWinErr(s.error(), platform::kErrorServiceDoesNotExist)) {
    // Only a missing service is accepted here. Another failure, such as refused access, must not
    // be taken for an absent service, or the removal would go on around one that is still
    // registered.
    return fail(s.error());
  }
  struct Close {
    std::unique_ptr<windowsService>& s;
    // Holds a reference to the pointer and tests it at the end, since it stays null when no
    // service was found.
    ~Close() {
      if (s) (void)s->Close();
    }
  } close{service};

  if (service) {
    if (auto st = resolveInstalledPaths(p, *service, purge, D, B, res.Actions); !st) {
      return fail(st.error());
    }
  }
  if (purge) {
    res.Binary = B;
    res.Unverified = false;
    // The caller passes the binary from the plan the user confirmed. If that was
    // /opt/VeltoCLI/velto and the service now names /srv/VeltoCLI/velto, this fails before
    // anything is removed. An empty expected path means there is no earlier plan to hold to.
    if (!expected_binary.empty() && !sameServicePath(p, expected_binary, B)) {
      return fail(errors::Errorf("verified Velto binary path changed after purge plan: %s != %s",
                                 expected_binary, B));
    }
    // A plan confirmed as unverified is refused too, even when the path is the same, because the
    // user agreed to something other than what was resolved now.
    if (!expected_binary.empty() && expected_unverified) {
      return fail(errors::Errorf(
          "Velto binary verification changed after purge plan: planned unverified=%v, resolved "
          "unverified=%v",
          true, false));
    }
  }
  // The comparisons above have run by now, so a dry run reports a changed plan as the real run
  // would.
  if (dry_run) return out;
  if (auto st = removeInstalled(ctx, p, service.get(), D, B, purge); !st) return fail(st.error());
  return out;
}

// Deletes the install folder after two checks of its own, which do not depend on how the caller
// found the path: the last component must be VeltoCLI, and the folder must lie below the
// platform's root. Where the running executable is inside, its siblings go now and the rest is
// scheduled for the next reboot.
Status removeWindowsInstallDir(ServicePlatform& p, std::string_view dir) {
  const std::string X = cleanServicePath(p, dir);
  const std::string last = fs::path(X).filename().native();
  bool veltocli =
      p.backend == ServiceBackend::kSystemd ? last == "VeltoCLI" : EqualFold(last, "VeltoCLI");
  if (!veltocli) {
    return Fail(errors::Errorf(
        "remove %s: refusing to remove non-VeltoCLI install directory; delete it manually if "
        "this was intentional",
        X));
  }
  // The comparison is by path text. With root "/tmp/m", "/tmp/m/opt/VeltoCLI" gives "opt/VeltoCLI"
  // and passes, while "/srv/VeltoCLI" gives a path starting with ".." and is refused. An empty
  // result means the two cannot be related, and "." means the folder is the root itself.
  fs::path rel = fs::path(X).lexically_relative(cleanServicePath(p, p.root.native()));
  if (rel.empty() || *rel.begin() == ".." || rel == ".") {
    return Fail(
        errors::Errorf("remove %s: refusing to remove a directory outside the install root %s", X,
                       p.root.native()));
  }
  if (auto exe = ExecutableInside(p, X)) {
    // When a sibling cannot be removed, this returns before scheduling, so neither the executable
    // nor the folder is marked for deletion.
    if (auto st = removeWindowsInstallDirExceptCurrentExecutable(p, X, *exe); !st) {
      return Fail(errors::Join(
          {errors::Errorf("remove %s: clean siblings of current uninstall executable %s", X, *exe),
           st.error()}));
    }
    if (auto st = p.scheduleWindowsPathDeleteOnReboot(*exe); !st) {
      return Fail(errors::Errorf("schedule current uninstall executable %s delete on reboot: %w",
                                 *exe, st.error()));
    }
    // After the executable, because a delayed delete can remove a directory only once it is empty.
    if (auto st = p.scheduleWindowsPathDeleteOnReboot(X); !st) {
      return Fail(
          errors::Errorf("schedule install directory %s delete on reboot: %w", X, st.error()));
    }
    return {};
  }
  std::error_code ec;
  fs::remove_all(X, ec);
  if (ec) return Fail(errors::Errorf("remove %s: %w", X, Error::FromCode(ec, X)));
  return {};
}

// Empties the folder but for one entry. A folder that cannot be opened is an error before anything
// is deleted.
Status removeWindowsInstallDirExceptCurrentExecutable(ServicePlatform& p, std::string_view dir,
                                                      std::string_view executable) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return Fail(errors::Errorf("read install directory %s: %w", dir,
                               Error::FromCode(ec, std::string(dir))));
  }
  // Failures are collected and do not end the loop, so one entry that cannot be removed does not
  // keep the others, and the caller learns of them all together.
  std::vector<Error> failures;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // Compared by the platform's path rules and not as plain text, so that a different spelling of
    // the same path does not get the running executable deleted.
    if (sameServicePath(p, entry.native(), executable)) continue;
    // A separate error code for the removal, as ec belongs to the iteration and is tested at the
    // top of the loop.
    std::error_code rec;
    fs::remove_all(entry, rec);
    if (rec) {
      failures.push_back(
          errors::Errorf("remove %s: %w", entry.native(), Error::FromCode(rec, entry.native())));
    }
  }
  // With no failures collected the joined error is empty and tests false.
  if (Error e = errors::Join(failures)) return Fail(e);
  return {};
}

}  // namespace velto::daemon
