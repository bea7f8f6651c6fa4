// One published snapshot of the persistent state, with the lookups that every status poll makes
// in its catalog indexed once per snapshot instead of scanned per poll (the catalog may hold
// thousands of nodes, and the GUI polls every second).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"

namespace velto::control {

class publishedState {
 public:
  explicit publishedState(state::PersistentState st) : st_(std::move(st)) {}
  publishedState(const publishedState&) = delete;
  publishedState& operator=(const publishedState&) = delete;

  const state::PersistentState& st() const { return st_; }
  // The first catalog node whose ID or whose name is `key`; nullptr when none. Thread-safe: the
  // index is built by the first caller.
  const state::Node* FindNode(std::string_view key) const;
  // ConnectTargetDisplay of the state, with node targets found through the index.
  std::string ConnectTargetDisplay(const state::LastConnectKind& kind,
                                   std::string_view value) const;
  // ConnectTargetDisplay for the live runtime's (source, target), remembered for the last pair
  // asked: a runtime's target stays the same from poll to poll. Thread-safe.
  std::string RuntimeTargetDisplay(std::string_view kind, std::string_view value) const;

  // The service's identity in the status; it never changes for a service.
  struct statusIdentity {
    std::string version;
    state::DaemonLifecycle lifecycle;
    int64_t pid = 0;
    Time startedAt;
  };
  // What the status takes from this snapshot alone, made by the first poll that asks, so that a
  // poll copies it instead of looking nodes and profiles up, redacting the API URL and the last
  // error and running the language rule each time. Thread-safe; the identity must be the same
  // on every call.
  struct statusBase {
    // Identity, selection, reconnect target, stored settings, catalog freshness, the stored
    // last error redacted and the stored listeners; the runtime's, the observation's and the
    // clock's fields are left empty.
    state::DaemonStatus record;
    state::KillSwitchState killSwitch;     // the stored state made effective for the stored mode
    state::LocalNetworkMode localNetwork;  // the stored mode's effective local network
  };
  const statusBase& StatusBase(const statusIdentity& identity) const;

 private:
  const state::PersistentState st_;
  mutable std::once_flag once_;
  mutable std::mutex runtime_target_mu_;
  mutable std::optional<std::pair<std::string, std::string>> runtime_target_;  // (kind, value)
  mutable std::string runtime_target_text_;
  mutable std::once_flag base_once_;
  mutable statusBase base_;
  // Views into st_'s node IDs and names, which never change; the first index of each.
  mutable std::unordered_map<std::string_view, size_t> by_id_, by_name_;
};

}  // namespace velto::control
