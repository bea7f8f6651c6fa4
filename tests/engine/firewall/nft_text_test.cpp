// The nftables text of the kill switch: the install batch against its golden files and the
// kernel's parser, and the listing read back.
#include "engine/firewall/nft_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/firewall/killswitch_filters.h"
#include "sockets/socketopt/socketopt.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::firewall::nft {
namespace {

namespace fs = std::filesystem;

std::string InstallBatch(bool lan) {
  Result<std::string> text = RenderTable(std::string(kKillSwitchTable), false,
                                         KillSwitchFilters(7, lan, socketopt::kServiceSocketMark));
  EXPECT_TRUE(text);
  return text ? *text : "";
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(KillSwitchBatch, MatchesGoldenFilesAndTheKernelAcceptsIt) {
  for (bool lan : {false, true}) {
    fs::path golden = fs::path(VELTO_FIREWALL_TESTDATA) /
                      (lan ? "killswitch_tun7_lan.nft" : "killswitch_tun7.nft");
    std::string batch = InstallBatch(lan);
    if (std::getenv("VELTO_UPDATE_GOLDEN") != nullptr) testing::WriteFile(golden, batch);
    EXPECT_EQ(batch, ReadAll(golden)) << golden;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the kernel's check in a namespace";
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const char* file : {"killswitch_tun7.nft", "killswitch_tun7_lan.nft"}) {
    fs::path golden = fs::path(VELTO_FIREWALL_TESTDATA) / file;
    Status st = (*ns)->Run({"nft", "-c", "-f", golden.string()});
    EXPECT_TRUE(st) << file << ": " << (st ? "" : st.error().Message());
  }
}

TEST(KillSwitchBatch, RefusesNamesNftCannotCarry) {
  Filter f{.name = "quote \" inside"};
  EXPECT_FALSE(RenderTable("velto_x", false, {f}));
  EXPECT_FALSE(RenderTable("bad name", false, {}));
}

TEST(NftListing, KeyedRulesJudgedAgainstWhatWasWritten) {
  // A listing as nft prints it: one kept rule, one verdict flipped, one in an unhooked chain,
  // one without a key.
  const char* doc = R"({"nftables": [
    {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
    {"table": {"family": "inet", "name": "velto_killswitch", "handle": 3}},
    {"chain": {"family": "inet", "table": "velto_killswitch", "name": "output", "handle": 2,
               "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}},
    {"chain": {"family": "inet", "table": "velto_killswitch", "name": "input", "handle": 3,
               "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "output", "handle": 7,
              "comment": "ks-0123abcd Block one", "expr": [
                {"match": {"op": "==", "left": {"meta": {"key": "nfproto"}}, "right": "ipv6"}},
                {"jump": {"target": "block_reject"}}]}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "output", "handle": 8,
              "comment": "ks-0123abce Block two", "expr": [
                {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}},
                           "right": "1.2.3.4"}}, {"accept": null}]}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "input", "handle": 9,
              "comment": "ks-0123abcf Permit in", "expr": [
                {"match": {"op": "==", "left": {"meta": {"key": "nfproto"}}, "right": "ipv4"}},
                {"accept": null}]}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "input", "handle": 10,
              "comment": "no key here", "expr": [{"drop": null}]}}
  ]})";
  Result<Listing> l = ParseListing(doc);
  ASSERT_TRUE(l) << l.error().Message();
  std::vector<FilterInfo> got = KeyedFilters(*l);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "ks-0123abcd");
  EXPECT_EQ(got[0].name, "Block one");
  EXPECT_EQ(got[0].action, Action::Block);
  EXPECT_EQ(got[0].layer, (Layer{Direction::Outbound, Family::IPv6}));
  EXPECT_FALSE(got[0].disabled);
  EXPECT_EQ(got[1].action, Action::Permit);
  EXPECT_EQ(got[1].layer.family, Family::IPv4);
  EXPECT_TRUE(got[2].disabled) << "the input chain's policy is no longer accept";

  for (const char* bad : {"", "[]", "{\"nftables\": 3}", "{\"nftables\": [1]}", "{"}) {
    EXPECT_FALSE(ParseListing(bad)) << bad;
  }
  EXPECT_EQ(CommentKey("ks-0123abcd Name"), "ks-0123abcd");
  EXPECT_EQ(CommentKey("ks-0123abcz Name"), "");
  EXPECT_EQ(CommentKey("Block Velto"), "");
}

}  // namespace
}  // namespace velto::firewall::nft
