// The v36 UDP test node (tests/support/testnode/v36_udp.py) on a loopback address, for the tests
// of UDP associations, datagram and echo sessions and of what runs over them: started with the
// client's protocol texts and the fixed static key of v36_node_args.h, stopped on destruction, its
// event lines readable. Includers link velto_veltosocks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/veltosocks/client.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/testnode.h"
#include "support/v36_node_args.h"
#include "support/wait.h"

namespace velto::testing {

using namespace std::chrono_literals;

// Starts a node process whose argv names `port_file` as its "--port-file", and waits for it:
// the pid (-1 when it did not start) with its port and, when `echo`, its echo target's port.
struct StartedNode {
  pid_t pid = -1;
  int port = 0;
  int echo_port = 0;
};
inline StartedNode StartNodeProcess(const std::vector<std::string>& argv,
                                    const std::filesystem::path& port_file, bool echo,
                                    std::string_view what) {
  StartedNode n;
  n.pid = Spawn(argv);
  if (!WaitForPath(port_file)) {
    ADD_FAILURE() << what << " did not start";
    return n;
  }
  std::vector<std::string> lines = ReadLines(port_file.string());
  n.port = std::stoi(lines.at(0));
  if (echo) n.echo_port = std::stoi(lines.at(1));
  return n;
}

// A v36 endpoint of the node's key on loopback candidates.
inline veltosocks::EndpointConfig V36Config(int port,
                                            std::vector<std::string> candidates = {"127.0.0.1"}) {
  veltosocks::EndpointConfig c;
  c.SSVersion = 36;
  c.Server = candidates.front();
  c.ServerCandidates = std::move(candidates);
  c.ServerPort = port;
  const noise::Key pub = NodeKey().public_key;
  c.ServerPublicKey.assign(pub.begin(), pub.end());
  c.AuthUID = 4242;
  for (int i = 0; i < 24; i++) c.AuthKey.push_back(static_cast<uint8_t>(0xa0 + i));
  return c;
}

struct UDPNodeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::vector<std::string> faults;
  bool echo = false;                 // also run a UDP echo target
  std::string echoMode = "self";     // "self" or "ping"
  const NetNamespace* ns = nullptr;  // where the node runs; the test's own namespace when none
};

class UDPNode {
 public:
  explicit UDPNode(const UDPNodeOptions& o = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", (SourceDir() / "tests/support/testnode/v36_udp.py").string(),
        "--host",           o.host,
        "--port",           std::to_string(o.port),
        "--port-file",      (dir_ / "port").string(),
        "--events",         events(),
        "--echo-mode",      o.echoMode};
    std::vector<std::string> texts = NodeKeyAndTextArgs();
    argv.insert(argv.end(), texts.begin(), texts.end());
    for (const std::string& f : o.faults) argv.insert(argv.end(), {"--fault", f});
    if (o.echo) argv.push_back("--echo");
    if (o.ns) argv = o.ns->Wrap(std::move(argv));
    StartedNode n = StartNodeProcess(argv, dir_ / "port", o.echo, "v36 UDP node");
    pid_ = n.pid;
    port_ = n.port;
    echo_port_ = n.echo_port;
  }
  ~UDPNode() {
    if (pid_ > 0) WaitExit(pid_, 1ms);
  }
  UDPNode(const UDPNode&) = delete;
  UDPNode& operator=(const UDPNode&) = delete;

  int port() const { return port_; }
  int echo_port() const { return echo_port_; }
  std::string events() const { return (dir_ / "events").string(); }
  // Lines of one event kind so far.
  std::vector<std::string> Lines(std::string_view event) const {
    std::vector<std::string> out;
    const std::string needle = "\"event\": \"" + std::string(event) + "\"";
    for (std::string& l : ReadLines(events())) {
      if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  int Count(std::string_view event) const { return static_cast<int>(Lines(event).size()); }
  // Waits in real time (the node is another process) until it logged n events of a kind.
  bool WaitCount(std::string_view event, int n) const {
    return Eventually([&] { return Count(event) >= n; });
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int echo_port_ = 0;
};

}  // namespace velto::testing
