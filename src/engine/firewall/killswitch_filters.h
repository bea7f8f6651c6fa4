// The persistent kill switch: one plain table, "velto_killswitch", whose keyed filters block all
// ordinary traffic but the daemon's marked sockets, the tunnel interface, loopback, address
// acquisition and (when LAN access is allowed) the local networks. What the machine routes for
// others (containers, virtual machines, a shared connection) passes only into the tunnel, to the
// local networks when allowed, or as the reply of a flow let through. It stays when the daemon
// stops or crashes. Check and removal find the filters by their keys alone, so a later daemon
// needs no record of what an earlier one installed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/firewall/firewall.h"
#include "engine/interfaces/records.h"

namespace velto::firewall {

inline constexpr std::string_view kKillSwitchTable = "velto_killswitch";

// Display name -> key, 58 entries. Each key is "ks-" and the first 8 hex digits of the SHA-256
// of its display name, written out so that a key never changes with the code that makes it.
const std::map<std::string, std::string>& KillSwitchFilterKeys();
// Keys that no current install adds: clear deletes them, the check wants them absent without
// LAN access. None yet.
const std::vector<std::string>& RetiredKillSwitchFilterKeys();

// Replaces whatever kill switch is installed, in one transaction of its own session. if_index
// 0: no tunnel interface, no tunnel permits. Of the state only AllowLAN changes the filters.
Status InstallKillSwitchGuard(Engine& engine, uint32_t if_index, const engine::KillSwitchState& st);
Status ClearKillSwitchGuard(Engine& engine);
// Whether every required filter is present and enforcing, and (without LAN access) no LAN or
// retired filter is there. Of the state only AllowLAN is read. The first form reads through a
// session of its own; the second through the caller's (a guard keeps one open for its checks).
Result<bool> KillSwitchGuardActive(Engine& engine, const engine::KillSwitchState& st);
Result<bool> KillSwitchGuardActive(Session& session, const engine::KillSwitchState& st);
// The same judgement over the engine's keyed filters as read.
bool KillSwitchFiltersActive(const std::vector<FilterInfo>& filters,
                             const engine::KillSwitchState& st);

// The filters an install adds, in add order (the service permit with `mark`): what the check
// compares the engine against, and what the golden batch is rendered from.
std::vector<Filter> KillSwitchFilters(uint32_t if_index, bool allow_lan, uint32_t mark);

}  // namespace velto::firewall
