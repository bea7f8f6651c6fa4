// The kill-switch filters, the shared permits and the transaction rules on the memory engine,
// and the key table against its derivation.
#include "engine/firewall/killswitch_filters.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>

#include "base/hex.h"
#include "engine/firewall/rules.h"
#include "support/memory_filter_engine.h"

namespace velto::firewall {
namespace {

using testing::MemoryFilterEngine;
using Packet = MemoryFilterEngine::Packet;
// Installs, checks and clears the kill-switch filters on an in-memory engine, then asks its
// evaluator what the installed set lets through. An install replaces the kill-switch table in one
// transaction, and the check finds filters by key, so the key table ties install, check and clear
// together. Failures are injected at chosen engine operations to show that a transaction takes
// effect whole or not at all. The shared loopback and acquisition permits are also run alone,
// through a session and a target, as a caller with its own table would use them.
const std::string kTable(kKillSwitchTable);

engine::KillSwitchState Lan(bool allow) {
  return engine::KillSwitchState{.Enabled = true, .AllowLAN = allow};
}

// A key is "ks-" and the first four bytes of the SHA-256 of the display name in hex, 11 characters
// in all. Renaming a filter therefore changes its key, and the table must be changed with it.
TEST(KillSwitchKeys, TableEqualsItsDerivationFromTheDisplayNames) {
  const auto& keys = KillSwitchFilterKeys();
  EXPECT_EQ(keys.size(), 58u);
  std::set<std::string> distinct;
  for (const auto& [name, key] : keys) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
    EXPECT_EQ(key, "ks-" + hex::Encode(std::span<const uint8_t>(digest, 4))) << name;
    distinct.insert(key);
  }
  // Four bytes of a digest can collide, and two filters under one key could not be told apart by a
  // lookup, so distinctness is checked rather than assumed.
  EXPECT_EQ(distinct.size(), 58u);
  // Every filter an install makes has its key, and the table holds no other name.
  std::set<std::string> made;
  // A nonzero tunnel index together with allow-LAN gives the largest set, so it covers the names
  // of the smaller installs too.
  for (const Filter& f : KillSwitchFilters(7, true, 1)) made.insert(f.name);
  EXPECT_EQ(made.size(), 58u);
  // Both sides hold 58 names, so finding each table name among the made ones proves the two sets
  // equal.
  for (const auto& [name, key] : keys) EXPECT_TRUE(made.contains(name)) << name;
  EXPECT_TRUE(made.contains("Permit IPv6 acquisition control type 133"));
}

// The four counts come from three groups: 34 filters in any install, 6 more with a tunnel and 18
// more with allow-LAN. With both, 34 + 6 + 18 = 58.
TEST(KillSwitchFilters, InstallCountsByTunnelAndLan) {
  struct Case {
    // Zero stands for no tunnel.
    uint32_t index;
    bool lan;
    size_t want;
  };
  for (const Case& c :
       {Case{0, false, 34}, Case{0, true, 52}, Case{7, false, 40}, Case{7, true, 58}}) {
    MemoryFilterEngine e;
    ASSERT_TRUE(InstallKillSwitchGuard(e, c.index, Lan(c.lan)));
    std::string where = "index " + std::to_string(c.index) + " lan " + std::to_string(c.lan);
    EXPECT_EQ(e.FilterCount(kTable), c.want) << where;
    Result<bool> active = KillSwitchGuardActive(e, Lan(c.lan));
    ASSERT_TRUE(active) << where;
    EXPECT_TRUE(*active) << where;  // the tunnel permits are not required
  }
}

// In each row the install succeeds and the check itself runs without error, but its answer must be
// false. Extra LAN permits count against the set just as missing or disabled filters do.
TEST(KillSwitchFilters, CheckFindsWhatNoLongerEnforces) {
  const auto& keys = KillSwitchFilterKeys();
  struct Case {
    const char* where;
    bool installed_lan;
    // Differs from installed_lan in the first two rows, which show that the check compares the set
    // with the wanted state in both directions.
    bool checked_lan;
    // Null where the mismatch between installed and checked state is the whole case.
    std::function<void(MemoryFilterEngine&)> tamper;
  };
  const Case cases[] = {
      {"allow-LAN installed, checked without", true, false, nullptr},
      {"installed without allow-LAN, checked with", false, true, nullptr},
      {"a required filter disabled", false, false,
       [&](MemoryFilterEngine& e) {
         // The filter is still listed under its key after this, so looking for its presence alone
         // would miss the change.
         e.SetDisabled(keys.at("Block Velto kill-switch ordinary outbound (IPv4)"), true);
       }},
      {"the forward block disabled", false, false,
       [&](MemoryFilterEngine& e) {
         e.SetDisabled(keys.at("Block Velto kill-switch ordinary forwarded (IPv6)"), true);
       }},
      {"a DNS block disabled", true, true,
       [&](MemoryFilterEngine& e) {
         e.SetDisabled(keys.at("Block Velto kill-switch ordinary DNS outbound UDP/53 (IPv6)"),
                       true);
       }},
      {"a LAN permit planted elsewhere without LAN", false, false,
       [&](MemoryFilterEngine& e) {
         // The kill-switch table itself is intact here. The planted permit carries a LAN key in
         // another table, so the check has to look for forbidden keys beyond its own table.
         e.Plant("other", Filter{.key = keys.at("Permit Velto kill-switch mDNS (IPv4)"),
                                 .name = "x",
                                 .action = Action::Permit});
       }},
  };
  for (const Case& c : cases) {
    MemoryFilterEngine e;
    ASSERT_TRUE(InstallKillSwitchGuard(e, 7, Lan(c.installed_lan))) << c.where;
    if (c.tamper) c.tamper(e);
    Result<bool> active = KillSwitchGuardActive(e, Lan(c.checked_lan));
    ASSERT_TRUE(active) << c.where;
    EXPECT_FALSE(*active) << c.where;
  }
}

TEST(KillSwitchFilters, InstallReplacesAndAFailedInstallKeepsTheEarlierSet) {
  MemoryFilterEngine e;
  ASSERT_TRUE(InstallKillSwitchGuard(e, 7, Lan(true)));
  ASSERT_TRUE(InstallKillSwitchGuard(e, 0, Lan(false)));
  // The total over all tables: 58 filters went and 34 came. Had the second install added to the
  // first, there would be 92.
  EXPECT_EQ(e.TotalFilters(), 34u);

  e.fail_identity = true;
  Status failed = InstallKillSwitchGuard(e, 7, Lan(true));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(platform::IsWinErr(failed.error(), platform::kErrorNoSuchGroup));
  EXPECT_EQ(e.TotalFilters(), 34u);
  // The surviving set must still enforce, not merely have the right size.
  EXPECT_TRUE(*KillSwitchGuardActive(e, Lan(false)));

  // Failure at every later step of the transaction leaves the earlier set as well.
  e.fail_identity = false;
  // n runs through 2, 9, 16, 23, 30, 37 and 44. Installing 58 filters takes more operations than
  // that, so each armed failure falls inside the transaction.
  for (int n = 2; n <= 50; n += 7) {
    e.FailAt(n);
    Status st = InstallKillSwitchGuard(e, 7, Lan(true));
    // Disarms the fault before the checks and the next round, so it cannot hit an operation
    // outside the install.
    e.FailAt(0);
    ASSERT_FALSE(st) << "failure at operation " << n;
    EXPECT_EQ(e.TotalFilters(), 34u) << "failure at operation " << n;
  }
}

TEST(KillSwitchFilters, ClearRemovesTheTableAndKeyedFiltersElsewhere) {
  // With no table and no keyed filter to remove, clearing still succeeds.
  MemoryFilterEngine empty;
  EXPECT_TRUE(ClearKillSwitchGuard(empty));

  MemoryFilterEngine e;
  ASSERT_TRUE(InstallKillSwitchGuard(e, 7, Lan(true)));
  // A second holder of a kill-switch key, outside the kill-switch table. Clear has to find it by
  // key, since dropping its own table would leave it behind.
  e.Plant("other", Filter{.key = KillSwitchFilterKeys().at("Permit outbound on loopback (IPv4)"),
                          .name = "x"});
  // Has no kill-switch key, so it belongs to someone else and must survive, and its table with it.
  e.Plant("other", Filter{.name = "unkeyed"});
  ASSERT_TRUE(ClearKillSwitchGuard(e));
  EXPECT_EQ(e.TableNames(), std::vector<std::string>{"other"});
  EXPECT_EQ(e.FilterCount("other"), 1u);
  EXPECT_FALSE(*KillSwitchGuardActive(e, Lan(false)));
}

// A dynamic session owns what it adds: closing it removes the table. What a non-dynamic session
// commits stays after the close, as the kill switch needs when its process ends.
TEST(FirewallBase, DynamicSessionLeavesNothingPersistentStays) {
  MemoryFilterEngine e;
  {
    auto s = e.Open(true);
    ASSERT_TRUE(s);
    // No key map is given, so the filters are added without persistent keys; they vanish with the
    // session and need not be found again.
    Target t{.session = **s, .table = "velto_dnsguard_test"};
    // The returned status decides the outcome: success commits, and the first failed add ends the
    // function early and rolls back everything before it.
    ASSERT_TRUE(RunTransaction(**s, [&]() -> Status {
      if (Status a = (*s)->AddTable("velto_dnsguard_test"); !a) return a;
      if (Status a = PermitLoopback(t, 15); !a) return a;
      return PermitAcquisition(t, 15);
    }));
    // Four loopback permits and ten for address acquisition.
    EXPECT_EQ(e.FilterCount("velto_dnsguard_test"), 14u);
  }
  // The session went out of scope with the block above and took its table along.
  EXPECT_TRUE(e.TableNames().empty());

  ASSERT_TRUE(InstallKillSwitchGuard(e, 0, Lan(false)));  // its session is closed by now
  // A separate session reads the filter back, so what it sees was committed to the engine and not
  // held by the installing session.
  auto reader = e.Open(false);
  auto got =
      (*reader)->GetFilterByKey(KillSwitchFilterKeys().at("Permit DHCPv6 client acquisition"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->table, kTable);
  // An unknown key gives ErrNotFound, which a caller can tell apart from a failed read.
  EXPECT_TRUE(errors::Is((*reader)->GetFilterByKey("ks-00000000").error(), ErrNotFound));
}

TEST(FirewallBase, FailedLastAddLeavesNothingAndErrorsAreLocatedOnce) {
  MemoryFilterEngine e;
  auto s = e.Open(false);
  ASSERT_TRUE(s);
  Target t{.session = **s, .table = "t"};
  // Begin, AddTable, then the loopback permits' four adds: the fourth fails.
  e.FailAt(6);
  // Begin is operation 1, AddTable 2 and the adds 3 to 6, so the table and three filters are
  // already in the transaction when the failure comes.
  Status st = RunTransaction(**s, [&]() -> Status {
    if (Status a = (*s)->AddTable("t"); !a) return a;
    return PermitLoopback(t, 15);
  });
  e.FailAt(0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(e.TableNames().empty());
  const std::string& msg = st.error().Message();
  EXPECT_EQ(msg.rfind("Firewall error at rules.cpp:", 0), 0u) << msg;
  // The location prefix stands at position 0 and the search from position 1 finds no other, so
  // passing the error up through the permit helper and the transaction adds no second location.
  EXPECT_EQ(msg.find("Firewall error", 1), std::string::npos) << msg;
  EXPECT_NE(msg.find("injected failure"), std::string::npos) << msg;

  // A persistent target without a key for a name.
  std::map<std::string, std::string> none;
  // A map that is present but empty differs from no map: with one, each filter must find its key
  // by name, and a missing key is an error instead of an unkeyed filter.
  Target keyed{.session = **s, .table = "t", .keys = &none};
  // The transaction is driven by hand here, so it has to be ended by hand as well. Table "t" can
  // be added again because the failed transaction above left none.
  ASSERT_TRUE((*s)->Begin());
  ASSERT_TRUE((*s)->AddTable("t"));
  Status missing = PermitLoopback(keyed, 15);
  (*s)->Abort();
  ASSERT_FALSE(missing);
  // This error names the filter and, unlike an engine failure, has no location prefix.
  EXPECT_EQ(missing.error().Message(),
            "missing persistent filter key for \"Permit outbound on loopback (IPv4)\"");
}

// Reads the installed set as a policy: for each packet the evaluator's decision is compared with
// the wanted one, covering outbound, inbound and forwarded traffic.
TEST(FirewallEvaluator, KillSwitchDecisions) {
  MemoryFilterEngine e;
  ASSERT_TRUE(InstallKillSwitchGuard(e, 7, Lan(true)));
  struct Case {
    const char* where;
    Packet p;
    bool allowed;
  };
  const uint32_t mark = e.mark;
  const Case cases[] = {
      {"DNS to a LAN resolver", Packet{.remote = "192.168.1.1", .protocol = 17, .remote_port = 53},
       false},
      {"DNS over TLS to a LAN host", Packet{.remote = "192.168.1.1", .remote_port = 853}, false},
      {"mDNS", Packet{.remote = "224.0.0.251", .protocol = 17, .remote_port = 5353}, true},
      {"LLMNR v6",
       Packet{.family = Family::IPv6, .remote = "ff02::1:3", .protocol = 17, .remote_port = 5355},
       true},
      {"LAN web", Packet{.remote = "192.168.77.2"}, true},
      {"internet web", Packet{.remote = "198.51.100.2"}, false},
      {"internet web inbound", Packet{.direction = Direction::Inbound, .remote = "198.51.100.2"},
       false},
      {"reply of a permitted flow",
       Packet{.direction = Direction::Inbound, .remote = "198.51.100.2", .established = true},
       true},
      {"TUN, DNS",
       Packet{.if_index = 7, .remote = "203.0.113.9", .protocol = 17, .remote_port = 53}, true},
      {"TUN, v6", Packet{.family = Family::IPv6, .if_index = 7, .remote = "2001:db8::9"}, true},
      {"marked, DNS",
       Packet{.mark = mark, .remote = "198.51.100.2", .protocol = 17, .remote_port = 53}, true},
      {"marked, inbound",
       Packet{.direction = Direction::Inbound, .mark = mark, .remote = "198.51.100.2"}, true},
      {"loopback", Packet{.loopback = true, .remote = "127.0.0.1", .remote_port = 53}, true},
      {"neighbour solicitation out",
       Packet{.family = Family::IPv6, .remote = "ff02::1:ff00:2", .protocol = 58, .icmp_type = 135},
       true},
      {"echo request v6 out",
       Packet{.family = Family::IPv6, .remote = "2001:db8:77::2", .protocol = 58, .icmp_type = 128},
       false},
      {"DHCP request",
       Packet{.remote = "255.255.255.255", .protocol = 17, .local_port = 68, .remote_port = 67},
       true},
      {"forwarded to the internet",
       Packet{.direction = Direction::Forward, .remote = "198.51.100.2"}, false},
      {"forwarded v6 to the internet",
       Packet{.direction = Direction::Forward, .family = Family::IPv6, .remote = "2001:db8::9"},
       false},
      {"forwarded into the TUN",
       Packet{.direction = Direction::Forward, .if_index = 7, .remote = "203.0.113.9"}, true},
      {"forwarded DNS into the TUN",
       Packet{.direction = Direction::Forward,
              .if_index = 7,
              .remote = "203.0.113.53",
              .protocol = 17,
              .remote_port = 53},
       true},
      {"forwarded to LAN web", Packet{.direction = Direction::Forward, .remote = "192.168.77.2"},
       true},
      {"forwarded v6 to LAN web",
       Packet{.direction = Direction::Forward, .family = Family::IPv6, .remote = "fd77::2"}, true},
      {"forwarded DNS to a LAN resolver",
       Packet{.direction = Direction::Forward,
              .remote = "192.168.1.1",
              .protocol = 17,
              .remote_port = 53},
       false},
      {"forwarded reply of a permitted flow",
       Packet{.direction = Direction::Forward, .remote = "10.9.0.2", .established = true}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(e.Allows(c.p), c.allowed) << c.where;

  // A second engine without allow-LAN: discovery multicast and LAN web, allowed above, are now
  // refused, and so is traffic forwarded to the LAN.
  MemoryFilterEngine no_lan;
  ASSERT_TRUE(InstallKillSwitchGuard(no_lan, 7, Lan(false)));
  EXPECT_FALSE(no_lan.Allows(Packet{.remote = "224.0.0.251", .protocol = 17, .remote_port = 5353}));
  EXPECT_FALSE(no_lan.Allows(Packet{.remote = "192.168.77.2"}));
  EXPECT_FALSE(no_lan.Allows(Packet{.direction = Direction::Forward, .remote = "192.168.77.2"}));
}

}  // namespace
}  // namespace velto::firewall
