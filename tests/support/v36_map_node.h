// The v36 test node (tests/support/testnode/v36_server.py) with this build's protocol texts and
// `--map NAME=PORT` names sent to loopback ports, for tests that fetch a name through the tunnel,
// and a client configuration that reaches it.
// Includers link velto_v36 and velto_noise.
#pragma once

#include <string>
#include <vector>

#include "engine/veltosocks/config.h"
#include "noise/noise.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "support/testnode.h"
#include "support/v36_node_args.h"
#include "support/v36_udp_node.h"

namespace velto::testing {

class V36MapNode {
 public:
  // `wrap` goes before the node's command line (NetNamespace::Wrap({}) runs it in a namespace).
  // With a log folder, the node's events ("node.events") and its output ("node.log") go there,
  // where they outlive the node.
  explicit V36MapNode(const std::vector<std::string>& maps,
                      const std::vector<std::string>& wrap = {},
                      const std::filesystem::path& log_dir = {})
      : events_(log_dir.empty() ? dir_ / "events" : log_dir / "node.events") {
    std::vector<std::string> argv = wrap;
    argv.insert(
        argv.end(),
        {"/usr/bin/python3", (SourceDir() / "tests/support/testnode/v36_server.py").string(),
         "--port", "0", "--port-file", (dir_ / "port").string(), "--events", events()});
    for (std::string& a : NodeKeyAndTextArgs()) argv.push_back(std::move(a));
    for (const std::string& m : maps) argv.insert(argv.end(), {"--map", m});
    pid_ = Spawn(argv, log_dir.empty() ? std::filesystem::path() : log_dir / "node.log");
    if (WaitForPath(dir_ / "port")) port_ = std::stoi(ReadFile(dir_ / "port"));
  }
  ~V36MapNode() {
    if (pid_ > 0) WaitExit(pid_, std::chrono::milliseconds(1));
  }
  V36MapNode(const V36MapNode&) = delete;
  V36MapNode& operator=(const V36MapNode&) = delete;

  int port() const { return port_; }
  std::string events() const { return events_.string(); }
  // The node's "open" events so far.
  std::vector<std::string> Opens() const {
    std::vector<std::string> out;
    for (std::string& l : ReadLines(events())) {
      if (l.find("\"event\": \"open\"") != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path events_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A v36 endpoint on 127.0.0.1:port with the node's key and a fixed account.
inline veltosocks::EndpointConfig V36NodeEndpoint(int port) { return V36Config(port); }

}  // namespace velto::testing
