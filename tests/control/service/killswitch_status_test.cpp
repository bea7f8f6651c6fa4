#include <gtest/gtest.h>

#include "control/runtime/killswitch_views.h"
#include "control/service/service.h"

namespace velto::control {
namespace {

TEST(KillSwitchStatusTest, EffectiveStateForMode) {
  state::ModeState direct;
  direct.LocalNetwork = "direct";
  state::ModeState protected_lan;
  protected_lan.LocalNetwork = "protected";
  struct Case {
    std::string name;
    state::KillSwitchState st;
    state::ModeState mode;
    bool allow_lan;
    std::string mode_word;
  } cases[] = {
      {"on with a direct local network allows the LAN", {.Enabled = true}, direct, true, ""},
      {"on with a protected local network does not",
       {.Enabled = true, .AllowLAN = true},
       protected_lan,
       false,
       ""},
      {"lockdown never allows it",
       {.Enabled = true, .Mode = "lockdown"},
       direct,
       false,
       "lockdown"},
      {"off keeps the stored flag",
       {.Enabled = false, .Mode = "lockdown", .AllowLAN = true},
       protected_lan,
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::KillSwitchState eff = effectiveKillSwitchStateForMode(c.st, c.mode);
    EXPECT_EQ(eff.AllowLAN, c.allow_lan);
    EXPECT_EQ(eff.Mode, c.mode_word);
    EXPECT_EQ(eff.LANPolicy, "private-subnets");
    EXPECT_EQ(eff.LANDiscovery, (std::vector<std::string>{"mdns", "llmnr"}));
  }
}

TEST(KillSwitchStatusTest, NormalisedStatusFollowsTheStateNotTheGuard) {
  state::KillSwitchStatus guard{
      .Enabled = false, .Mode = "off", .Platform = "wfp", .LastError = "filter missing"};
  state::KillSwitchStatus st =
      normalizeKillSwitchStatus(guard, {.Enabled = true, .Mode = "lockdown"});
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Mode, "lockdown");
  EXPECT_EQ(st.Guard, "unenforced");
  EXPECT_EQ(st.BlockMode, "ordinary-non-tunnel-block");
  EXPECT_EQ(st.Platform, "wfp");
  EXPECT_EQ(st.LastError, "filter missing");
  EXPECT_EQ(normalizeKillSwitchStatus({}, {}).Guard, "inactive");
}

}  // namespace
}  // namespace velto::control
