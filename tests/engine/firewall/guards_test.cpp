// The kill-switch guard's statuses and the DNS guard's life on the memory engine.
#include "engine/firewall/guards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/sentinels.h"
#include "engine/firewall/killswitch_filters.h"
#include "engine/firewall/nft_text.h"
#include "platform/machine/winerror.h"
#include "support/memory_filter_engine.h"
#include "support/test_support.h"

namespace velto::firewall {
namespace {

using testing::MemoryFilterEngine;

// Runs the kill-switch guard and the DNS guard over an in-memory filter engine, with a fixed
// answer in place of the tunnel interface lookup. A guard turns a state or a tunnel name into
// filters in that engine, and the tests compare the status it reports with the tables and filter
// counts left behind. Faults are armed on the engine before a call, to see that a failed call is
// reported and leaves the installed set alone. Guards built on the same engine share its tables,
// so the order of calls within one test matters. The real interface lookup has its own test, run
// against the host's interfaces.
InterfaceResolver Resolves(Result<uint32_t> answer) {
  // The context and the name are ignored, so tests using this resolver say nothing about which
  // name the guard asked for.
  return [answer](const Context&, const std::string&) { return answer; };
}

// Each row gets a fresh engine and guard, so a row that needs an installed set enables it itself.
// The resolver answers index 7 throughout, so a tunnel exists in every row.
TEST(KillSwitchGuardStatus, TableRowByRow) {
  const engine::KillSwitchState on{.Enabled = true};
  struct Case {
    const char* where;
    std::function<engine::KillSwitchStatus(MemoryFilterEngine&, KillSwitchGuard&)> run;
    const char* guard;
    // Compared exactly, except when it ends in "injected failure": that ending selects the prefix
    // comparison in the loop below.
    std::string last_error;
  };
  const Case cases[] = {
      {"Status of a disabled state",
       [](MemoryFilterEngine&, KillSwitchGuard& g) {
         // Enabled stays false here. Nothing is installed either, yet the result is inactive with
         // no error, because a disabled kill switch has nothing to enforce.
         return g.Status(Context::Background(), engine::KillSwitchState{.AllowLAN = true});
       },
       "inactive", ""},
      {"Status, filters complete",
       [&](MemoryFilterEngine&, KillSwitchGuard& g) {
         (void)g.Enable(Context::Background(), on);
         return g.Status(Context::Background(), on);
       },
       "active", ""},
      {"Status, filters incomplete",
       [&](MemoryFilterEngine& e, KillSwitchGuard& g) {
         (void)g.Enable(Context::Background(), on);
         // The filter stays in its table but no longer enforces. One such filter among the 40
         // installed is enough to lose the active status.
         e.SetDisabled(KillSwitchFilterKeys().at("Permit inbound on loopback (IPv6)"), true);
         return g.Status(Context::Background(), on);
       },
       "unenforced", "kill-switch nftables guard is not active"},
      {"Status, check failed",
       [&](MemoryFilterEngine& e, KillSwitchGuard& g) {
         // Arms the first engine operation from here on. A check that cannot be carried out is
         // reported as unenforced, never as inactive, and carries its cause in LastError.
         e.FailAt(1);
         return g.Status(Context::Background(), on);
       },
       "unenforced", "kill-switch nftables guard status failed: injected failure"},
      {"Enable, success",
       [&](MemoryFilterEngine&, KillSwitchGuard& g) {
         return g.Enable(Context::Background(), on).Status;
       },
       "active", ""},
      {"Enable, install failed",
       [&](MemoryFilterEngine& e, KillSwitchGuard& g) {
         // The status text for a failed install is generic; the cause travels in the outcome's
         // Err, as the edge-case test below shows.
         e.fail_identity = true;
         return g.Enable(Context::Background(), on).Status;
       },
       "unenforced", "install kill-switch nftables guard failed"},
      {"Disable, success",
       [&](MemoryFilterEngine&, KillSwitchGuard& g) {
         // Nothing was enabled before this, so disabling an already clear engine must count as
         // success.
         return g.Disable(Context::Background()).Status;
       },
       "inactive", ""},
      {"Disable, clear failed",
       [&](MemoryFilterEngine& e, KillSwitchGuard& g) {
         e.FailAt(1);
         return g.Disable(Context::Background()).Status;
       },
       "unenforced", "clear kill-switch nftables guard failed"},
  };
  for (const Case& c : cases) {
    MemoryFilterEngine e;
    KillSwitchGuard g(e, {.resolveInterface = Resolves(7u)});
    engine::KillSwitchStatus s = c.run(e, g);
    EXPECT_EQ(s.Guard, c.guard) << c.where;
    EXPECT_EQ(s.Platform, "nftables") << c.where;
    // The engine's error carries a source location between the fixed prefix and the injected text,
    // so the whole string cannot be compared without tying the test to a line number. A match at
    // position 0 means the message starts with the prefix.
    if (std::string_view(c.last_error).ends_with("injected failure")) {
      EXPECT_EQ(
          s.LastError.rfind("kill-switch nftables guard status failed: Firewall error at ", 0), 0u)
          << c.where << ": " << s.LastError;
    } else {
      EXPECT_EQ(s.LastError, c.last_error) << c.where;
    }
    // The block mode and the platform are the same in all rows, failed and inactive ones included.
    EXPECT_EQ(s.BlockMode, "ordinary-non-tunnel-block") << c.where;
  }
}

// All guards in this test work on one engine and therefore on one kill-switch table. Each
// successful Enable replaces what the guard before it installed, and the counts below depend on
// that sequence.
TEST(KillSwitchGuard, EnableEdgeCases) {
  MemoryFilterEngine e;
  // A disabled state still installs; lockdown is reported as such.
  KillSwitchGuard g(e, {.resolveInterface = Resolves(7u), .tunnelName = "  "});
  killswitch::Outcome out =
      g.Enable(Context::Background(), engine::KillSwitchState{.Mode = "lockdown"});
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Status.Enabled);
  EXPECT_EQ(out.Status.Mode, "lockdown");
  // 34 filters that are present in every install plus 6 permits for the tunnel at index 7; without
  // allow-LAN its 18 filters are absent.
  EXPECT_EQ(e.FilterCount(std::string(kKillSwitchTable)), 40u);

  // No tunnel yet (each missing class): installed without the tunnel permits, and active.
  for (uint32_t code : {platform::kErrorElementNotFound, platform::kErrorFileNotFound,
                        platform::kErrorInvalidParameter}) {
    // These lookup errors mean the tunnel does not exist yet. The guard must still block, so it
    // installs the 34 filters that need no interface index instead of failing.
    KillSwitchGuard missing(e, {.resolveInterface = Resolves(Fail(platform::WinErr(code)))});
    out = missing.Enable(Context::Background(), engine::KillSwitchState{.Enabled = true});
    ASSERT_FALSE(out.Err) << code;
    EXPECT_EQ(e.FilterCount(std::string(kKillSwitchTable)), 34u) << code;
    // The check does not require the tunnel permits; otherwise a kill switch enabled before the
    // tunnel comes up would be reported as unenforced.
    EXPECT_EQ(missing.Status(Context::Background(), {.Enabled = true}).Guard, "active") << code;
  }

  // Any other resolution failure touches nothing.
  KillSwitchGuard broken(e, {.resolveInterface = Resolves(Fail(Error::New("netlink down")))});
  out = broken.Enable(Context::Background(),
                      engine::KillSwitchState{.Enabled = true, .AllowLAN = true});
  // Err keeps the cause and the interface name, while the status text stays generic. No tunnel
  // name was configured for this guard, so the one in the message is its default.
  EXPECT_EQ(out.Err.Message(), "resolve kill-switch tunnel interface \"Velto\": netlink down");
  EXPECT_EQ(out.Status.LastError, "install kill-switch nftables guard failed");
  // Still the set of the last guard without a tunnel. Had this call installed with allow-LAN and
  // no tunnel, the count would be 52.
  EXPECT_EQ(e.FilterCount(std::string(kKillSwitchTable)), 34u);

  // Allow-LAN asked, installed without: not active.
  engine::KillSwitchStatus s = g.Status(Context::Background(), {.Enabled = true, .AllowLAN = true});
  EXPECT_EQ(s.Guard, "unenforced");
  EXPECT_EQ(s.LastError, "kill-switch nftables guard is not active");
}

TEST(KillSwitchGuard, EachInstallWritesItsBatchRootOnlyAndClearRemovesIt) {
  testing::TempDir dir;
  // The test does not create the state directory, so the install has to make it before it can
  // write the batch.
  const std::string path = (dir.path() / "state" / std::string(kKillSwitchBatchFile)).string();
  MemoryFilterEngine e;
  KillSwitchGuard g(e, {.resolveInterface = Resolves(7u), .persistPath = path});
  ASSERT_FALSE(g.Enable(Context::Background(), {.Enabled = true, .AllowLAN = true}).Err);
  // The expected text is rendered separately from the same inputs the guard uses: index 7,
  // allow-LAN and the engine's mark. If any of them differed, the file would not match.
  Result<std::string> batch =
      nft::RenderTable(std::string(kKillSwitchTable), false, KillSwitchFilters(7, true, e.mark));
  ASSERT_TRUE(batch);
  EXPECT_EQ(testing::ReadFile(path), *batch);
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // Masks off the file type and keeps the permission bits: read and write for the owner, nothing
  // for group or others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A failed install leaves the earlier batch.
  e.fail_identity = true;
  // Asks for a state without allow-LAN, whose batch would differ from the stored one, so an
  // overwrite by the failed install would show in the comparison.
  ASSERT_TRUE(g.Enable(Context::Background(), {.Enabled = true}).Err);
  EXPECT_EQ(testing::ReadFile(path), *batch);
  e.fail_identity = false;

  ASSERT_FALSE(g.Disable(Context::Background()).Err);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(InterfaceResolution, ErrorClasses) {
  // The name fits Linux's limit of 15 characters, so the lookup is made and finds nothing. The
  // 40-character name below cannot be an interface name and gets the invalid-parameter class
  // instead. The kill switch takes both for a missing tunnel.
  EXPECT_TRUE(platform::IsWinErr(ResolveInterface(Context::Background(), "velto-none0").error(),
                                 platform::kErrorFileNotFound));
  EXPECT_TRUE(
      platform::IsWinErr(ResolveInterface(Context::Background(), std::string(40, 'x')).error(),
                         platform::kErrorInvalidParameter));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The loopback name would resolve, so the error can come only from the cancelled context.
  EXPECT_TRUE(errors::Is(ResolveInterface(ctx, "lo").error(), ErrCanceled));
  EXPECT_EQ(*ResolveInterface(Context::Background(), "lo"), 1u);
}

TEST(DNSGuard, ApplyReplacesClearEmptiesAndFailuresKeepTheState) {
  MemoryFilterEngine e;
  DNSGuard g(e, {}, Resolves(7u));
  // A blank tunnel name is a successful no-op: no guard becomes active and no table is made.
  ASSERT_TRUE(g.Apply(Context::Background(), "  ", "tunnel"));
  EXPECT_FALSE(g.Active());
  EXPECT_TRUE(e.TableNames().empty());

  ASSERT_TRUE(g.Apply(Context::Background(), " Velto ", "tunnel"));
  ASSERT_EQ(e.TableNames().size(), 1u);
  std::string first = e.TableNames()[0];
  EXPECT_EQ(first.rfind("velto_dnsguard_", 0), 0u);
  // The prefix is followed by 16 characters that differ from one Apply to the next.
  EXPECT_EQ(first.size(), std::string("velto_dnsguard_").size() + 16);
  EXPECT_EQ(e.FilterCount(first), 16u);

  ASSERT_TRUE(g.Apply(Context::Background(), "Velto", "block_no_tunnel"));
  ASSERT_EQ(e.TableNames().size(), 1u);
  // A new name with the count still at one shows that the second Apply built another table and
  // removed the first, rather than editing it.
  EXPECT_NE(e.TableNames()[0], first);
  // Two filters more than the 16 of tunnel mode.
  EXPECT_EQ(e.FilterCount(e.TableNames()[0]), 18u);
  using Packet = MemoryFilterEngine::Packet;
  EXPECT_FALSE(e.Allows(Packet{.family = Family::IPv6, .remote = "2001:db8:77::2"}));
  EXPECT_TRUE(e.Allows(Packet{.remote = "198.51.100.2"}));  // no block-all
  // DNS to one and the same address is refused on an ordinary interface, but passes through
  // interface 7 or, on port 853, from a marked socket.
  EXPECT_FALSE(e.Allows(Packet{.remote = "198.51.100.2", .protocol = 17, .remote_port = 53}));
  EXPECT_TRUE(
      e.Allows(Packet{.if_index = 7, .remote = "198.51.100.2", .protocol = 17, .remote_port = 53}));
  EXPECT_TRUE(e.Allows(Packet{.mark = e.mark, .remote = "198.51.100.2", .remote_port = 853}));

  // A failed open leaves the guard as it was.
  e.fail_identity = true;
  EXPECT_TRUE(platform::IsWinErr(g.Apply(Context::Background(), "Velto", "tunnel").error(),
                                 platform::kErrorNoSuchGroup));
  EXPECT_TRUE(g.Active());
  EXPECT_EQ(e.TableNames().size(), 1u);

  ASSERT_TRUE(g.Clear(Context::Background()));
  EXPECT_FALSE(g.Active());
  EXPECT_TRUE(e.TableNames().empty());
  // Clearing a guard that is already clear succeeds, so callers need not ask Active first.
  EXPECT_TRUE(g.Clear(Context::Background()));

  // Unlike the kill switch, the DNS guard treats a missing tunnel as an error: it returns the
  // failed lookup and stays inactive.
  DNSGuard fresh(e, {}, Resolves(Fail(platform::WinErr(platform::kErrorFileNotFound))));
  Status st = fresh.Apply(Context::Background(), "Velto", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("resolve DNS guard tunnel interface \"Velto\": ", 0), 0u);
  EXPECT_FALSE(fresh.Active());
}

}  // namespace
}  // namespace velto::firewall
