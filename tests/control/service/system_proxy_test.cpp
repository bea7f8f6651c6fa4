// The daemon's system-proxy scheduler: built with the service, never started, so the user's
// settings are never read, watched or written; the manual repairs write its memory.
#include <gtest/gtest.h>

#include "platform/sysproxy/sysproxy.h"
#include "privileged/utf16.h"
#include "support/service_fixture.h"
#include "sysproxy/scheduler.h"

namespace velto::control {
namespace {

namespace sp = platform::sysproxy;

TEST(DaemonSystemProxy, TheSchedulerNeverTouchesTheUsersSettings) {
  sp::CurrentUser().Reset();
  sp::CurrentUser().UserSet({.Flags = sp::kProxyTypeDirect | sp::kProxyTypeProxy,
                             .ProxyServer = privileged::toUTF16("10.0.0.9:3128")});
  testing::ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.SystemProxy = "lock";
  });
  ASSERT_TRUE(f.Start());
  sysproxy::systemProxyScheduler* s = f.svc->systemProxyScheduler();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Start(Context::Background()));
  EXPECT_FALSE(s->Running());
  f.svc->requestSystemProxyReconcile("set-mode");
  EXPECT_TRUE(s->TriggerImmediateAndWait(Context::Background(), "set-system-proxy"));
  s->TriggerWatcherEvent("watcher");
  EXPECT_EQ(s->Reconciles(), 0u);
  EXPECT_EQ(sp::CurrentUser().ActiveWatches(), 0u);
  EXPECT_TRUE(sp::CurrentUser().Calls().empty());
  EXPECT_FALSE(f.svc->StatusForCaller(controlCaller{}).SystemProxyScheduler);

  // A manual repair shows as the last repair until a manual release.
  const sysproxy::systemProxySchedulerDesiredState pac{
      .managed = true, .lock = true, .request = {.Mode = "pac", .PacURL = "http://x/pac"}};
  f.svc->recordManualProxyRepairState(pac, f.clock.Now());
  std::optional<state::SystemProxySchedulerStatus> st =
      f.svc->StatusForCaller(controlCaller{}).SystemProxyScheduler;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LastRepairAt, f.clock.Now());
  EXPECT_EQ(st->RecentConflictCount, 0);
  EXPECT_TRUE(s->Memory().ownsSystemProxy);
  f.svc->recordManualProxyReleaseState();
  EXPECT_FALSE(f.svc->systemProxySchedulerStatus());
  EXPECT_FALSE(s->Memory().ownsSystemProxy);
  EXPECT_FALSE(s->Memory().lastDesired.managed);
  EXPECT_TRUE(f.svc->Close());
  EXPECT_TRUE(sp::CurrentUser().Calls().empty());
  sp::CurrentUser().Reset();
}

TEST(DaemonSystemProxy, SnapshotOfTheLiveRuntime) {
  testing::ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.ProxyListeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"}};
  });
  ASSERT_TRUE(f.Start());
  sysproxy::systemProxySchedulerSnapshot idle = f.svc->systemProxySchedulerSnapshot();
  EXPECT_FALSE(idle.runtimeActive);
  ASSERT_EQ(idle.listeners.size(), 1u);
  EXPECT_EQ(idle.listeners[0].Address, "127.0.0.1:1080");

  f.SetRuntime([](runtimeState& rt) {
    rt.protocol = "veltosocks";
    rt.listeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:2080"}};
  });
  sysproxy::systemProxySchedulerSnapshot proxy = f.svc->systemProxySchedulerSnapshot();
  EXPECT_TRUE(proxy.runtimeActive);
  ASSERT_EQ(proxy.listeners.size(), 1u);
  EXPECT_EQ(proxy.listeners[0].Address, "127.0.0.1:2080");

  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltovpn"; });
  sysproxy::systemProxySchedulerSnapshot vpn = f.svc->systemProxySchedulerSnapshot();
  EXPECT_FALSE(vpn.runtimeActive);
  EXPECT_EQ(vpn.listeners[0].Address, "127.0.0.1:1080") << "the stored rows, no defaults";
}

}  // namespace
}  // namespace velto::control
