// What a node authorization belongs to and what it leaves behind: the account and scope a node
// was authorized under, a remembered node credential, and the prepared release of a node's
// channel at the backend. The service keeps the credentials of the current scope in memory only
// (never on disk) and drops them whenever the account changes or the user signs out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connectconfig/connectconfig.h"
#include "state/catalog_record.h"
#include "state/persistent_state.h"

namespace velto::control {

// The signed-in account on this device: both empty unless the state has an access token (tested
// untrimmed: blanks count as present) and cached user info; the user number is trimmed.
struct veltoVPNNodeAccount {
  std::string device;
  std::string user;
  bool operator==(const veltoVPNNodeAccount&) const = default;
};
veltoVPNNodeAccount veltoVPNNodeAccountForState(const state::PersistentState& st);

// An account with the credential epoch it was seen under. Equal only when all three fields are;
// valid when device and user are both set (the epoch plays no part).
struct veltoVPNNodeScope {
  std::string device;
  std::string user;
  uint64_t epoch = 0;
  bool valid() const { return !device.empty() && !user.empty(); }
  veltoVPNNodeAccount account() const { return {device, user}; }
  bool operator==(const veltoVPNNodeScope&) const = default;
};

// A node authorization verified against its node on a veltovpn runtime. `config` is the
// cache's own copy: its veltosocks part is never shared with a caller.
struct veltoVPNNodeCredential {
  state::Node node;
  std::string baseURL;
  connectconfig::ResolvedConnectConfig config;
};

// The most credentials the cache keeps (newest first, one per node ID).
inline constexpr size_t kMaxNodeCredentials = 16;

// The release of one node channel at the backend, with the state (access token, device ID,
// settings) it is sent with.
struct remoteDisconnectRequest {
  std::string channelID;
  std::vector<std::string> baseURLs;
  state::PersistentState state;
};

}  // namespace velto::control
