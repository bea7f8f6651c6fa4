// The v36 UDP test node (tests/support/testnode/v36_udp.py) on a loopback address, for the tests
// of UDP associations, datagram and echo sessions: started with the client's protocol texts and
// the fixed static key of v36_node.h, stopped on destruction, its event lines readable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "v36_node.h"

namespace velto::veltosocks::testing {

struct UDPNodeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::vector<std::string> faults;
  bool echo = false;              // also run a UDP echo target
  std::string echoMode = "self";  // "self" or "ping"
};

class UDPNode {
 public:
  explicit UDPNode(const UDPNodeOptions& o = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (velto::testing::SourceDir() / "tests/support/testnode/v36_udp.py").string(),
        "--host",
        o.host,
        "--port",
        std::to_string(o.port),
        "--port-file",
        (dir_ / "port").string(),
        "--events",
        events(),
        "--echo-mode",
        o.echoMode};
    std::vector<std::string> texts = NodeKeyAndTextArgs();
    argv.insert(argv.end(), texts.begin(), texts.end());
    for (const std::string& f : o.faults) argv.insert(argv.end(), {"--fault", f});
    if (o.echo) argv.push_back("--echo");
    StartedNode n = StartNodeProcess(argv, dir_ / "port", o.echo, "v36 UDP node");
    pid_ = n.pid;
    port_ = n.port;
    echo_port_ = n.echo_port;
  }
  ~UDPNode() {
    if (pid_ > 0) velto::testing::WaitExit(pid_, 1ms);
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
    for (std::string& l : velto::testing::ReadLines(events())) {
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
  velto::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int echo_port_ = 0;
};

}  // namespace velto::veltosocks::testing
