// The service manager over systemd: the service is the system unit <name>.service under
// <root>/etc/systemd/system, its security descriptor a polkit rule under
// <root>/etc/polkit-1/rules.d, its recovery actions the unit's Restart= and start limits.
// States come from "systemctl show": active is running, activating start_pending,
// deactivating stop_pending, inactive and failed stopped. Start and stop are sent with
// --no-block, so the caller's own bounded waits decide how long to wait.
//
// Everything goes through the systemctl runner hook, so tests run a fake systemctl; nothing
// outside the root is written. Connecting with more than the connect right requires root:
// otherwise the connection fails with EPERM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/servicemanager/servicemanager.h"

namespace velto::platform {

struct SystemdOptions {
  std::filesystem::path root = "/";
  // Runs {"systemctl", args...}.
  ToolRunner systemctl;
  // Whether the caller may change system units (geteuid() == 0).
  std::function<bool()> is_root;
};

// A system unit as this backend writes it.
struct SystemdUnit {
  std::string comment;      // a leading comment line (the long description)
  std::string description;  // Description=
  std::string type = "notify";
  std::string exec_start;  // the raw ExecStart= value
  std::string user;        // User=: left as it is by updates
  std::string restart;     // Restart=; empty: no restart lines
  uint32_t restart_sec = 0;
  uint32_t start_limit_interval_sec = 0;
  uint32_t start_limit_burst = 0;
  std::string wanted_by = "multi-user.target";

  friend bool operator==(const SystemdUnit&, const SystemdUnit&) = default;
};

std::string SystemdUnitText(const SystemdUnit& unit);
// Reads back the keys above; other keys are ignored.
SystemdUnit ParseSystemdUnit(std::string_view text);

// The polkit rule that lets local users run the given systemctl verbs on the unit.
std::string PolkitRuleText(std::string_view unit, const std::vector<std::string>& verbs);

std::filesystem::path SystemdUnitPath(const std::filesystem::path& root, std::string_view name);
std::filesystem::path PolkitRulePath(const std::filesystem::path& root, std::string_view name);

// Runs systemctl with args; a failure reads "systemctl <args>: <cause>[: <output>]".
Result<std::string> RunSystemctl(const ToolRunner& runner, const std::vector<std::string>& args);

Result<std::unique_ptr<windowsServiceManager>> ConnectSystemdServiceManager(
    const SystemdOptions& opts, uint32_t access);

}  // namespace velto::platform
