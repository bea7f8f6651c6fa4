// Shared by the store tests: a store's paths inside a test directory, and big catalogs.
#pragma once

#include <filesystem>
#include <string>

#include "config/config.h"
#include "state/persistent_state.h"

namespace velto::state::testutil {

inline config::Paths PathsIn(const std::filesystem::path& dir) {
  config::Paths p;
  p.ConfigDir = dir.string();
  p.RuntimeDir = (dir / "run").string();
  p.LogDir = (dir / "run" / "logs").string();
  p.StateFile = (dir / "state.json").string();
  p.ProfilesDir = (dir / "profiles").string();
  return p;
}

inline std::vector<Node> Nodes(int n) {
  std::vector<Node> nodes;
  nodes.reserve(n);
  for (int i = 0; i < n; ++i) {
    Node node;
    node.ID = std::to_string(1000 + i);
    node.Name = "Node " + std::to_string(i);
    node.Region = "US";
    node.Host = "n" + std::to_string(i) + ".nodes.example.net";
    node.Port = 443;
    node.Type = "ss";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace velto::state::testutil
