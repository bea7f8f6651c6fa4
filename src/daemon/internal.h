// The steps behind the operations of service.h, for the tests of this folder.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "daemon/service.h"
#include "platform/servicemanager/systemd.h"

namespace velto::daemon {

using unicode::DecodedRune;
using unicode::DecodeRune;
using unicode::EqualFold;
using unicode::IsSpace;
using unicode::ToLower;
using unicode::TrimSpace;

// How long the service steps wait for a signalled process to exit.
inline constexpr Duration kProcessExitWait = std::chrono::seconds(5);

inline Error OSError(std::string_view what, int err = errno) {
  return Error::FromCode(std::error_code(err, std::generic_category()), what);
}

// ---- install locations and path rules ----

Result<std::string> windowsServiceSourcePath(ServicePlatform& p, std::string_view source);
Result<std::string> windowsServiceBinaryPath(ServicePlatform& p, std::string_view binary);
std::string windowsServiceInstallDir(std::string_view binary);
std::string windowsServiceWintunPath(std::string_view binary);
std::string windowsServiceACLAssetsDir(std::string_view binary);
// The registered command line for B: Windows quoting on the emulation, ExecStart quoting on
// systemd.
std::string windowsServiceCommandLine(const ServicePlatform& p, std::string_view binary);
std::vector<std::string> serviceArguments(const ServicePlatform& p);
// Cleaned (both separators, "." and ".." resolved lexically) and compared ignoring case.
bool sameWindowsPath(std::string_view a, std::string_view b);
bool sameWindowsFile(std::string_view a, std::string_view b);
// The backend's path comparison: sameWindowsPath on the emulation, exact after cleaning on
// systemd (Linux paths are case-sensitive).
bool sameServicePath(const ServicePlatform& p, std::string_view a, std::string_view b);
std::string cleanServicePath(const ServicePlatform& p, std::string_view path);
// Refuses a binary that someone other than root or the installing user could replace: the
// file, or a directory from the root down to it, owned by another user or writable by group
// or others. Also refuses a binary outside the root.
Status checkServiceBinaryTrusted(const ServicePlatform& p, std::string_view binary);

// ---- service control ----

std::string windowsServiceStateString(uint32_t state);

struct windowsServiceWaitTimeoutError {
  std::string service;
  uint32_t want = 0;
  uint32_t current = 0;
  std::string Error() const {
    return Sprintf("wait for %s service %s timed out; current state %s", service,
                   windowsServiceStateString(want), windowsServiceStateString(current));
  }
};

inline constexpr Duration kServiceWaitTimeout = std::chrono::seconds(10);
inline constexpr Duration kPollInterval = std::chrono::milliseconds(100);

Result<std::string> serviceStatus(const Context& ctx, ServicePlatform& p);
Status startService(const Context& ctx, ServicePlatform& p);
Status stopService(const Context& ctx, ServicePlatform& p);
Status restartService(const Context& ctx, ServicePlatform& p);
bool windowsServiceInstalled(ServicePlatform& p);
Status startWindowsServiceHandle(const Context& ctx, ServicePlatform& p, windowsService& s);
Status stopWindowsServiceHandle(const Context& ctx, ServicePlatform& p, windowsService& s);
Status restartWindowsServiceHandle(const Context& ctx, ServicePlatform& p, windowsService& s);
Status waitWindowsServiceState(const Context& ctx, ServicePlatform& p, windowsService& s,
                               uint32_t want, Duration timeout);
Status waitWindowsServiceStateUntil(const Context& ctx, ServicePlatform& p, windowsService& s,
                                    uint32_t want, Duration timeout, MonoTime deadline);
Status waitWindowsServiceStopRetry(const Context& ctx, ServicePlatform& p, uint32_t current,
                                   Duration timeout, MonoTime deadline);
Status waitWindowsServicePoll(const Context& ctx, ServicePlatform& p, Duration interval,
                              MonoTime deadline);

// ---- processes by image path ----

Result<std::vector<windowsProcessMatch>> windowsProcessesByPath(const Context& ctx,
                                                                ServicePlatform& p,
                                                                std::string_view path);
Status terminateWindowsProcessMatch(ServicePlatform& p, const windowsProcessMatch& m);
Status terminateWindowsProcessesByPath(const Context& ctx, ServicePlatform& p,
                                       std::string_view path);
Status terminateWindowsProcessesForServiceMutation(const Context& ctx, ServicePlatform& p,
                                                   std::string_view path);
Status waitWindowsProcessesByPathExit(const Context& ctx, ServicePlatform& p, std::string_view path,
                                      Duration timeout);

// ---- per-user agent task ----

std::string escapeWindowsTaskXMLText(std::string_view text);
std::string BuildUserAgentTaskXML(std::string_view binary);
std::string encodeWindowsUserAgentTaskXML(std::string_view text);
bool isWindowsUserAgentTaskMissingError(const Error& err);
// The Task Scheduler forms, through the schtasks runner hook.
Status InstallUserAgentTask(const Context& ctx, ServicePlatform& p, std::string_view binary);
Status StartUserAgentTask(const Context& ctx, ServicePlatform& p);
Result<std::string> endUserAgentTask(const Context& ctx, ServicePlatform& p);
Status UninstallUserAgentTask(const Context& ctx, ServicePlatform& p);

// ---- machine PATH ----

bool windowsPathContainsDir(std::string_view path, std::string_view dir);
std::pair<std::string, bool> windowsPathWithDir(std::string_view path, std::string_view dir);
std::pair<std::string, bool> windowsPathWithoutDir(std::string_view path, std::string_view dir);
Status ensureWindowsInstallDirInMachinePath(ServicePlatform& p, std::string_view dir);
Status removeWindowsInstallDirFromMachinePath(ServicePlatform& p, std::string_view dir);

// ---- installation ----

std::vector<std::string> installPlan(const ServicePlatform& p, std::string_view source,
                                     std::string_view binary);
Result<std::unique_ptr<windowsService>> installOrUpdateWindowsService(ServicePlatform& p,
                                                                      windowsServiceManager& m,
                                                                      std::string_view binary);
Status configureWindowsServiceRecovery(windowsService& s);
Status copyWindowsServiceBinaryForInstall(const Context& ctx, ServicePlatform& p,
                                          std::string_view source, std::string_view binary);
Status copyWindowsServiceBinary(std::string_view source, std::string_view binary);
bool windowsBinaryReplaceLocked(const Error& err);
Status installWindowsWintunDLL(ServicePlatform& p, std::string_view path);

// ---- removal ----

std::optional<std::string> windowsServiceInstallDirFromCommandLine(const ServicePlatform& p,
                                                                   std::string_view line);
std::optional<std::string> windowsVeltoServiceBinaryPathFromCommandLine(const ServicePlatform& p,
                                                                        std::string_view line);
std::vector<std::string> windowsInstallDirPurgeActions(ServicePlatform& p, std::string_view dir);
bool windowsInstallDirPurgeAction(std::string_view action);
std::vector<std::string> replaceWindowsInstallDirPurgeActions(ServicePlatform& p,
                                                              const std::vector<std::string>& a,
                                                              std::string_view dir);
Status removeWindowsInstallDir(ServicePlatform& p, std::string_view dir);
Status removeWindowsInstallDirExceptCurrentExecutable(ServicePlatform& p, std::string_view dir,
                                                      std::string_view executable);

// ---- the desktop program's service recovery helper (systemd only) ----

inline constexpr std::string_view kRecoveryHelperName = "daemon-recovery.sh";
inline constexpr std::string_view kRecoveryPolkitAction = "com.velto.service-recovery";
// <dir>/daemon-recovery.sh.
std::string recoveryHelperPath(std::string_view dir);
// <root>/usr/share/polkit-1/actions/com.velto.service-recovery.policy.
std::filesystem::path recoveryPolkitActionPath(const std::filesystem::path& root);
// The action pkexec checks for the helper: only that file, an administrator's approval at an
// active local session, nothing for anyone else.
std::string RecoveryPolkitActionText(std::string_view helper);
// Writes the embedded helper into dir (mode 0755) and its polkit action.
Status installRecoveryHelper(ServicePlatform& p, std::string_view dir);
// Removes both; either may be missing.
Status removeRecoveryHelper(ServicePlatform& p, std::string_view dir);

}  // namespace velto::daemon
