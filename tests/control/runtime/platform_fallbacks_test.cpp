/*
 * Pins what callers get where the platform lacks a feature: a kill-switch guard that reports and
 * refuses enforcement yet disables without error, a network monitor that tests false, and fakes
 * whose optional interfaces packet::As finds only when present.
 */
#include "control/runtime/platform_fallbacks.h"

#include <gtest/gtest.h>

#include "base/field_copy.h"
#include "base/json.h"
#include "base/sentinels.h"
#include "state/killswitch.h"
#include "support/fakeruntime.h"

namespace velto::control {
namespace {

TEST(PlatformFallbacksTest, UnsupportedGuard) {
  unsupportedKillSwitchGuard g;
  engine::KillSwitchState on{.Enabled = true};
  engine::KillSwitchStatus st = g.Status(Context::Background(), on);
  EXPECT_EQ(st.Guard, "unenforced");
  EXPECT_EQ(st.LastError, "kill-switch guard is not implemented on this platform yet");
  // The error depends on the state passed in: Enabled = true gives the text above, a default state
  // gives none.
  EXPECT_EQ(g.Status(Context::Background(), {}).LastError, "");
  killswitch::Outcome en = g.Enable(Context::Background(), on);
  EXPECT_EQ(en.Status.Guard, "unenforced");
  // Callers can match the sentinel with errors::Is, while the message joins its text and the
  // status's LastError with a colon.
  EXPECT_TRUE(errors::Is(en.Err, ErrControlRouteNotImplemented));
  EXPECT_EQ(en.Err.Message(),
            "velto control route not implemented: kill-switch guard is not implemented on this "
            "platform yet");
  killswitch::Outcome dis = g.Disable(Context::Background());
  EXPECT_FALSE(dis.Err);
  // Comparing the whole JSON also fixes field order and defaults; the guard now reads "inactive",
  // not "unenforced".
  EXPECT_EQ(
      json::Marshal(fieldcopy::As<state::KillSwitchStatus>(dis.Status)),
      R"({"enabled":false,"mode":"off","guard":"inactive","block_mode":"ordinary-non-tunnel-block","allow_lan":false,"lan_policy":"private-subnets","lan_discovery":["mdns","llmnr"]})");
}

TEST(PlatformFallbacksTest, NoNetworkMonitor) { EXPECT_FALSE(newUnavailableNetworkMonitor()); }

TEST(PlatformFallbacksTest, FakeRuntimeOffersOnlyWhatItWasMadeWith) {
  auto rt = testing::FakeRuntime::With(testing::FakeRuntime::kMonitorError |
                                       testing::FakeRuntime::kNetworkConfig);
  packet::Runtime* base = rt.get();
  EXPECT_NE(packet::As<packet::NetworkMonitorErrorReporter>(base), nullptr);
  EXPECT_NE(packet::As<packet::NetworkConfigStatusReporter>(base), nullptr);
  // Neither flag passed to With covers these two, so the lookup must yield null.
  EXPECT_EQ(packet::As<packet::ProxyRuntimeDiagnosticsProvider>(base), nullptr);
  EXPECT_EQ(packet::As<packet::TrafficTotalsProvider>(base), nullptr);
  testing::FakeBareController bare;
  EXPECT_EQ(packet::As<packet::StatusSnapshotter>(static_cast<packet::Controller*>(&bare)),
            nullptr);
}

}  // namespace
}  // namespace velto::control
