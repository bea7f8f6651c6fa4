// What the profile store needs of the connection code's profile loaders: the version a veltosocks
// profile asks for, and whether a profile's text would load. The store only validates with them
// and uses only their errors; its owner hands the state store the connection code's full loader
// (the one that builds the runtime configuration) when it builds it, and the built-in validator
// below stands in otherwise. Both report the error kinds the store recognises: json::SyntaxError
// with its byte offset, wireGuardConfigLineError and ErrV36Auth.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "state/persistent_state.h"

namespace velto::state {

// A bad line of a WireGuard configuration, counted from 1.
struct wireGuardConfigLineError {
  int Line = 0;
  std::string Field;  // empty when the line itself is malformed
  std::string Error() const;
};

// The integer "ss_version" of a veltosocks profile (one leading byte-order mark skipped): 0 when
// absent; (0, false) when the text is not a JSON object or the value is not an integer.
std::pair<int64_t, bool> veltosocksProfileVersion(std::string_view content);

// Whether a profile's content loads as the profile's protocol (taken from the record, else
// detected from its name and content), with the given local SOCKS5 listener.
using ResolveProfileDataFunc =
    std::function<Status(std::string_view path, std::string_view content,
                         std::string_view listen_address, int listen_port, const Profile& profile)>;

// The built-in validator: strict decoding of the veltosocks profile keys with the endpoint checks
// (server, port, 32-byte public key, the v36 credentials), or a strict WireGuard parse.
Status resolveProfileData(std::string_view path, std::string_view content,
                          std::string_view listen_address, int listen_port, const Profile& profile);

// Without one leading UTF-8 byte-order mark.
std::string_view withoutBOM(std::string_view content);

}  // namespace velto::state
