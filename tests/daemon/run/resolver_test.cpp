// The control-plane resolver's inputs: how the daemon installs it into its backend environment
// and what the system and user DNS providers answer for the daemon's state.
#include <gtest/gtest.h>

#include "base/format.h"
#include "daemon/run/run.h"
#include "platform/file/file_lock.h"
#include "support/temp_store.h"
#include "support/swap_hook.h"
#include "support/test_support.h"

namespace velto::daemon {
namespace {

namespace ip = boost::asio::ip;

// Shortens the swaps below, where T is the type of the hook variable, taken with decltype.
template <typename T>
using Swap = velto::testing::SwapHook<T>;

// The test compares these objects by pointer and needs nothing else from them. Code that did dial
// would get an error instead of reaching a network.
struct NoDialer final : apiutil::NetworkDialer {
  boost::asio::awaitable<Result<ip::tcp::socket>> DialContext(Context, boost::asio::any_io_executor,
                                                              std::string, std::string) override {
    co_return Fail(errors::New("no dialing in this test"));
  }
};

// make_address throws on a malformed literal, so call this with valid ones. It also keeps an
// IPv4-mapped address as IPv6, so expected values have to be written in plain IPv4 form.
controldns::AddrPort ep(const char* addr, uint16_t port) {
  return controldns::AddrPort{ip::make_address(addr), port};
}

// Installation must put the control-plane dialer into the environment whether or not the factory
// yields a resolver, and the restore must undo both before it runs the dialer hook's own restore.
TEST(ControlPlaneResolverInstall, OrderWithAndWithoutAResolver) {
  velto::testing::TempDir dir;
  config::Paths paths = velto::testing::StorePathsIn(dir.path());
  auto dialer = std::make_shared<NoDialer>();
  auto prev_dialer = std::make_shared<NoDialer>();
  for (bool with_resolver : {true, false}) {
    apiutil::BackendEnv env = apiutil::ServiceBackendEnv(SystemClock::Default());
    env.dialer = prev_dialer;
    std::vector<std::string> seen;
    RunOptions opts{.clock = &SystemClock::Default()};
    // The hook returns a dialer together with its restore function. That function captures env and
    // seen by reference, so restore() has to be called while both are still in scope, within the
    // same round of the loop.
    opts.controlPlaneNetworkDialer = [&](const Context&, const config::Paths&) {
      return std::pair<std::shared_ptr<apiutil::NetworkDialer>, RestoreFunc>{
          dialer, [&] {
            // The last restore: the resolver and the dialer are back already.
            seen.push_back(Sprintf("hook resolver=%v dialer-back=%v", env.resolver != nullptr,
                                   env.dialer == prev_dialer));
          }};
    };
    std::shared_ptr<apiutil::NetworkDialer> given;
    opts.newControlPlaneHostResolver =
        [&](std::shared_ptr<apiutil::NetworkDialer> dl,
            const config::Paths&) -> std::shared_ptr<apiutil::HostResolver> {
      given = dl;
      // A null result is a valid answer from the factory: the environment then has no resolver but
      // still gets the new dialer.
      if (!with_resolver) return nullptr;
      return controldns::NewResolver({.clock = &SystemClock::Default()});
    };
    RestoreFunc restore = installControlPlaneHostResolver(Context::Background(), paths, env, opts);
    EXPECT_EQ(given, dialer);  // the resolver dials through the control-plane dialer
    EXPECT_EQ(env.dialer, dialer);
    EXPECT_EQ(env.resolver != nullptr, with_resolver);
    restore();
    // One entry shows that the hook's restore ran exactly once. Had it run before the dialer was
    // put back, the entry would say dialer-back=false.
    EXPECT_EQ(seen, (std::vector<std::string>{"hook resolver=false dialer-back=true"}))
        << "with resolver " << with_resolver;
    EXPECT_EQ(env.dialer, prev_dialer);
  }
}

// Surrounding spaces are dropped, a missing port becomes 53 and an IPv4-mapped address is
// unwrapped to IPv4. A bare IPv6 address is read whole, so a port needs brackets:
// "[2001:db8::1]:853". Host names, unspecified addresses, port 0, ports above 65535 and bracketed
// IPv4 give no endpoint.
TEST(TrustedLocalDNSEndpoint, ParseTable) {
  struct Case {
    const char* in;
    std::optional<controldns::AddrPort> want;
  } cases[] = {
      {"192.0.2.1", ep("192.0.2.1", 53)},
      {" 192.0.2.1:5353 ", ep("192.0.2.1", 5353)},
      {"::ffff:192.0.2.1", ep("192.0.2.1", 53)},
      {"[::ffff:192.0.2.1]:53", ep("192.0.2.1", 53)},
      {"2001:db8::1", ep("2001:db8::1", 53)},
      {"[2001:db8::1]:853", ep("2001:db8::1", 853)},
      {"192.0.2.1:0", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"[::]:53", std::nullopt},
      {"dns.example", std::nullopt},
      {"dns.example:53", std::nullopt},
      {"192.0.2.1:65536", std::nullopt},
      {"[192.0.2.1]:53", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseControlPlaneTrustedLocalDNSEndpoint(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << "'" << c.in << "'";
    // Both sides are checked before they are dereferenced, because the expectation above doesn't
    // stop the test when just one of them has a value.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
}

// The helpers write the state and the split settings to files in a temporary directory, and the
// function under test reads them back through the same paths.
struct TrustedDNS : ::testing::Test {
  void SetUp() override { paths = velto::testing::StorePathsIn(dir.path()); }
  // The strings are stored as given, without trimming or lower-casing, so a test can put an untidy
  // region such as " CN " into the state file.
  void setMode(const char* transport, const char* policy, const char* region) {
    state::Store store(paths, SystemClock::Default());
    auto st = store.Update([&](state::PersistentState& s) -> Status {
      s.Mode.Transport = state::ModeTransport(transport);
      s.Mode.Policy = state::ModePolicy(policy);
      s.Mode.Region = region;
      return {};
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Each call starts from a default config and saves it whole, so a policy or list from an earlier
  // call doesn't linger.
  void setLocal(std::vector<std::string> list, std::string policy = "dual-explicit") {
    config::SplitDNSConfig cfg;
    cfg.Policy = std::move(policy);
    cfg.LocalDirectDNS = std::move(list);
    auto saved = config::SaveSplitDNSConfig(cfg, paths);
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  velto::testing::TempDir dir;
  config::Paths paths;
};

// The steps build on each other: a saved settings file stays for the later checks, so the case
// without one has to come first, and the mode set here holds until the next setMode.
TEST_F(TrustedDNS, FromTheModeAndTheSplitSettings) {
  setMode("veltovpn", "bypass-region", " CN ");
  // No settings file: the regional direct servers.
  EXPECT_EQ(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()),
            (std::vector<controldns::AddrPort>{ep("114.114.114.114", 53), ep("119.29.29.29", 53),
                                               ep("223.5.5.5", 53)}));

  // The first entry gets port 53 and then equals the second, so three entries give two endpoints,
  // in list order.
  setLocal({"192.0.2.1", "192.0.2.1:53", "192.0.2.2:5353"});
  EXPECT_EQ(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()),
            (std::vector<controldns::AddrPort>{ep("192.0.2.1", 53), ep("192.0.2.2", 5353)}));

  // An explicit policy other than dual-auto with an empty list derives nothing from the mode.
  setLocal({}, "tunnel-only");
  EXPECT_TRUE(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()).empty());
  // With dual-auto an empty list falls back to the mode, whose region is still " CN ", so the
  // three regional servers return.
  setLocal({}, "dual-auto");
  EXPECT_EQ(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()).size(), 3u);

  // Other transports and non-split policies trust nothing, whatever the settings hold.
  setLocal({"192.0.2.1"});
  setMode("proxy", "bypass-region", "cn");
  EXPECT_TRUE(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()).empty());
  setMode("veltovpn", "global", "cn");
  EXPECT_TRUE(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()).empty());
  // The explicit list is enough here: an empty region doesn't stop the split policy from using it.
  setMode("veltovpn", "split", "");
  EXPECT_EQ(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()),
            (std::vector<controldns::AddrPort>{ep("192.0.2.1", 53)}));
}

// The same mode and list give one endpoint at the end of the previous test, so the empty answer
// here comes from the held lock. Both are written before the lock is taken.
TEST_F(TrustedDNS, AHeldStateLockGivesNothingInsteadOfWaiting) {
  setMode("veltovpn", "split", "");
  setLocal({"192.0.2.1"});
  auto held = platform::FileLock::Acquire(paths.StateFile + ".lock");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(controlPlaneTrustedLocalDNSEndpoints(paths, SystemClock::Default()).empty());
}

// The two later hooks capture lockdown and recorded by reference, so assigning to those variables
// changes the answers without swapping the hooks again.
TEST(SystemDNS, LockdownRecordAndObservation) {
  int observed = 0;
  Swap<decltype(observePrimaryLinkDNSEndpoints)> obs(
      observePrimaryLinkDNSEndpoints, [&](const Context& ctx) {
        ++observed;
        EXPECT_TRUE(ctx.Deadline().has_value());  // bounded
        return std::vector<controldns::AddrPort>{ep("198.51.100.7", 53), ep("127.0.0.1", 53)};
      });
  bool lockdown = true;
  std::vector<controldns::AddrPort> recorded;
  Swap<decltype(controlPlaneDNSLockdownActive)> active(controlPlaneDNSLockdownActive,
                                                       [&] { return lockdown; });
  Swap<decltype(controlPlaneSystemDNSEndpoints)> rec(controlPlaneSystemDNSEndpoints,
                                                     [&] { return recorded; });

  // A lock-down without a record: nothing, no observation.
  auto r = controlPlaneSystemDNS(SystemClock::Default());
  EXPECT_TRUE(r.Endpoints.empty());
  EXPECT_EQ(r.Source, "");
  EXPECT_EQ(observed, 0);

  // The recorded endpoint has port 0 and comes back with 53.
  recorded = {ep("203.0.113.5", 0)};
  r = controlPlaneSystemDNS(SystemClock::Default());
  EXPECT_EQ(r.Endpoints, (std::vector<controldns::AddrPort>{ep("203.0.113.5", 53)}));
  EXPECT_EQ(r.Source, "lockdown-snapshot");

  lockdown = false;
  recorded = {};
  r = controlPlaneSystemDNS(SystemClock::Default());  // observed, unusable addresses filtered
  EXPECT_EQ(r.Endpoints, (std::vector<controldns::AddrPort>{ep("198.51.100.7", 53)}));
  EXPECT_EQ(r.Source, "observer");
  // The counter runs over the whole test, so 1 means that neither of the two lock-down calls
  // observed the link.
  EXPECT_EQ(observed, 1);
}

}  // namespace
}  // namespace velto::daemon
