// The TUN adapter against the kernel, in a namespace of the test's own, with iproute2 as the
// observer: the link it makes, the one hand-over of its device, that no link outlives its holder,
// and the failure record of a busy name.
#include "engine/packet/tun_adapter.h"

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::packet {
namespace {

using ::testing::EndsWith;
using velto::testing::NetNamespace;

constexpr std::string_view kHolderRole = "tun-holder";

// A child that opens the adapter in its (the test's) namespace, says so by a file and waits to be
// killed.
[[maybe_unused]] const bool kHolder = [] {
  std::optional<std::string> ready = velto::testing::ChildArg(kHolderRole);
  if (!ready) return false;
  SystemClock clock;
  TunAdapter adapter({.clock = &clock});
  PacketRuntimeSpec spec{.Backend = "daemon", .Kind = "veltovpn"};
  Result<std::shared_ptr<Tunnel>> t = adapter.openDaemonTunnel(spec);
  if (!t) _exit(3);
  std::ofstream(*ready) << "ready";
  for (;;) ::pause();
}();

PacketRuntimeSpec VeltoSpec(int mtu) {
  PacketRuntimeSpec s{.Backend = "daemon", .Kind = "veltovpn"};
  s.VeltoVPN.emplace().Netconfig = VeltoVPNNetconfigSpec{.MTU = mtu};
  return s;
}
PacketRuntimeSpec WireGuardSpec(int mtu) {
  PacketRuntimeSpec s{.Backend = "daemon", .Kind = "wireguard"};
  s.WireGuard.emplace().MTU = mtu;
  return s;
}

class TunAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and /dev/net/tun";
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
  }
  // `ip -j -d link show Velto` in the namespace, or null when there is no such link.
  boost::json::value Link() {
    std::string out = velto::testing::CommandOutput("ip netns exec " + ns_->name() +
                                                    " ip -j -d link show Velto 2>/dev/null");
    if (out.empty()) return nullptr;
    boost::json::value v = boost::json::parse(out);
    return v.as_array().empty() ? boost::json::value(nullptr) : v.as_array()[0];
  }
  bool HasLink() { return !Link().is_null(); }
  // Runs fn on a thread inside the namespace (where the device is made).
  void InNamespace(const std::function<void()>& fn) {
    velto::Status st = velto::testing::RunInNamespace(ns_.get(), [&]() -> velto::Status {
      fn();
      return {};
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::unique_ptr<NetNamespace> ns_;
  FakeClock clock_;
  std::vector<std::string> logs_;
  std::mutex log_mu_;
  TunAdapter adapter_{{.clock = &clock_, .log = [this](std::string_view level, std::string_view m) {
                         std::lock_guard lk(log_mu_);
                         logs_.push_back(std::string(level) + " " + std::string(m));
                       }}};
};

TEST_F(TunAdapterTest, TheLinkAndItsOneHandOver) {
  struct Case {
    std::string where;
    PacketRuntimeSpec spec;
    int64_t mtu;
  } cases[] = {
      {"veltovpn without an MTU", VeltoSpec(0), 1420},
      {"wireguard with 1280", WireGuardSpec(1280), 1280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    std::shared_ptr<Tunnel> tunnel;
    InNamespace([&] {
      auto t = adapter_.openDaemonTunnel(c.spec);
      ASSERT_TRUE(t) << t.error().Message();
      tunnel = *t;
    });
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->Name(), "Velto");
    boost::json::value link = Link();
    ASSERT_TRUE(link.is_object());
    EXPECT_EQ(link.at("mtu").as_int64(), c.mtu);
    EXPECT_EQ(link.at("linkinfo").at("info_kind").as_string(), "tun");
    const auto& data = link.at("linkinfo").at("info_data");
    EXPECT_EQ(data.at("vnet_hdr").as_bool(), true);
    EXPECT_EQ(data.at("pi").as_bool(), false);
    EXPECT_EQ(data.at("persist").as_bool(), false);
    bool up = false;
    for (const auto& f : link.at("flags").as_array()) up = up || f.as_string() == "UP";
    EXPECT_TRUE(up);

    auto* owner = dynamic_cast<WireGuardTUNOwner*>(tunnel.get());
    ASSERT_NE(owner, nullptr);
    Result<std::unique_ptr<tun::Device>> dev = owner->WireGuardTUN();
    ASSERT_TRUE(dev && *dev);
    EXPECT_EQ((*dev)->HeaderLen(), tun::kVirtioNetHdrLen);
    Result<std::unique_ptr<tun::Device>> again = owner->WireGuardTUN();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "tun device is already closed or transferred");
    // Closing the tunnel after the claim leaves the claimer's device, and the link, alone.
    EXPECT_TRUE(tunnel->Close());
    EXPECT_TRUE(HasLink());
    EXPECT_TRUE((*dev)->Close());
    EXPECT_TRUE(velto::testing::Eventually([&] { return !HasLink(); }));
  }
  // An unclaimed tunnel closes its device, and a claim after that fails.
  std::shared_ptr<Tunnel> tunnel;
  InNamespace([&] { tunnel = *adapter_.openDaemonTunnel(VeltoSpec(0)); });
  EXPECT_TRUE(tunnel->Close());
  EXPECT_TRUE(velto::testing::Eventually([&] { return !HasLink(); }));
  EXPECT_FALSE(dynamic_cast<WireGuardTUNOwner*>(tunnel.get())->WireGuardTUN());
}

TEST_F(TunAdapterTest, AKilledHolderLeavesNoLink) {
  velto::testing::TempDir dir;
  const std::filesystem::path ready = dir / "ready";
  pid_t child = -1;
  InNamespace([&] { child = velto::testing::SpawnSelf(kHolderRole, ready.string()); });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(velto::testing::WaitForPath(ready));
  EXPECT_TRUE(HasLink());
  ::kill(child, SIGKILL);
  EXPECT_EQ(velto::testing::WaitExit(child), -SIGKILL);
  EXPECT_TRUE(velto::testing::Eventually([&] { return !HasLink(); }));
}

TEST_F(TunAdapterTest, FailuresAreRecordedWithTheirWindowsCode) {
  std::shared_ptr<Tunnel> held;
  Result<std::shared_ptr<Tunnel>> busy = nullptr;
  InNamespace([&] {
    held = *adapter_.openDaemonTunnel(VeltoSpec(0));
    busy = adapter_.openDaemonTunnel(WireGuardSpec(0));
  });
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().Message(), ::testing::StartsWith("create tun interface: "));
  EXPECT_THAT(busy.error().Message(), EndsWith("(win32_code=170 win32_hex=0x000000AA)"));
  const Time failed_at = clock_.Now();
  WintunFailure f = adapter_.LastWintunFailure();
  EXPECT_EQ(f.Stage, "create");
  EXPECT_EQ(f.Win32Code, 170u);
  EXPECT_EQ(f.At, failed_at);
  EXPECT_TRUE(f.RecoveredAt.IsZero());
  {
    std::lock_guard lk(log_mu_);
    ASSERT_FALSE(logs_.empty());
    EXPECT_THAT(logs_.back(), ::testing::StartsWith("WARN linux tun failed stage=create "));
  }

  // The next good open stamps the recovery and keeps the failure.
  EXPECT_TRUE(held->Close());
  clock_.Advance(std::chrono::seconds(5));
  InNamespace([&] { held = *adapter_.openDaemonTunnel(VeltoSpec(0)); });
  f = adapter_.LastWintunFailure();
  EXPECT_EQ(f.Stage, "create");
  EXPECT_EQ(f.Win32Code, 170u);
  EXPECT_EQ(f.At, failed_at);
  EXPECT_EQ(f.RecoveredAt, clock_.Now());
  EXPECT_TRUE(held->Close());

  // A creation that fails with EACCES carries 5; an unknown kind is refused before anything.
  TunAdapter denied(
      {.clock = &clock_,
       .log = [](std::string_view, std::string_view) {},
       .createTUN = [](const std::string&, int) -> Result<std::unique_ptr<tun::Device>> {
         return Fail(Error::FromCode(std::error_code(EACCES, std::generic_category()),
                                     "open /dev/net/tun"));
       }});
  Result<std::shared_ptr<Tunnel>> no = denied.openDaemonTunnel(VeltoSpec(0));
  ASSERT_FALSE(no);
  EXPECT_THAT(no.error().Message(), EndsWith("(win32_code=5 win32_hex=0x00000005)"));
  EXPECT_EQ(denied.LastWintunFailure().Win32Code, 5u);
  PacketRuntimeSpec other{.Backend = "daemon", .Kind = "tun"};
  Result<std::shared_ptr<Tunnel>> kind = denied.openDaemonTunnel(other);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().Message(), "unsupported daemon tunnel kind \"tun\" on linux");
}

}  // namespace
}  // namespace velto::packet
