/*
 * Checks the small pure functions that turn loose text and settings into the fixed words of the
 * state, mostly through tables of input and expected output. Parsers return a word and a flag, so
 * a caller can tell rejected text from an accepted value, while the normalising functions replace
 * what they do not accept with a default. The last test swaps a global function value, which has
 * to be put back before other code uses it.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/state.h"

namespace velto::state {
namespace {

struct WordCase {
  std::string in, want;
  bool ok;
};

// A template because the parsers return different word types; each needs only a pair whose first
// part has str(). Rejected input must give the empty word as well as false.
template <typename Parse>
void CheckParser(Parse parse, std::initializer_list<WordCase> cases) {
  for (const WordCase& c : cases) {
    auto [w, ok] = parse(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(WordsTest, Parsers) {
  // Case and surrounding spaces are ignored, and lock-on is an older spelling that becomes lock.
  // Empty input is an error here.
  CheckParser(NormalizeSystemProxyToggle, {{" Lock-ON ", "lock", true},
                                           {"ON", "on", true},
                                           {"lock", "lock", true},
                                           {"", "", false},
                                           {"enabled", "", false}});
  // Blank input is accepted and means auto, unlike in the other parsers.
  CheckParser(
      NormalizeTCPFastOpenMode,
      {{"  ", "auto", true}, {"\tOff", "off", true}, {"auto", "auto", true}, {"fast", "", false}});
  CheckParser(NormalizeLocalNetworkMode, {{" PROTECTED ", "protected", true},
                                          {"direct", "direct", true},
                                          {"", "", false},
                                          {"lan", "", false}});
  CheckParser(ParseDaemonLifecycle, {{"Windows-User", "windows-user", true},
                                     {" systemd", "systemd", true},
                                     {"service", "", false}});
  // This form has no flag: an unknown word becomes unmanaged. That is why self-restart is allowed
  // for service, while the known word windows forbids it.
  EXPECT_EQ(NormalizeDaemonLifecycle("service"), "unmanaged");
  EXPECT_TRUE(AllowsSelfRestart("service"));
  EXPECT_TRUE(AllowsSelfRestart(" Unmanaged "));
  EXPECT_FALSE(AllowsSelfRestart("windows"));
}

TEST(WordsTest, TunnelKindAndCommandToken) {
  EXPECT_EQ(TunnelKindFromTransport("veltovpn"), std::pair(TunnelKind("veltovpn"), true));
  EXPECT_EQ(TunnelKindFromTransport("wireguard"), std::pair(TunnelKind("wireguard"), true));
  // Transport names must match exactly, with no trimming or change of case.
  for (const char* t : {"auto", "proxy", " veltovpn", "WireGuard", ""}) {
    EXPECT_EQ(TunnelKindFromTransport(t), std::pair(TunnelKind(), false)) << t;
  }
  EXPECT_EQ(CommandToken("bypass-region"), "direct-region");
  EXPECT_EQ(CommandToken("proxy-region"), "proxy-region");
}

TEST(WordsTest, UsesGroupSelector) {
  EXPECT_FALSE(UsesGroupSelector(std::nullopt));
  for (const char* k :
       {"tab", "group", "subgroup", "tab-group", "tab-subgroup", "nested-subgroup"}) {
    EXPECT_TRUE(UsesGroupSelector(SmartMatch{k})) << k;
  }
  // Kinds are compared as they stand, so Tab with a capital is not a group selector.
  for (const char* k : {"default", "region", "node-id", "node-name", "Tab"}) {
    EXPECT_FALSE(UsesGroupSelector(SmartMatch{k})) << k;
  }
}

TEST(KillSwitchTest, NormalisationAndDefaultStatus) {
  struct Case {
    KillSwitchState setting;
    std::string stored_mode, mode, guard, last_error;
  };
  // Lockdown survives only when the switch is enabled and the word is in lower case. LOCKDOWN is
  // stored as empty and reported as plain on, and a disabled switch reports off whatever its mode
  // says.
  const Case cases[] = {
      {{.Enabled = false, .Mode = "lockdown"}, "", "off", "inactive", ""},
      {{.Enabled = true, .Mode = "LOCKDOWN"},
       "",
       "on",
       "unenforced",
       "kill-switch guard is not active"},
      {{.Enabled = true, .Mode = "lockdown"},
       "lockdown",
       "lockdown",
       "unenforced",
       "kill-switch guard is not active"},
      {{.Enabled = true, .AllowLAN = true, .LANPolicy = "all", .LANDiscovery = {"ssdp"}},
       "",
       "on",
       "unenforced",
       "kill-switch guard is not active"},
  };
  for (const Case& c : cases) {
    KillSwitchState n = NormalizeKillSwitchState(c.setting);
    EXPECT_EQ(n.Mode.str(), c.stored_mode);
    // The LAN policy and discovery list are fixed: the all and ssdp given in the last case are
    // replaced, while AllowLAN is kept.
    EXPECT_EQ(n.LANPolicy, "private-subnets");
    EXPECT_EQ(n.LANDiscovery, (std::vector<std::string>{"mdns", "llmnr"}));
    EXPECT_EQ(n.AllowLAN, c.setting.AllowLAN);

    KillSwitchStatus st = DefaultKillSwitchStatusForState(c.setting);
    EXPECT_EQ(st.Enabled, c.setting.Enabled);
    EXPECT_EQ(st.Mode.str(), c.mode);
    EXPECT_EQ(st.Guard.str(), c.guard);
    EXPECT_EQ(st.LastError, c.last_error);
    EXPECT_EQ(st.BlockMode, "ordinary-non-tunnel-block");
    EXPECT_EQ(st.LANPolicy, "private-subnets");
    EXPECT_EQ(st.LANDiscovery, (std::vector<std::string>{"mdns", "llmnr"}));
  }
  // The exact text pins the key order and shows that an empty last error is left out.
  EXPECT_EQ(json::Marshal(DefaultKillSwitchStatusForState({})),
            R"({"enabled":false,"mode":"off","guard":"inactive",)"
            R"("block_mode":"ordinary-non-tunnel-block","allow_lan":false,)"
            R"("lan_policy":"private-subnets","lan_discovery":["mdns","llmnr"]})");
}

TEST(PACVersionTest, NextVersion) {
  auto saved = randomPACVersionFunc;
  // A fixed, non-numeric answer makes it visible when the random fallback was taken.
  randomPACVersionFunc = [] { return std::string("R"); };
  struct Case {
    std::string in, want;
  };
  // Spaces and a plus sign are accepted. 2147483645 can still go up by one, but 2147483646 is the
  // highest version allowed, so it falls back to a random one, as do zero, negative, non-integer
  // and overflowing values.
  for (const Case& c : std::initializer_list<Case>{{"7", "8"},
                                                   {" 41 ", "42"},
                                                   {"+9", "10"},
                                                   {"2147483645", "2147483646"},
                                                   {"2147483646", "R"},
                                                   {"0", "R"},
                                                   {"-3", "R"},
                                                   {"", "R"},
                                                   {"a", "R"},
                                                   {"1.5", "R"},
                                                   {"99999999999999999999", "R"}}) {
    EXPECT_EQ(NextPACVersion(c.in), c.want) << c.in;
  }
  // Only EXPECT checks come before this, so a failed case cannot skip the restore.
  randomPACVersionFunc = saved;
  for (int i = 0; i < 200; ++i) {
    int64_t v = std::stoll(RandomPACVersion());
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 2147483646);
  }
}

}  // namespace
}  // namespace velto::state
