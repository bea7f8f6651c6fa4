// The service control manager as the installation, removal and control steps see it: a manager
// connection that creates and opens services, and a service handle with configuration, status,
// controls, recovery actions and security. Two backends serve it: the emulated machine
// (emulated.h), which keeps a Windows service manager's state in a file, and systemd
// (systemd.h), which manages veltod.service. Errors are Windows error codes on both
// (platform/machine/winerror.h), so callers test one set.
//
// Ownership: a manager and the services it opened are used by one thread at a time, and a
// service is closed before its manager is disconnected. Nothing is cached between calls: every
// operation reads and writes the backend's state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/machine/records.h"

namespace velto::platform {

// The status of a control: valid on success and with Windows errors 1052, 1061 and 1062.
struct ControlReply {
  ServiceStatus status;
  Error err;
};

class windowsService {
 public:
  virtual ~windowsService() = default;
  virtual Status Close() = 0;
  virtual Result<ServiceConfig> Config() = 0;
  virtual ControlReply Control(uint32_t command) = 0;
  // Marks the service for deletion.
  virtual Status Delete() = 0;
  virtual Result<ServiceStatus> Query() = 0;
  // Delays in milliseconds; the reset period in seconds.
  virtual Status SetRecoveryActions(const std::vector<RecoveryAction>& actions,
                                    uint32_t reset_seconds) = 0;
  virtual Status SetRecoveryActionsOnNonCrashFailures(bool flag) = 0;
  // Applies the DACL of an SDDL text (none present: Windows error 4312).
  virtual Status SetSecurityDescriptor(std::string_view sddl) = 0;
  virtual Status Start(const std::vector<std::string>& args) = 0;
  // Changes type, start type, error control, command line and display name (empty texts keep
  // the current value), then SID type, delayed start and description. Account, password,
  // dependencies and load order group stay.
  virtual Status UpdateConfig(const ServiceConfig& config) = 0;
};

class windowsServiceManager {
 public:
  virtual ~windowsServiceManager() = default;
  // Creates a service with all access. The command line is the executable and the arguments,
  // each quoted as the backend's own command lines are.
  virtual Result<std::unique_ptr<windowsService>> CreateService(
      std::string_view name, std::string_view exe, const ServiceConfig& config,
      const std::vector<std::string>& args) = 0;
  virtual Status Disconnect() = 0;
  virtual Result<std::unique_ptr<windowsService>> OpenService(std::string_view name,
                                                              uint32_t access) = 0;
};

// ---- the Windows argument rules (pure; used by the emulation's command lines) ----

// One argument as the platform's command-line splitting reads it back: empty gives "";
// an argument with a space or tab is quoted with its trailing backslashes doubled; a double
// quote is escaped with a backslash and the backslashes before it doubled.
std::string EscapeWindowsArg(std::string_view arg);
// The arguments, each escaped, joined by single spaces.
std::string JoinWindowsArgs(const std::vector<std::string>& args);
// Splits a command line by the same rules, applied alike to every argument (the program name
// too): space and tab separate arguments outside quotes; 2n backslashes before a quote give n
// and toggle quoting, 2n+1 give n and a literal quote; "" inside quotes is a literal quote.
// An unterminated quote ends the line.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

// ---- systemd's ExecStart rules (pure) ----

// One word written so that systemd reads it back unchanged: plain when it holds only
// characters that need no quoting, else in double quotes with \, " escaped, control
// characters as C escapes, and "%" and "$" doubled (systemd expands specifiers and variables).
std::string QuoteExecStartWord(std::string_view word);
std::string JoinExecStart(const std::vector<std::string>& words);
// Splits an ExecStart value as systemd does: words separated by white space; double- or
// single-quoted parts; C escapes; "%%" and "$$". Anything this program never writes and whose
// meaning would depend on systemd's state (another specifier, a variable, a command prefix such
// as "-" or "@", an unknown escape, an unterminated quote) fails, so a caller never acts on a
// command line it cannot read exactly.
Result<std::vector<std::string>> SplitExecStart(std::string_view value);

}  // namespace velto::platform
