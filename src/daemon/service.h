// Installation, update, removal and control of the privileged service veltod, with its install
// directory, machine PATH entry and per-user agent.
//
// The steps are written once, against the service manager, task, PATH and process layers of
// src/platform, and run unchanged over either backend that a ServicePlatform binds:
//   - the emulated Windows machine (a service control manager, Task Scheduler and machine
//     environment kept in one file under a root), for the cases a Windows machine has;
//   - systemd, what velto uses on Linux: the unit veltod.service, the user unit of the agent
//     and the link /usr/local/bin/velto, all under a root ("/" in a real install).
//
//   auto p = NewSystemdServicePlatform("/", clock);
//   auto plan = InstallService(ctx, *p, "", "", /*dry_run=*/true);
//
// Every step that touches the machine goes through an operation of the platform (its virtual
// methods), the real one in each machine's class and replaceable in a test's derived class. Waits poll
// on the platform's clock, in 100 ms steps up to a deadline, and end early when the context is
// cancelled. Destructive steps act only under the platform's root.
//
// Threads: an operation runs on the caller's thread and blocks it; a platform is used by one
// operation at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/machinepath/machinepath.h"
#include "platform/process/process.h"
#include "platform/servicemanager/servicemanager.h"
#include "platform/tasks/tasks.h"

namespace velto::daemon {

using platform::windowsService;
using platform::windowsServiceManager;

inline constexpr std::string_view kServiceName = "veltod";
inline constexpr std::string_view kServiceDisplayName = "Velto Daemon";
inline constexpr std::string_view kServiceDescription = "Velto privileged control daemon";
inline constexpr std::string_view kServiceSDDL =
    "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPWPLORC;;;AU)";
inline constexpr std::string_view kUserAgentTaskName = "\\VeltoCLI\\VeltoCLI User Agent";

// The outcome of an installation or a removal.
struct ServiceOperationResult {
  std::vector<std::string> Actions;  // the plan's steps, in order
  std::string Binary;
  std::vector<std::string> BinarySources;
  bool Unverified = false;
  std::string Unit;
  bool DryRun = false;
};

// A process running from a given image.
struct windowsProcessMatch {
  uint32_t pid = 0;
  std::string image;
  std::shared_ptr<platform::ProcessHandle> handle;
};

enum class ServiceBackend { kEmulated, kSystemd };

// The machine the service steps act on: its locations and its operations. The operations both
// machines share are this class's own; the emulated Windows machine and systemd
// (service_platforms.h) implement the rest, and a test derives from either to replace one.
class ServicePlatform {
 public:
  virtual ~ServicePlatform() = default;

  ServiceBackend backend = ServiceBackend::kEmulated;
  std::filesystem::path root;  // every path below lies under it
  Clock* clock = nullptr;

  // ---- locations ----
  std::string defaultInstallPath;            // <root>/opt/VeltoCLI/velto
  std::vector<std::string> serviceDataDirs;  // created 0700 by install, removed by purge
  std::string binaryName = "velto";          // the binary's name inside an install directory
  std::string supervisor;                    // "windows" or "systemd"

  // ---- the service manager, the install directory and the machine PATH ----
  virtual Result<std::unique_ptr<windowsServiceManager>> windowsConnectServiceManager(
      uint32_t access) = 0;
  virtual Status copyWindowsServiceBinary(std::string_view source, std::string_view target);
  // Writes the embedded Wintun DLL when missing or different: the embedded file's name, also
  // with a failure.
  virtual std::pair<std::string, Error> WriteDLLIfChanged(std::string_view path, mode_t mode);
  virtual Status installWindowsWintunDLL(std::string_view path);
  virtual Status InstallACLAssets(std::string_view dir);
  virtual Status ensureWindowsInstallDirInMachinePath(std::string_view dir) = 0;
  virtual Status removeWindowsInstallDirFromMachinePath(std::string_view dir) = 0;
  virtual Result<std::unique_ptr<platform::MachineEnvironmentKey>> openMachineEnvironment(
      uint32_t access) = 0;
  virtual Status broadcastWindowsEnvironmentChanged() = 0;
  virtual Status scheduleWindowsPathDeleteOnReboot(std::string_view path) = 0;

  // ---- the per-user agent's task ----
  virtual platform::SchtasksResult runWindowsSchtasks(const Context& ctx,
                                                      const std::vector<std::string>& args) = 0;
  virtual Result<std::string> endUserAgentTask(const Context& ctx) = 0;
  virtual Status InstallUserAgentTask(const Context& ctx, std::string_view binary) = 0;
  virtual Status StartUserAgentTask(const Context& ctx) = 0;
  virtual Status UninstallUserAgentTask(const Context& ctx) = 0;

  // ---- processes ----
  virtual Result<std::vector<windowsProcessMatch>> windowsProcessesByPath(const Context& ctx,
                                                                          std::string_view path);
  virtual Status terminateWindowsProcessesByPath(const Context& ctx, std::string_view path);
  virtual Status waitWindowsProcessesByPathExit(const Context& ctx, std::string_view path,
                                                Duration timeout);
  virtual Status killProcess(const platform::ProcessHandle& h);
  // Waits for one process to end: true when it did within the time.
  virtual Result<bool> waitProcessExit(const platform::ProcessHandle& h,
                                       std::chrono::milliseconds limit);
  virtual Result<std::string> currentExecutable();

  // ---- accounts ----
  // The user id that may own the files of the service binary besides root.
  virtual uid_t installingUser() const;
  // The service's operator group (config::kServiceOperatorGroup): made by the install, removed
  // by a purge; the account the install adds to it. None on the emulated machine, where the
  // pipe's access list decides who may command the service.
  virtual bool hasOperatorGroup() const { return false; }
  virtual Status ensureOperatorGroup(const Context& ctx);
  virtual Status addOperatorGroupMember(const Context& ctx, std::string_view user);
  virtual Status removeOperatorGroup(const Context& ctx);
  // The account behind sudo or pkexec (SUDO_UID, else PKEXEC_UID) that ran the install, by uid
  // and name; none when root ran it itself, the uid has no account, or the machine has no
  // accounts of its own.
  virtual std::optional<std::pair<uid_t, std::string>> invokingUser() const {
    return std::nullopt;
  }
};

// The emulated Windows machine under root: its machine file, and files under root.
std::unique_ptr<ServicePlatform> NewEmulatedServicePlatform(std::filesystem::path root,
                                                            Clock& clock);

struct SystemdPlatformOptions {
  // Where "systemctl" is looked up (the process's PATH by default).
  std::string search_path;
};
std::unique_ptr<ServicePlatform> NewSystemdServicePlatform(std::filesystem::path root, Clock& clock,
                                                           SystemdPlatformOptions opts = {});

// ---- operations ----

// The result carries the fields set before a failure; err is empty on success.
struct ServiceOperationOutcome {
  ServiceOperationResult result;
  Error err;
};

// Installs veltod, or updates it in place: source is the executable to copy (empty: the running
// one), binary the target (empty: the default install path). A dry run returns the plan and
// changes nothing.
ServiceOperationOutcome InstallService(const Context& ctx, ServicePlatform& p,
                                       std::string_view source, std::string_view binary,
                                       bool dry_run);

// Removes veltod; with purge also its data and install directory. expected_binary and
// expected_unverified come from an earlier dry run (empty binary: no comparison).
ServiceOperationOutcome UninstallService(const Context& ctx, ServicePlatform& p, bool purge,
                                         bool dry_run, std::string_view expected_binary,
                                         bool expected_unverified);

Result<std::string> ServiceStatus(const Context& ctx, ServicePlatform& p);
Status StartService(const Context& ctx, ServicePlatform& p);
Status StopService(const Context& ctx, ServicePlatform& p);
Status RestartService(const Context& ctx, ServicePlatform& p);

}  // namespace velto::daemon
