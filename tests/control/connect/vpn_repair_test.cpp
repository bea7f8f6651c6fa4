// The VPN repair on the service over the fake controller and monitors: a recovered monitor turns
// the controller's "noop" into "repaired", the proxy transport prepares no packet runtime, a
// cancel during the monitor's repair is the context's error, and a monitor that cannot recover
// no longer skips the controller's repair.
#include <gtest/gtest.h>

#include "connect_fixture.h"
#include "control/service/auto_connect.h"
#include "support/auto_connect_access.h"
#include "support/fakenetmon.h"
#include "support/io_loop.h"

namespace velto::control::connecttest {
namespace {

using velto::testing::FakeManagedMonitor;

// The service with orchestration, which gives the packet runtime settings a repair prepares.
struct RepairFixture {
  explicit RepairFixture(std::string transport) {
    c.f.WriteState([&](state::PersistentState& st) { st.Mode.Transport = transport; });
    EXPECT_TRUE(c.Start());
  }
  // A start-up auto-connect waiting on a monitor that recovers as scripted.
  std::shared_ptr<FakeManagedMonitor> StartupMonitor(bool recovered, Error err) {
    auto m = std::make_shared<FakeManagedMonitor>();
    m->SetRecover(recovered, std::move(err));
    startupAutoConnectTestAccess::SetMonitor(f.svc->autoConnect(), m);
    return m;
  }
  std::vector<std::string> ControllerCalls() {
    std::vector<std::string> out;
    for (const std::string& c : f.controller->log.Calls()) {
      if (c.starts_with("Prepare") || c == "Repair") out.push_back(c);
    }
    return out;
  }
  ConnectFixture c;
  velto::testing::ServiceFixture& f = c.f;
};

TEST(VPNRepairTest, ARecoveredMonitorAndANoopControllerAreARepair) {
  RepairFixture r("veltovpn");
  r.StartupMonitor(true, Error());
  auto [result, err] = velto::testing::AwaitOnLoop(r.f.svc->RepairVPN(Context::Background()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Result, "repaired");
  EXPECT_EQ(result.Reason, "network monitor restored");
  EXPECT_EQ(r.ControllerCalls(), (std::vector<std::string>{"Prepare veltovpn", "Repair"}));
}

TEST(VPNRepairTest, TheProxyTransportPreparesNoPacketRuntime) {
  RepairFixture r("proxy");
  auto [result, err] = velto::testing::AwaitOnLoop(r.f.svc->RepairVPN(Context::Background()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Result, "noop");
  EXPECT_EQ(r.ControllerCalls(), (std::vector<std::string>{"Repair"}));
}

TEST(VPNRepairTest, ACancelDuringTheMonitorRepairIsTheContextsError) {
  RepairFixture r("veltovpn");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<FakeManagedMonitor> m = r.StartupMonitor(false, Error::New("monitor busy"));
  m->OnRecover([&] { cancel(); });
  auto [result, err] = velto::testing::AwaitOnLoop(r.f.svc->RepairVPN(ctx));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(result.Result, "");
  EXPECT_TRUE(r.ControllerCalls().empty());
}

TEST(VPNRepairTest, AMonitorThatCannotRecoverStillLetsTheControllerRepair) {
  RepairFixture r("veltovpn");
  r.StartupMonitor(false, Error::New("route monitor stopped at https://api.example.test/v1"));
  r.f.controller->repair = {{.Result = "repaired", .Actual = "routes=2"}, Error()};
  auto [result, err] = velto::testing::AwaitOnLoop(r.f.svc->RepairVPN(Context::Background()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.ControllerCalls(), (std::vector<std::string>{"Prepare veltovpn", "Repair"}));
  EXPECT_EQ(result.Result, "verify_failed");
  EXPECT_TRUE(
      result.Reason.starts_with("startup network monitor repair failed: route monitor "
                                "stopped at "))
      << result.Reason;
  EXPECT_EQ(result.Reason.find("api.example.test"), std::string::npos) << "the URL is redacted";
  EXPECT_EQ(result.Actual, "routes=2") << "the controller's other fields stay";

  r.f.controller->repair = {{.Result = "degraded"}, Error::New("netlink refused")};
  auto [failed, failed_err] = velto::testing::AwaitOnLoop(r.f.svc->RepairVPN(Context::Background()));
  EXPECT_EQ(failed_err.Message(), "netlink refused") << "a controller error stays the error";
}

}  // namespace
}  // namespace velto::control::connecttest
