// The v36 test node (tests/support/testnode/v36_server.py) on a loopback address, for the tests
// of the v36 clock, tunnels and verification: started with the client's protocol texts and a
// fixed static key, stopped on destruction, its event lines counted.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/veltosocks/client.h"
#include "harness.h"
#include "noise/noise.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/test_support.h"
#include "support/testnode.h"
#include "support/v36_node_args.h"
#include "support/v36_udp_node.h"
#include "v36/config.h"

namespace velto::veltosocks::testing {

using namespace std::chrono_literals;

using velto::testing::Hex;
using velto::testing::NodeKey;
using velto::testing::NodeKeyAndTextArgs;
using velto::testing::StartedNode;
using velto::testing::StartNodeProcess;
using velto::testing::UDPNode;
using velto::testing::UDPNodeOptions;
using velto::testing::V36Config;

struct NodeOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::optional<int> clock_offset;
  std::string time_sample;  // "T,PAST,FUTURE,SCOPE"
  std::vector<std::string> faults;
  bool echo = false;  // also run the node's TCP and UDP echo target
};

// The v36 test node on one loopback address.
class Node {
 public:
  explicit Node(const NodeOptions& o) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (velto::testing::SourceDir() / "tests/support/testnode/v36_server.py").string(),
        "--host",
        o.host,
        "--port",
        std::to_string(o.port),
        "--port-file",
        (dir_ / "port").string(),
        "--events",
        events()};
    for (std::string& a : NodeKeyAndTextArgs()) argv.push_back(std::move(a));
    for (const std::string& f : o.faults) argv.insert(argv.end(), {"--fault", f});
    if (!o.time_sample.empty()) argv.insert(argv.end(), {"--time-sample", o.time_sample});
    if (o.echo) argv.push_back("--echo");
    if (o.clock_offset) {
      argv.insert(argv.end(), {"--clock-offset", std::to_string(*o.clock_offset)});
    }
    StartedNode n = StartNodeProcess(argv, dir_ / "port", o.echo, "v36 node");
    pid_ = n.pid;
    port_ = n.port;
    echo_port_ = n.echo_port;
  }
  ~Node() {
    if (pid_ > 0) velto::testing::WaitExit(pid_, 1ms);
  }
  int port() const { return port_; }
  int echo_port() const { return echo_port_; }
  std::string events() const { return (dir_ / "events").string(); }
  // Waits (in real time, for the node's event file) until `needle` was seen n times.
  int CountAtLeast(std::string_view needle, int n) const {
    (void)Eventually([&] { return Count(needle) >= n; });
    return Count(needle);
  }
  int Count(std::string_view needle) const {
    int n = 0;
    for (const std::string& l : velto::testing::ReadLines(events())) n += l.find(needle) != l.npos;
    return n;
  }

 private:
  velto::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int echo_port_ = 0;
};

// Lines of the node's events of one kind, and an integer field of such a line.
inline std::vector<std::string> EventLines(const Node& node, std::string_view event) {
  std::vector<std::string> out;
  const std::string needle = "\"event\": \"" + std::string(event) + "\"";
  for (std::string& l : velto::testing::ReadLines(node.events())) {
    if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}
inline long EventField(const std::string& line, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\": ";
  size_t at = line.find(needle);
  return at == std::string::npos ? -1 : std::stol(line.substr(at + needle.size()));
}

// Clients of one test on a fake clock and two I/O threads, closed at the end.
class V36Test : public ::testing::Test {
 protected:
  explicit V36Test(Time start = Time::FromUnix(1'700'000'000)) : clock_(start) {}
  void TearDown() override {
    for (auto& c : clients_) EXPECT_TRUE(io_.Run(c->Close()));
    clients_.clear();
  }
  std::shared_ptr<Client> Keep(Result<std::shared_ptr<Client>> c) {
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    clients_.push_back(*c);
    return *c;
  }
  LogFunc Logger() {
    return [this](std::string_view level, std::string_view msg) {
      std::lock_guard l(log_mu_);
      logs_.push_back(std::string(level) + " " + std::string(msg));
    };
  }
  std::shared_ptr<Client> MakeClient(EndpointConfig cfg) {
    return Keep(NewClient(io_.executor(), Logger(), std::move(cfg), clock_));
  }
  Result<std::shared_ptr<stream::Session>> Open(Client& c, int port,
                                                Context ctx = Context::Background()) {
    return io_.Run(c.OpenStream(ctx, Loopback(port)));
  }
  // Opens a stream to port and relays conn through it.
  Status Exchange(Client& c, int port, std::shared_ptr<stream::Conn> conn, bool* reused = nullptr) {
    Result<std::shared_ptr<stream::Session>> s = Open(c, port);
    if (!s) return Fail(s.error());
    if (reused) *reused = dynamic_cast<stream::ReuseReporter&>(**s).Reused();
    return io_.Run((*s)->Run(Context::Background(), std::move(conn)));
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(log_mu_);
    return logs_;
  }

  FakeClock clock_;
  IoThreads io_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// Success, or the error's text in the failure message.
inline ::testing::AssertionResult Relayed(const Status& st) {
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().Message();
}

}  // namespace velto::veltosocks::testing
