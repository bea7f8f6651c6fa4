// Shared by the store tests: big catalogs (and the store's paths from the shared support).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "state/persistent_state.h"
#include "support/temp_store.h"

namespace velto::state::testutil {

using velto::testing::StorePathsIn;

// The lines of a child process's argument.
inline std::vector<std::string> ArgLines(const std::string& arg) {
  std::vector<std::string> out;
  std::istringstream in(arg);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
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
