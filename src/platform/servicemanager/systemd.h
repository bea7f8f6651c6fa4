// The service manager over systemd: the service is the system unit <name>.service under
// <root>/etc/systemd/system, its security descriptor a polkit rule under
// <root>/etc/polkit-1/rules.d, its recovery actions the unit's Restart= and start limits (the
// failure actions on non-crash failures make it Restart=always: any end systemd was not asked
// for).
// States come from "systemctl show": active is running, activating start_pending,
// deactivating stop_pending, inactive and failed stopped. Start and stop are sent with
// --no-block, so the caller's own bounded waits decide how long to wait.
//
// Everything goes through the systemctl runner hook, so tests run a fake systemctl; nothing
// outside the root is written. Connecting with more than the connect right requires root:
// otherwise the connection fails with EPERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Lines, each key with its comment, that end the [Service] section of every unit this backend
  // writes (the service's confinement and watchdog); a unit rewritten gets the current ones.
  std::string service_lines;
  // The kill switch's persisted batch, as a path on the running machine: when set, a created
  // service gets a oneshot unit <name>-killswitch.service beside it that loads the batch before
  // network-pre.target (the kernel keeps no filter rule across a reboot); deleting the service
  // removes it.
  std::string kill_switch_batch;
  // The group whose members (at an active local session) the polkit rule lets run the service's
  // user verbs, as its control socket admits them; empty: every user at such a session.
  std::string operator_group;
};

// The kill-switch restore unit of a service: loads the batch with nft before any network is
// configured, when the file exists.
std::string KillSwitchRestoreUnitText(std::string_view service, std::string_view batch);
// "<name>-killswitch": the restore unit's name beside the service <name>.
std::string KillSwitchRestoreUnitName(std::string_view service);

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
  // Written at the end of [Service] as it stands; not read back (the options give it).
  std::string service_lines;

  friend bool operator==(const SystemdUnit&, const SystemdUnit&) = default;
};

// The unit with a comment line before each key saying what it does.
std::string SystemdUnitText(const SystemdUnit& unit);
// Reads back the keys above but service_lines; other keys and comments are ignored.
SystemdUnit ParseSystemdUnit(std::string_view text);

// The polkit rule that lets the users of an active local session (members of `group` when it is
// not empty) run the given systemctl verbs on the unit; for anyone else polkit's default stands
// (an administrator's authentication).
std::string PolkitRuleText(std::string_view unit, const std::vector<std::string>& verbs,
                           std::string_view group = {});

std::filesystem::path SystemdUnitPath(const std::filesystem::path& root, std::string_view name);
std::filesystem::path PolkitRulePath(const std::filesystem::path& root, std::string_view name);

// Runs systemctl with args; a failure reads "systemctl <args>: <cause>[: <output>]".
Result<std::string> RunSystemctl(const ToolRunner& runner, const std::vector<std::string>& args);

Result<std::unique_ptr<windowsServiceManager>> ConnectSystemdServiceManager(
    const SystemdOptions& opts, uint32_t access);

// ---- the operator group ----

// The system group whose members may command the service besides root, edited with the
// machine's account tools (groupadd, usermod, groupdel) through the runner. Under a root other
// than "/" the tools edit that root's /etc (--prefix), so nothing outside the root changes.
struct OperatorGroupOptions {
  std::filesystem::path root = "/";
  // Runs {"groupadd", ...}, {"usermod", ...} and {"groupdel", ...}.
  ToolRunner run;
};

// Creates the group as a system group; an existing one is kept. A failure reads
// "<the command>: <cause>[: <output>]".
Status EnsureOperatorGroup(const Context& ctx, const OperatorGroupOptions& opts,
                           std::string_view group);
// Adds the account `user` to the group, keeping its other groups.
Status AddOperatorGroupMember(const Context& ctx, const OperatorGroupOptions& opts,
                              std::string_view group, std::string_view user);
// Removes the group; a group that does not exist is success.
Status RemoveOperatorGroup(const Context& ctx, const OperatorGroupOptions& opts,
                           std::string_view group);
// The account name of uid in the root's account database; none when it has no account.
std::optional<std::string> AccountNameUnder(const std::filesystem::path& root, uid_t uid);

}  // namespace velto::platform
