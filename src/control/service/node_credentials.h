// What a node authorization belongs to and what it leaves behind: the account and scope a node
// was authorized under, a remembered node credential, the node credential cache, and the
// prepared release of a node's channel at the backend.
//
// The node credential cache owns the credentials of one scope (an account and the credential
// epoch), newest first, at most kMaxNodeCredentials, one per node ID, in memory only (never on
// disk), and the epoch. The service raises the epoch, which empties the cache, whenever the
// account changes or the user signs out, so an operation that captured the old scope can no
// longer store anything.
// Lock: `mu_`, held only inside the cache's own methods and taken inside the service's state lock:
// the service reads the current account from the published state under that lock and hands it in,
// and raises the epoch only with it held for writing, so a scope tested under the state lock stays
// current until it is released. No callbacks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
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

class nodeCredentialCache {
 public:
  // The scope of the account under the current epoch.
  veltoVPNNodeScope scopeFor(const veltoVPNNodeAccount& account) const;
  uint64_t epoch() const;
  // Raises the epoch and empties the cache.
  void newScope();
  // Each of these does nothing unless `scope` is the scope of `current` under the current epoch;
  // remember and forget also need it valid.
  void remember(const veltoVPNNodeAccount& current, const veltoVPNNodeScope& scope,
                const veltoVPNNodeCredential& cred);
  void forget(const veltoVPNNodeAccount& current, const veltoVPNNodeScope& scope,
              const std::string& node_id);
  // A copy, with its own veltosocks part.
  std::optional<veltoVPNNodeCredential> lookup(const veltoVPNNodeAccount& current,
                                               const veltoVPNNodeScope& scope,
                                               const std::string& node_id) const;
  // The node IDs, newest first.
  std::vector<std::string> ids() const;

 private:
  bool currentLocked(const veltoVPNNodeAccount& current, const veltoVPNNodeScope& scope) const;
  void forgetLocked(const std::string& node_id);

  mutable std::mutex mu_;
  uint64_t epoch_ = 0;
  std::vector<veltoVPNNodeCredential> credentials_;
};

// The release of one node channel at the backend, with the state (access token, device ID,
// settings) it is sent with.
struct remoteDisconnectRequest {
  std::string channelID;
  std::vector<std::string> baseURLs;
  state::PersistentState state;
};

}  // namespace velto::control
