// Who is calling the control API, as the control server reads it from the socket's peer
// credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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

// "uid=N user=NAME" of a log line; a part that is unknown reads "-".
std::string callerLogText(const controlCaller& caller);

// The owner test of profile changes for this caller: given a profile's owner SID, whether the
// caller may read or change it. A caller whose identity was not read completely may not; an
// administrator or the system account may; otherwise only the owner, and, on a per-user daemon
// (`service_daemon` false and the caller not on the service socket), anyone for a profile
// without owner.
std::function<bool(std::string_view owner)> mayEditProfileContent(const controlCaller& caller,
                                                                  bool service_daemon);

}  // namespace velto::control
