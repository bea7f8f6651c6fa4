// The split assets a mode needs: which prefetches a mode starts (through the replaceable seams),
// the daily loop on the fake clock, and the split reload after a download with its log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "asset/asset.h"
#include "base/format.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using testing::ServiceFixture;

// The prefetches asked for, as "lists <reason>" and "zone <region>".
class Prefetches {
 public:
  splitPrefetchSeams Seams() {
    return {.builtinLists =
                [this](asset::RefreshGroup*, const apiutil::BackendEnv*, const config::Paths&,
                       std::function<void()> notify) {
                  std::lock_guard lk(mu_);
                  calls_.push_back("lists");
                  notify_ = std::move(notify);
                },
            .regionalZones =
                [this](asset::RefreshGroup*, const apiutil::BackendEnv*, std::string_view region,
                       std::vector<std::function<void()>>, const config::Paths&) {
                  std::lock_guard lk(mu_);
                  calls_.push_back("zone " + std::string(region));
                }};
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  std::function<void()> LastNotify() {
    std::lock_guard lk(mu_);
    return notify_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::function<void()> notify_;
};

// The service with its prefetches recorded.
Status StartRecording(ServiceFixture& f, Prefetches& seen) {
  ServiceOptions o = f.Options();
  o.splitPrefetch = seen.Seams();
  return f.Start(std::move(o));
}

// A running record whose engine offers the split reload.
std::shared_ptr<testing::FakeRuntime> RunSplitRuntime(ServiceFixture& f) {
  std::shared_ptr<testing::FakeRuntime> engine =
      testing::MakeFakeRuntime<testing::fakecap::SplitReload>();
  f.SetRuntime([&](runtimeState& r) { r.runtime = engine; });
  return engine;
}

state::ModeState Mode(std::string transport, std::string policy, std::string region = "",
                      state::SplitProfileState profile = {}) {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = policy;
  m.Region = region;
  m.SplitProfile = profile;
  return m;
}

TEST(SplitAssetsForMode, WhichListsAndZonesAModeUses) {
  struct Case {
    std::string name;
    state::ModeState mode;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"proxy-region US: lists and the region as stored",
       Mode("veltovpn", "proxy-region", "US"),
       {"lists", "zone US"}},
      {"gfwlist: lists only", Mode("veltovpn", "gfwlist"), {"lists"}},
      {"global: nothing", Mode("veltovpn", "global"), {}},
      {"a region that is no two-letter code", Mode("veltovpn", "bypass-region", "usa"), {"lists"}},
      {"a profile's regions once each, direct first",
       Mode("veltovpn", "global", "", {.DirectRegions = {"cn", "cn"}, .ProxyRegions = {"jp"}}),
       {"lists", "zone cn", "zone jp"}},
      {"a profile with the GFW list only",
       Mode("veltovpn", "proxy-region", "us", {.GFWList = true}),
       {"lists"}},
      {"another transport", Mode("wireguard", "proxy-region", "US"), {}},
  };
  ServiceFixture f;
  Prefetches seen;
  ASSERT_TRUE(StartRecording(f, seen));
  for (const Case& c : cases) {
    f.svc->split().prefetchSplitBuiltinListsForMode("connect", c.mode);
    EXPECT_EQ(seen.Take(), c.want) << c.name;
  }
}

TEST(SplitAssetsReload, TheCallbackReloadsTheRuntimeAndLogs) {
  ServiceFixture f;
  Prefetches seen;
  ASSERT_TRUE(StartRecording(f, seen));
  std::shared_ptr<testing::FakeRuntime> engine = RunSplitRuntime(f);
  f.svc->split().prefetchSplitBuiltinListsForMode("connect", Mode("veltovpn", "gfwlist"));
  std::function<void()> notify = seen.LastNotify();
  ASSERT_TRUE(notify);

  {
    std::lock_guard lk(engine->mu);
    engine->reload_result = {true, Error()};
  }
  notify();
  EXPECT_EQ(f.CountLog("INFO reloaded split policy after split asset refresh reason=connect"), 1);

  {
    std::lock_guard lk(engine->mu);
    engine->reload_result = {false, Error::New("classifier refused")};
  }
  notify();
  EXPECT_EQ(f.CountLog("WARN split asset reload failed reason=connect: split config validated but "
                       "runtime reload failed: classifier refused"),
            1);

  // Once the refresh group stopped, the callback does nothing.
  f.svc->assetRefreshes()->Stop();
  const size_t lines = f.LogLines().size();
  notify();
  EXPECT_EQ(f.LogLines().size(), lines);
  EXPECT_EQ(engine->log.Count("ReloadSplit dual-explicit"), 2);
}

TEST(SplitAssetsLoop, StartupAtOnceTickerDailyAndEndsWithItsContext) {
  ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "veltovpn";
    st.Mode.Policy = "gfwlist";
  });
  Prefetches seen;
  ASSERT_TRUE(StartRecording(f, seen));
  std::shared_ptr<testing::FakeRuntime> engine = RunSplitRuntime(f);
  engine->reload_result = {true, Error()};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const MonoTime first_tick = f.clock.Monotonic() + std::chrono::hours(24);
  std::thread loop([&, ctx = ctx] { f.svc->split().runSplitBuiltinListRefreshLoop(ctx); });
  ASSERT_TRUE(f.clock.WaitForTimersAt(first_tick, 1));
  EXPECT_EQ(seen.Take(), std::vector<std::string>{"lists"});  // before the timer
  seen.LastNotify()();
  EXPECT_EQ(f.CountLog("INFO reloaded split policy after split asset refresh reason=startup"), 1);
  f.clock.Advance(std::chrono::hours(24));
  ASSERT_TRUE(f.clock.WaitForTimersAt(first_tick + std::chrono::hours(24), 1));
  EXPECT_EQ(seen.Take(), std::vector<std::string>{"lists"});
  seen.LastNotify()();
  EXPECT_EQ(f.CountLog("INFO reloaded split policy after split asset refresh reason=ticker"), 1);
  cancel();
  loop.join();
}

}  // namespace
}  // namespace velto::control
