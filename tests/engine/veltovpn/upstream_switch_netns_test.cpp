// The upstream pool switched between two real v36 nodes while the runtime relays an application's
// download: curl in the client namespace, the stack, the runtime, the pool and the real tunnel
// clients, each node on the client namespace's loopback in front of one HTTP server there.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/veltovpn/upstream_pool.h"
#include "support/v36_udp_node.h"
#include "vpn_fixture.h"

namespace velto::veltovpn {
namespace {

// The client namespace is new: these ports are free there.
constexpr int kOldNodePort = 36101;
constexpr int kNewNodePort = 36102;
constexpr int kHTTPPort = 8088;

// The v36 TCP node in a namespace, ended with its scope; its event lines readable.
class TCPNode {
 public:
  TCPNode(const testing::NetNamespace& ns, int port) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (testing::SourceDir() / "tests/support/testnode/v36_server.py").string(),
        "--host",
        "127.0.0.1",
        "--port",
        std::to_string(port),
        "--port-file",
        (dir_ / "port").string(),
        "--events",
        events(),
        "--map",
        "10.99.1.1=" + std::to_string(kHTTPPort)};
    for (std::string& a : testing::NodeKeyAndTextArgs()) argv.push_back(std::move(a));
    child_ = Child(testing::StartNodeProcess(ns.Wrap(argv), dir_ / "port", false, "v36 node").pid);
  }
  std::string events() const { return (dir_ / "events").string(); }
  int Count(std::string_view event) const {
    const std::string needle = "\"event\": \"" + std::string(event) + "\"";
    int n = 0;
    for (const std::string& l : testing::ReadLines(events())) n += l.find(needle) != l.npos;
    return n;
  }

 private:
  testing::TempDir dir_;
  Child child_;
};

TEST(UpstreamSwitchNetns, AGracefulSwitchKeepsTheRunningDownloadAndMovesNewFlows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and /dev/net/tun";
  testing::TempDir dir;
  // 8 MiB of varied bytes, read at 1 MiB/s: the download outlasts the switch.
  {
    std::ofstream out(dir / "blob", std::ios::binary);
    uint32_t x = 2463534242u;
    for (int i = 0; i < 8 << 20; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out.put(static_cast<char>(x));
    }
    std::ofstream small(dir / "small", std::ios::binary);
    small << "after the switch\n";
  }
  // 10.99.1.1 is routed into the TUN; each node takes it for the HTTP server on its loopback.
  const std::string url = "http://10.99.1.1:" + std::to_string(kHTTPPort) + "/";

  testing::LogLines clientLogs;
  std::shared_ptr<veltoVPNUpstream> pool;
  std::shared_ptr<veltoVPNUpstreamEntry> next;
  Error made;
  auto client = [&](boost::asio::any_io_executor ex, int port)
      -> std::pair<std::shared_ptr<veltosocks::Client>, std::shared_ptr<veltosocks::Client>> {
    auto c = veltosocks::NewClient(ex, clientLogs.Func(), testing::V36Config(port),
                                   SystemClock::Default());
    if (!c) {
      made = c.error();
      return {};
    }
    auto companion = (*c)->NewV36ProxyCompanion(clientLogs.Func());
    if (!companion) {
      made = companion.error();
      return {};
    }
    return {*c, *companion};
  };
  auto v = StartVPN({.dialer = [&](boost::asio::any_io_executor ex) {
    auto [c1, p1] = client(ex, kOldNodePort);
    auto [c2, p2] = client(ex, kNewNodePort);
    if (!c1 || !c2) return std::shared_ptr<StreamDialer>();
    pool = newVeltoVPNUpstream(ex, c1, p1);
    next = pool->newEntry(c2, p2);
    pool->markReady();
    return std::shared_ptr<StreamDialer>(pool);
  }});
  ASSERT_FALSE(made) << made.Message();
  ASSERT_TRUE(v);
  // However the test ends: the runtime, then the pool (closing every client) on the loop.
  struct Stop {
    VPN& v;
    std::shared_ptr<veltoVPNUpstream>& pool;
    std::shared_ptr<veltoVPNUpstreamEntry>& next;
    ~Stop() {
      v.rt->Close();
      v.rt->Wait();
      EXPECT_TRUE(v.f->loop().Run(pool->Close()));
      // Closed with the pool once installed; closed here when the test ended before.
      (void)v.f->loop().Run(next->close());
      next.reset();
      v.f->loop().Run(pool->Join());
      v.rt.reset();
      pool.reset();
    }
  } stop{*v, pool, next};
  const testing::NetNamespace& ns = v->f->client();
  Child http(
      testing::Spawn(ns.Wrap({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                              "--directory", dir.path().string(), std::to_string(kHTTPPort)}),
                     dir / "http.log"));
  TCPNode oldNode(ns, kOldNodePort);
  TCPNode newNode(ns, kNewNodePort);
  ASSERT_TRUE(testing::Eventually([&] { return Listening(ns, kHTTPPort); }));

  Child download(testing::Spawn(ns.Wrap({"curl", "-sS", "--fail", "--limit-rate", "1M", "-o",
                                         (dir / "got").string(), url + "blob"}),
                                dir / "curl.log"));
  // The download runs through the old node before the switch.
  ASSERT_TRUE(testing::Eventually([&] {
    std::error_code ec;
    return std::filesystem::file_size(dir / "got", ec) > 0 && !ec;
  })) << ReadFile(dir / "curl.log")
      << v->logs.All() << clientLogs.All();
  EXPECT_EQ(oldNode.Count("open"), 1);
  const uint64_t revision = pool->UpstreamRevision();
  UpstreamCloser closer = pool->install(next, /*graceful=*/true);
  EXPECT_EQ(::waitpid(download.pid, nullptr, WNOHANG), 0) << "the download ended before the switch";
  EXPECT_TRUE(v->f->loop().Run(closer()));
  EXPECT_EQ(pool->UpstreamRevision(), revision + 1);

  // A new flow leaves through the new node while the old one still carries the download.
  Result<std::string> small = testing::OutputIn(ns, {"curl", "-sS", "--fail", url + "small"});
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small, "after the switch\n");
  EXPECT_EQ(newNode.Count("open"), 1);
  EXPECT_EQ(oldNode.Count("open"), 1);

  EXPECT_EQ(testing::WaitExit(download.pid), 0) << ReadFile(dir / "curl.log");
  download.pid = -1;
  const std::string got = ReadFile(dir / "got"), want = ReadFile(dir / "blob");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the download arrived changed";
  EXPECT_TRUE(testing::Eventually([&] { return oldNode.Count("stream_done") == 1; }));
}

}  // namespace
}  // namespace velto::veltovpn
