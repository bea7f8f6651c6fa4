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
#include <shared_mutex>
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

// The node credentials of the signed-in account: the cache above, read and changed against the
// account of the published state. Each method reads that account under the state lock (shared
// with the service, which raises the epoch only with it held for writing, so a scope tested here
// stays current until the lock is released); the "Locked" ones are called with it held (either
// way; for writing where they change the cache). Callbacks (Parent): the account of the published
// state, called with the state lock held.
class nodeCredentialBook {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual veltoVPNNodeAccount currentNodeAccountLocked() const = 0;
  };
  nodeCredentialBook(std::shared_mutex& state_mu, const Parent& parent)
      : state_mu_(state_mu), parent_(parent) {}
  nodeCredentialBook(const nodeCredentialBook&) = delete;
  nodeCredentialBook& operator=(const nodeCredentialBook&) = delete;

  // The current account's scope under the current epoch.
  veltoVPNNodeScope nodeCredentialScope() const;
  uint64_t nodeCredentialEpoch() const;
  // Taking the state write lock; nothing happens unless `scope` is valid and current.
  void rememberVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                      const veltoVPNNodeCredential& cred);
  void forgetVeltoVPNNodeCredential(const veltoVPNNodeScope& scope, const std::string& node_id);
  // A copy (with its own veltosocks part) of the remembered credential of `node_id`, only while
  // `scope` is still the current one.
  std::optional<veltoVPNNodeCredential> nodeCredentialFor(const veltoVPNNodeScope& scope,
                                                          const std::string& node_id) const;
  // The node IDs of the remembered credentials, newest first.
  std::vector<std::string> nodeCredentialIDs() const { return cache_.ids(); }

  // ---- state lock held ----
  veltoVPNNodeScope scopeLocked() const { return cache_.scopeFor(parent_.currentNodeAccountLocked()); }
  uint64_t epochLocked() const { return cache_.epoch(); }
  // For writing: raises the epoch and empties the cache (the account changed or signed out).
  void newScopeLocked() { cache_.newScope(); }
  void rememberLocked(const veltoVPNNodeScope& scope, const veltoVPNNodeCredential& cred) {
    cache_.remember(parent_.currentNodeAccountLocked(), scope, cred);
  }
  void forgetLocked(const veltoVPNNodeScope& scope, const std::string& node_id) {
    cache_.forget(parent_.currentNodeAccountLocked(), scope, node_id);
  }

 private:
  std::shared_mutex& state_mu_;
  const Parent& parent_;
  nodeCredentialCache cache_;
};

// The release of one node channel at the backend, with the state (access token, device ID,
// settings) it is sent with.
struct remoteDisconnectRequest {
  std::string channelID;
  std::vector<std::string> baseURLs;
  state::PersistentState state;
};

}  // namespace velto::control
