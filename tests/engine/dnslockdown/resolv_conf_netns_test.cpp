// The resolver-file layer with the real DNS guard on nftables, in the kill-switch tests' network:
// the client's /etc/resolv.conf is a file of the test bound over it in a private mount namespace
// (never the machine's), the peer's dnsmasq is the "LAN" resolver, and a TUN "Velto" that the
// test opens carries the route to the tunnel's DNS address.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/dnslockdown/linux_backend.h"
#include "engine/firewall/guards.h"
#include "engine/firewall/nft_text.h"
#include "platform/file/atomic_file.h"
#include "platform/tun/tun.h"
#include "support/child_process.h"
#include "support/fake_network_api.h"
#include "support/killswitch_netns.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;

class ResolvConfNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network and mount namespaces";
    auto net = velto::testing::KillSwitchNet::Create();
    ASSERT_TRUE(net) << net.error().Message();
    net_ = std::move(*net);
    engine_ = firewall::NewNftablesEngine();
  }
  // The client's inet tables by prefix ("nft list tables": the JSON listing cannot show another
  // socket's owner table with this nft).
  int Tables(std::string_view prefix) {
    Result<std::string> text = net_->ClientOutput("nft list tables inet");
    EXPECT_TRUE(text) << text.error().Message();
    int n = 0;
    for (const std::string& t : firewall::nft::TableNames(text ? *text : "")) {
      n += t.starts_with(prefix);
    }
    return n;
  }
  // dig's answer from the peer's resolver, over UDP or TCP.
  bool LanAnswers(bool tcp) {
    return net_->InClient({"sh", "-c",
                           std::string("dig @198.51.100.2 +tries=1 +time=3 ") +
                               (tcp ? "+tcp " : "") + "+short ks.test A | grep -q 192.0.2.1"}) == 0;
  }

  std::unique_ptr<velto::testing::KillSwitchNet> net_;
  std::unique_ptr<firewall::Engine> engine_;
};

// Starts argv and reads the TUN until a UDP packet to 198.19.0.2:53 arrives or argv ends.
bool QueryReachesTheTun(tun::Device& dev, const std::vector<std::string>& argv) {
  pid_t sender = velto::testing::Spawn(argv);
  std::thread stopper([&] {
    velto::testing::WaitExit(sender, std::chrono::seconds(60));
    dev.Shutdown();
  });
  bool found = false;
  std::vector<uint8_t> b(2048);
  while (!found) {
    Result<size_t> n = dev.Read(b, 0);
    if (!n) break;
    if (*n < 28 || (b[0] >> 4) != 4 || b[9] != 17) continue;
    const size_t ihl = (b[0] & 0x0f) * 4u;
    found = b[16] == 198 && b[17] == 19 && b[18] == 0 && b[19] == 2 && *n >= ihl + 8 &&
            (b[ihl + 2] << 8 | b[ihl + 3]) == 53;
  }
  ::kill(sender, SIGKILL);
  stopper.join();
  return found;
}

TEST_F(ResolvConfNetns, TheLockDownHoldsTheFileAndTheGuardUntilItsRestore) {
  velto::testing::TempDir dir;
  const fs::path conf = dir / "resolv.conf";
  const std::string original = "# the LAN's\nnameserver 198.51.100.2\nsearch lan.test\n";
  ASSERT_TRUE(platform::WriteFileAtomic(conf, original, {.mode = 0640}));

  Status st = velto::testing::RunInNamespace(&net_->client(), [&]() -> Status {
    auto sys = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
    // This thread's own mount namespace: what it starts sees the test's file as the resolver's.
    if (::unshare(CLONE_NEWNS) != 0) return Fail(Error::New(sys("unshare")));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return Fail(Error::New(sys("private")));
    }
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      return Fail(Error::New(sys("bind resolv.conf")));
    }
    auto dev = tun::Device::Create({.name = "Velto"});
    if (!dev) return Fail(dev.error());
    if (Status r =
            velto::testing::RunCommand({"ip", "route", "add", "198.19.0.2/32", "dev", "Velto"});
        !r) {
      return r;
    }
    auto api = std::make_shared<velto::testing::FakeNetworkAPI>();
    api->AddInterface("Velto", 0);
    auto guard = std::make_shared<firewall::DNSGuard>(*engine_);
    auto backend = *newLinuxDNSLockdownBackend({.api = api,
                                                .guard = guard,
                                                .layer = std::string(kResolvConfLayer),
                                                .resolv_conf = "/etc/resolv.conf"});
    const DNSLockdownPlan plan{.TunnelLink = {"Velto", ""},
                               .PrimaryLink = {"eth0", ""},
                               .Servers = {"198.19.0.2"},
                               .SearchDomains = {"vpn.test"},
                               .IPv6Mode = "block_no_tunnel"};

    Result<DNSLockdownSnapshot> snap = backend->Snapshot(Context::Background(), plan);
    EXPECT_TRUE(snap.has_value());
    if (!snap) return {};
    EXPECT_EQ(snap->Links[0].Servers, std::vector<std::string>{"198.51.100.2"});
    EXPECT_TRUE(LanAnswers(false)) << "before the lock-down the LAN resolver answers";

    EXPECT_TRUE(backend->Apply(Context::Background(), plan, {}));
    EXPECT_EQ(velto::testing::ReadFile(conf),
              "# Written by velto while it is connected; the original comes back when it "
              "disconnects.\nnameserver 198.19.0.2\nsearch vpn.test\n")
        << "written in place through the bind mount";
    EXPECT_EQ(Tables("velto_dnsguard_"), 1);
    Result<DNSLockdownObservation> o = backend->Observe(Context::Background(), plan);
    EXPECT_TRUE(o.has_value());
    if (o) {
      const state::DNSLockdownStatus& s = o->Status;
      EXPECT_EQ(
          (std::vector<std::string>{s.State.str(), s.Resolver.str(), s.Guard.str(), s.IPv4.str(),
                                    s.IPv6.str()}),
          (std::vector<std::string>{"tunnel", "owned", "active", "tunnel", "blocked_no_tunnel"}));
    }
    EXPECT_FALSE(LanAnswers(false));
    EXPECT_FALSE(LanAnswers(true));
    EXPECT_NE(
        net_->InClient({"socat", "-u", "OPEN:/dev/null", "TCP:198.51.100.2:853,connect-timeout=5"}),
        0);
    EXPECT_TRUE(QueryReachesTheTun(**dev, {"dig", "+tries=1", "+time=2", "vpn.test", "A"}))
        << "a plain lookup goes to the tunnel's server through the TUN";

    EXPECT_TRUE(backend->Restore(Context::Background(), *snap));
    EXPECT_EQ(velto::testing::ReadFile(conf), original);
    struct stat sb {};
    EXPECT_EQ(::stat(conf.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(Tables("velto_dnsguard_"), 0);
    EXPECT_TRUE(LanAnswers(false)) << "after the restore the LAN resolver answers again";
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace velto::dnslockdown
