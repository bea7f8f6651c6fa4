// The cached node connect and its background refresh over the shared fakes: the guards of an
// upstream switch, the cached activation beside the backend request, the outcomes of the
// refresh, and what pre-empts it.
#include <gtest/gtest.h>

#include <thread>

#include "base/sentinels.h"
#include "connect_fixture.h"
#include "support/wait.h"

namespace velto::control::connecttest {
namespace {

using velto::testing::Eventually;

TEST(NodeUpstreamCheckTest, ACommandPreemptsTheCheck) {
  ConnectFixture c;
  ASSERT_TRUE(c.Start());
  Service& svc = *c.f.svc;

  auto [ctx, done] = c.conn().withNodeUpstreamCheck(Bg());
  EXPECT_FALSE(ctx.Done());
  { std::unique_lock command = svc.lockRuntimeCommand(); }
  EXPECT_TRUE(ctx.Done());
  done();

  // Opened while a command waits for the lock: cancelled at once.
  std::unique_lock held = svc.lockRuntimeCommand();
  std::thread waiter([&] { std::unique_lock command = svc.lockRuntimeCommand(); });
  ASSERT_TRUE(Eventually([&] { return svc.runtimeCommandWaiting(); }));
  auto [late, late_done] = c.conn().withNodeUpstreamCheck(Bg());
  EXPECT_TRUE(late.Done());
  late_done();
  held.unlock();
  waiter.join();

  // Done: the command after it has nothing to cancel, and a new check runs.
  auto [next, next_done] = c.conn().withNodeUpstreamCheck(Bg());
  EXPECT_FALSE(next.Done());
  next_done();
  EXPECT_TRUE(next.Done());
}

TEST(NodeUpstreamCheckTest, KillSwitchConfirmation) {
  struct Case {
    std::string where, ks_mode, transport, guard;
    Error enable_error;
    bool cancel_during_status = false;
    Error want;  // none: no error
    bool wants_safety = false;
  };
  const Case cases[] = {
      {"off", "off", "veltovpn", "inactive", {}, false, {}},
      {"lockdown refuses a proxy mode", "lockdown", "proxy", "active", {}, false, {}, true},
      {"guard active", "on", "veltovpn", "active", {}, false, {}},
      {"guard inactive and not repaired", "on", "veltovpn", "inactive", {}, false, {}, true},
      {"repair fails", "on", "veltovpn", "inactive", errors::New("wfp down"), false, {}, true},
      {"request ends during the check", "on", "veltovpn", "inactive", {}, true, ErrCanceled},
  };
  for (const Case& k : cases) {
    ConnectFixture c;
    c.f.WriteState([&](state::PersistentState& st) {
      st.Mode.Transport = k.transport;
      st.KillSwitch.Enabled = k.ks_mode != "off";
    });
    ASSERT_TRUE(c.Start());
    auto [ctx, cancel] = Context::WithCancel(Bg());
    {
      std::lock_guard lk(c.f.guard.mu);
      c.f.guard.status.Guard = k.guard;
      c.f.guard.enable_error = k.enable_error;
      if (k.cancel_during_status) c.f.guard.on_status = [cancel](const Context&) { cancel(); };
    }
    Status st = c.conn().checkNodeUpstreamSwitch(ctx, k.ks_mode, c.f.svc->stateSnapshot()->Mode);
    if (!k.want && !k.wants_safety) {
      EXPECT_TRUE(st) << "where: " << k.where << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << "where: " << k.where;
      EXPECT_EQ(errors::Is(st.error(), ErrSafetyInvariant), k.wants_safety)
          << "where: " << k.where << ": " << st.error().Message();
      if (k.want) {
        EXPECT_TRUE(errors::Is(st.error(), k.want)) << "where: " << k.where;
      }
    }
    EXPECT_EQ(c.f.guard.log.Count("Status"), k.ks_mode == "on" ? 1 : 0) << "where: " << k.where;
    cancel();
  }
}

}  // namespace
}  // namespace velto::control::connecttest
