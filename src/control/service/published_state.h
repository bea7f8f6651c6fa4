// One published snapshot of the persistent state, with the lookups that every status poll makes
// in its catalog indexed once per snapshot instead of scanned per poll (the catalog may hold
// thousands of nodes, and the GUI polls every second).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // Texts of the status that depend on this snapshot alone, made by the first poll that asks
  // (redacting the API URL hashes it, and the language rule builds a state record). Thread-safe.
  struct statusTexts {
    std::string apiBaseURL;         // statusAPIBaseURL
    std::string effectiveLanguage;  // PersistentState::EffectiveLanguage
    std::string reconnectTarget;    // ConnectTargetDisplay of the effective reconnect target
  };
  const statusTexts& StatusTexts() const;

 private:
  const state::PersistentState st_;
  mutable std::once_flag once_;
  mutable std::once_flag texts_once_;
  mutable statusTexts texts_;
  // Views into st_'s node IDs and names, which never change; the first index of each.
  mutable std::unordered_map<std::string_view, size_t> by_id_, by_name_;
};

}  // namespace velto::control
