// The v36 test node (tests/support/testnode/v36_server.py) and a small blocking client
// connection for driving it from tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "noise/noise.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/loopback.h"
#include "support/test_support.h"
#include "support/testnode.h"
#include "support/v36_node_args.h"
#include "support/wait.h"
#include "v36/config.h"
#include "v36/frames.h"
#include "v36/record.h"
#include "v36/v36.h"

namespace velto::v36::testing {

using velto::testing::Bytes;
using velto::testing::Hex;

using velto::testing::NodeKey;

struct NodeOptions {
  std::vector<std::string> faults;
  std::string time_sample;  // "T,PAST,FUTURE,SCOPE"
};

class V36Node {
 public:
  explicit V36Node(const NodeOptions& o = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (velto::testing::SourceDir() / "tests/support/testnode/v36_server.py").string(),
        "--port",
        "0",
        "--port-file",
        (dir_ / "port").string(),
        "--echo",
        "--events",
        events_path()};
    for (std::string& a : velto::testing::NodeKeyAndTextArgs()) argv.push_back(std::move(a));
    for (const std::string& f : o.faults) argv.insert(argv.end(), {"--fault", f});
    if (!o.time_sample.empty()) argv.insert(argv.end(), {"--time-sample", o.time_sample});
    pid_ = velto::testing::Spawn(argv);
    if (!velto::testing::WaitForPath(dir_ / "port")) {
      ADD_FAILURE() << "v36 node did not start";
      return;
    }
    std::string ports = velto::testing::ReadFile(dir_ / "port");
    port_ = std::stoi(ports);
    echo_port_ = std::stoi(ports.substr(ports.find('\n') + 1));
  }
  ~V36Node() {
    if (pid_ > 0) velto::testing::WaitExit(pid_, std::chrono::milliseconds(1));
  }
  V36Node(const V36Node&) = delete;
  V36Node& operator=(const V36Node&) = delete;

  int port() const { return port_; }
  int echo_port() const { return echo_port_; }
  std::string events_path() const { return (dir_ / "events").string(); }
  // The node's event lines so far.
  std::vector<std::string> Events() const { return velto::testing::ReadLines(events_path()); }
  // Waits up to 10 s for an event line containing `needle`.
  bool WaitForEvent(std::string_view needle) const {
    return velto::testing::Eventually([&] {
      for (const std::string& l : Events()) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  velto::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int echo_port_ = 0;
};

// A blocking loopback TCP connection with time-outs, so a silent peer fails a test instead of
// hanging it.
using Conn = velto::testing::LoopbackConn;

}  // namespace velto::v36::testing
