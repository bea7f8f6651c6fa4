// Who is calling the control API, as the control server reads it from the socket's peer
// credentials, and which system-proxy agent reports that caller may see.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "state/daemon_status.h"

namespace velto::control {

struct controlCaller {
  std::string SID;  // the user's identity; on this platform the uid as text
  std::string UID;
  std::string GID;
  std::vector<std::string> Groups;
  std::string Username;
  bool IsAdmin = false;
  bool IsSystem = false;
  // Root, or a member of the service's operator group by the account database: who may command
  // the service at all.
  bool IsOperator = false;
  bool IsServicePipe = false;  // on the service's own socket rather than a per-user one
  Error Err;                   // the identity could not be read completely
};

// The caller rides in the request's context, so that an operation that must act with the
// caller's rights (reading a file it named) finds it; none outside a control request.
Context contextWithControlCaller(const Context& ctx, controlCaller caller);
std::optional<controlCaller> controlCallerFromContext(const Context& ctx);

// The caller's uid; none when its identity was not read completely.
std::optional<uint32_t> controlCallerUID(const controlCaller& caller);

// The owner test of profile changes for this caller: given a profile's owner SID, whether the
// caller may read or change it. A caller whose identity was not read completely may not; an
// administrator or the system account may; otherwise only the owner, and, on a per-user daemon
// (`service_daemon` false and the caller not on the service socket), anyone for a profile
// without owner.
std::function<bool(std::string_view owner)> mayEditProfileContent(const controlCaller& caller,
                                                                  bool service_daemon);

// A copy of the report whose state reads "stale" when its heartbeat is more than 120 s old.
state::SystemProxyAgentStatus normalizeSystemProxyAgentStatus(Time now,
                                                              state::SystemProxyAgentStatus s);

// The last report of each per-user system-proxy agent, by SID.
class systemProxyAgents {
 public:
  void Put(const std::string& sid, state::SystemProxyAgentStatus report);
  // The reports the caller may see, none when no agent has reported: a caller on the service
  // socket sees every report when it is an administrator or the system account and its identity
  // was read without error, otherwise only its own SID's; callers on a per-user socket and the
  // empty identity of command replies see all.
  // Each copy reads "stale" once its heartbeat lies more than 120 s before now.
  std::map<std::string, state::SystemProxyAgentStatus> StatusesForCaller(
      const controlCaller& caller, Time now);
  // The visible report of the caller's SID, else the only visible one, else none.
  std::optional<state::SystemProxyAgentStatus> StatusForCaller(const controlCaller& caller,
                                                               Time now);
  // The SIDs that have reported, trimmed, without empty ones.
  std::vector<std::string> SIDs();

 private:
  std::mutex mu_;
  std::map<std::string, state::SystemProxyAgentStatus> reports_;
};

}  // namespace velto::control
