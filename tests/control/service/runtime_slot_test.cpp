#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "error_text.h"
#include "support/io_loop.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using testing::FakeRuntime;
using testing::ServiceFixture;

TEST(RuntimeSlotTest, SettingTheLiveRecordRaisesTheRevisionAndCancelsNothing) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  auto [refresh_ctx, refresh_cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<runtimeState> rt =
      f.SetRuntime([cancel = refresh_cancel](runtimeState& r) { r.nodeRefreshCancel = cancel; });
  std::shared_ptr<FakeRuntime> first = f.runtime;
  const uint64_t rev = f.svc->runtimes().runtimeRevision();

  f.svc->runtimes().setRuntime(rt);
  EXPECT_EQ(f.svc->runtimes().runtimeRevision(), rev + 1);
  EXPECT_FALSE(refresh_ctx.Done());
  EXPECT_EQ(f.svc->runtimes().runtime(), rt);

  // A change in place also raises it; one on a record that is no longer live does nothing.
  EXPECT_TRUE(
      f.svc->runtimes().changeRuntimeIfCurrent(rt, [](runtimeState& r) { r.target = "102"; }));
  EXPECT_EQ(f.svc->runtimes().runtimeRevision(), rev + 2);

  // Replacing the record cancels its node refresh, and the replaced one is not lost: it is
  // registered for teardown and closed by the next finish.
  std::shared_ptr<runtimeState> next = f.SetRuntime(nullptr);
  EXPECT_TRUE(refresh_ctx.Done());
  EXPECT_EQ(f.svc->runtimes().runtimeRevision(), rev + 3);
  EXPECT_FALSE(
      f.svc->runtimes().changeRuntimeIfCurrent(rt, [](runtimeState& r) { r.target = "103"; }));
  EXPECT_EQ(rt->target, "102");
  EXPECT_FALSE(f.svc->runtimes().detachRuntimeIfCurrent(rt));
  EXPECT_EQ(f.svc->runtimes().runtime(), next);
  EXPECT_TRUE(testing::AwaitOnLoop(f.svc->runtimes().finishLocalRuntimeTeardownsAsync()));
  EXPECT_TRUE(first->Closed());
  EXPECT_FALSE(f.runtime->CloseStarted());

  // Clearing detaches the live record into the registry; an empty slot gives none.
  EXPECT_EQ(f.svc->runtimes().clearRuntime(), next);
  EXPECT_EQ(f.svc->runtimes().runtime(), nullptr);
  EXPECT_EQ(f.svc->runtimes().runtimeRevision(), rev + 4);
  EXPECT_EQ(f.svc->runtimes().clearRuntime(), nullptr);
  EXPECT_EQ(f.svc->runtimes().runtimeRevision(), rev + 4);
  ASSERT_NE(next->localTeardown, nullptr);
  EXPECT_EQ(f.svc->runtimes().registerLocalRuntimeTeardown(next), next->localTeardown)
      << "one per record";
}

TEST(RuntimeSlotTest, AClearedRuntimeRepairsTheKillSwitchGuardWhenItIsOn) {
  struct Case {
    std::string where;
    bool enabled;
    std::string guard_word;
    std::string last_error;
    Error enable_error;
    std::string warning;  // "" for none
  } cases[] = {
      {"off", false, "active", "", Error(), ""},
      {"on and active", true, "active", "", Error(), ""},
      // The repair names a guard that stayed inactive without a reason of its own.
      {"on, left inactive", true, "inactive", "", Error(),
       "WARN repair kill-switch guard after runtime clear failed: kill-switch guard did not "
       "become active"},
      {"on, with the guard's reason", true, "inactive", "filter engine unavailable", Error(),
       "WARN repair kill-switch guard after runtime clear failed: filter engine unavailable"},
      {"on, enable fails", true, "", "", Error::New("access denied"),
       "WARN repair kill-switch guard after runtime clear failed: access denied"},
  };
  for (const Case& c : cases) {
    ServiceFixture f;
    f.WriteState([&](state::PersistentState& st) {
      st.KillSwitch.Enabled = c.enabled;
      st.Mode.LocalNetwork = "direct";
    });
    ASSERT_TRUE(f.Start()) << c.where;
    f.guard.status = {.Guard = c.guard_word, .Platform = "fake", .LastError = c.last_error};
    f.guard.enable_error = c.enable_error;
    f.SetRuntime(nullptr);
    // A fresh service's guard revision is 0; one change raises it twice.
    f.svc->observer().beginStatusGuardChange()();
    ASSERT_TRUE(f.svc->observer().statusGuardObservationCurrent(2)) << c.where;
    const size_t before = f.LogLines().size();

    ASSERT_NE(f.svc->runtimes().clearRuntime(), nullptr) << c.where;
    EXPECT_EQ(f.guard.log.Count("Enable"), c.enabled ? 1 : 0) << c.where;
    EXPECT_EQ(f.guard.log.Count("Disable"), 0) << c.where;
    // The WireGuard endpoints the guard let through are dropped first, whatever the switch, and
    // offered again (none without a runtime) before the guard is enabled.
    const std::vector<std::vector<std::string>> lists =
        c.enabled ? std::vector<std::vector<std::string>>{{}, {}}
                  : std::vector<std::vector<std::string>>{{}};
    EXPECT_EQ(f.guard.EndpointLists(), lists) << c.where;
    if (c.enabled) {
      // The effective state of the stored mode, and the status cache told of the change.
      EXPECT_TRUE(f.guard.last_state.Enabled) << c.where;
      EXPECT_TRUE(f.guard.last_state.AllowLAN) << c.where;
    }
    EXPECT_EQ(f.svc->observer().statusGuardObservationCurrent(c.enabled ? 4 : 2), true) << c.where;
    std::vector<std::string> lines = f.LogLines();
    std::vector<std::string> added(lines.begin() + static_cast<ptrdiff_t>(before), lines.end());
    EXPECT_EQ(added,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.where;
  }
}

}  // namespace
}  // namespace velto::control
