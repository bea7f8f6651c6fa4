// The command line's repair of its user's system proxy over fakes of the system's settings, the
// writer lock and the platform pair, and a real client for the daemon that does not answer.
#include "sysproxy/proxy_repair.h"

#include <gtest/gtest.h>

#include <vector>

#include "control/client/client.h"
#include "support/io_loop.h"
#include "support/test_support.h"

namespace velto::sysproxy {
namespace {

using control::client::Client;
using control::client::NewDirectClient;

// The system's proxy settings of one user, with the writes and lock takings counted.
struct FakeSystemProxy {
  ObservedProxyState state;
  std::vector<std::string> writes;  // formatted requests, in order
  int locks = 0;
  bool read_back_fails = false;
  int reads = 0;

  // The repair's platform over these fakes.
  struct fakePlatform final : proxyRepairPlatform {
    explicit fakePlatform(FakeSystemProxy& f) : fake(f) {}
    Result<ObservedProxyState> read(const Context&) const override {
      ++fake.reads;
      if (fake.read_back_fails && fake.reads > 1) return Fail(Error::New("registry read failed"));
      return fake.state;
    }
    Status set(const Context& ctx, const api::ProxyRequest& r) const override {
      EXPECT_FALSE(ctx.Err()) << "written within its limit";
      fake.writes.push_back(privileged::formatProxyRequest(r));
      fake.state = ObservedProxyState{};
      if (r.Mode == "pac") fake.state = {.PACEnabled = true, .PACURL = r.PacURL};
      if (r.Mode == "global") {
        fake.state = {.HTTPEnabled = true, .HTTPHost = r.Host, .HTTPPort = r.Port};
      }
      return {};
    }
    Status withWriterLock(const Context&, const std::function<Status()>& write) const override {
      ++fake.locks;
      return write();
    }
    FakeSystemProxy& fake;
  };
  fakePlatform Platform() { return fakePlatform(*this); }
};

TEST(CurrentUserProxyRepair, SixCasesOverTheFakes) {
  const api::VeltoProxyOwnershipHints hints{.PACPath = "/run/velto/proxy.pac",
                                            .PACURLs = {"http://127.0.0.1:7090/proxy.pac"},
                                            .HTTPProxyEndpoints = {"127.0.0.1:7080"}};
  const api::SystemProxyDesiredResponse pac{
      .Managed = true,
      .Request = {.Mode = "pac", .PacURL = "http://127.0.0.1:7090/proxy.pac"},
      .OwnershipHints = hints};
  const api::SystemProxyDesiredResponse global{
      .Managed = true,
      .Request = {.Mode = "global", .Host = "127.0.0.1", .Port = "7080"},
      .OwnershipHints = hints};
  const api::SystemProxyDesiredResponse unmanaged{.Managed = false, .OwnershipHints = hints};
  const ObservedProxyState off{};
  const ObservedProxyState ours_pac{.PACEnabled = true,
                                    .PACURL = "http://127.0.0.1:7090/proxy.pac"};
  const ObservedProxyState other{.HTTPEnabled = true, .HTTPHost = "10.0.0.9", .HTTPPort = "3128"};
  struct Case {
    std::string name;
    api::SystemProxyDesiredResponse desired;
    ObservedProxyState observed;
    bool force;
    state::ProxyRepairResult want;
    std::vector<std::string> writes;
  };
  const std::string external = "system proxy is set by another app; Velto did not change it";
  const std::string hint = "turn off system proxy in system settings or in the app that owns it";
  const Case cases[] = {
      {"pac in place",
       pac,
       ours_pac,
       false,
       {"already_ok", "", "pac http://127.0.0.1:7090/proxy.pac",
        "pac http://127.0.0.1:7090/proxy.pac", ""},
       {}},
      {"pac in place, forced",
       pac,
       ours_pac,
       true,
       {"already_ok", "", "pac http://127.0.0.1:7090/proxy.pac",
        "pac http://127.0.0.1:7090/proxy.pac", ""},
       {}},
      {"global over another host",
       global,
       other,
       false,
       {"repaired", "", "global 127.0.0.1:7080", "global 127.0.0.1:7080", ""},
       {"global 127.0.0.1:7080"}},
      {"global over another host, forced",
       global,
       other,
       true,
       {"forced_repaired", "", "global 127.0.0.1:7080", "global 127.0.0.1:7080", ""},
       {"global 127.0.0.1:7080"}},
      {"unmanaged and off", unmanaged, off, false, {"already_ok", "", "", "off", ""}, {}},
      {"unmanaged with our pac",
       unmanaged,
       ours_pac,
       false,
       {"released", "", "", "off", ""},
       {"off"}},
      {"unmanaged with another's proxy, forced",
       unmanaged,
       other,
       true,
       {"forced_released", "", "", "off", ""},
       {"off"}},
      {"unmanaged with another's proxy",
       unmanaged,
       other,
       false,
       {"externally_managed", external, "", "global 10.0.0.9:3128", hint},
       {}},
  };
  FakeClock clock{Time::FromUnix(1700000000)};
  for (const Case& c : cases) {
    FakeSystemProxy sys{.state = c.observed};
    Result<state::ProxyRepairResult> r = repairCurrentUserSystemProxyDesiredWithOptions(
        Context::Background(), clock, sys.Platform(), c.force, c.desired);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(json::Marshal(*r), json::Marshal(c.want)) << "where: " << c.name;
    EXPECT_EQ(sys.writes, c.writes) << "where: " << c.name;
    EXPECT_EQ(sys.locks, static_cast<int>(c.writes.size())) << "where: " << c.name;
  }

  // A read-back that fails after the write: "verify_failed" with "actual" "unknown".
  FakeSystemProxy sys{.state = other, .read_back_fails = true};
  Result<state::ProxyRepairResult> r = repairCurrentUserSystemProxyDesiredWithOptions(
      Context::Background(), clock, sys.Platform(), false, global);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Marshal(*r),
            R"({"result":"verify_failed","desired":"global 127.0.0.1:7080","actual":"unknown"})");
}

TEST(CurrentUserProxyRepair, AnUnreachableDaemonTouchesNothing) {
  FakeSystemProxy sys;
  const auto platform = sys.Platform();
  velto::testing::TempDir dir;
  config::Paths paths;
  paths.ControlAddr = (dir.path() / "nobody-listens.sock").string();
  Client c = NewDirectClient(paths, SystemClock::Default());
  velto::testing::IoLoop loop;
  Result<state::ProxyRepairResult> r = loop.Run(RepairCurrentUserSystemProxyWithOptions(
      Context::Background(), &c, SystemClock::Default(), platform, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrDaemonUnavailable)) << r.error().Message();
  EXPECT_EQ(sys.reads, 0);
  EXPECT_TRUE(sys.writes.empty());

  Result<state::ProxyRepairResult> no_client = loop.Run(RepairCurrentUserSystemProxyWithOptions(
      Context::Background(), nullptr, SystemClock::Default(), platform, false));
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().Message(), "velto invalid input: control client is nil");
}

}  // namespace
}  // namespace velto::sysproxy
