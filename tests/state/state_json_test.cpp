// The state file's JSON form: a hand-made golden file must read and write back byte for byte,
// exactly as the store writes it (indented by two spaces, one trailing line feed).
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "state/state.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

std::string Golden() {
  return testing::ReadFile(testing::SourceDir() / "tests/state/testdata/state.json");
}

// Mirrors the store's own output format, so a comparison with the golden text also covers
// indentation, key order and the final line feed.
std::string StoreForm(const PersistentState& st) {
  return json::MarshalIndent(st, "", "  ") + "\n";
}

TEST(StateJSONTest, GoldenFileRoundTripsByteForByte) {
  const std::string golden = Golden();
  // Read as the store reads: onto the default state.
  PersistentState st = DefaultPersistentState();
  auto s = json::Unmarshal(golden, st);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(StoreForm(st), golden);

  // What the fixture holds arrived in the right fields.
  EXPECT_EQ(st.Mode.SystemProxy, "lock-on");  // legacy word kept until the store migrates it
  EXPECT_TRUE(st.Mode.LocalNetwork.empty());
  EXPECT_TRUE(st.KillSwitch.Enabled);
  EXPECT_FALSE(st.KillSwitch.AllowLAN);
  ASSERT_TRUE(st.Protected.has_value());
  EXPECT_EQ(st.Protected->CatalogNodeHosts.size(), 3u);
  // An empty host keeps its slot in the list, so the three hosts still line up by index with the
  // three nodes.
  EXPECT_EQ(st.Protected->CatalogNodeHosts[1], "");
  ASSERT_EQ(st.Catalog.Nodes.size(), 3u);
  // An empty tag list and an absent one are different values. Node 0 must write "tags": [] again
  // and node 1 must write no key, or the bytes would no longer match.
  EXPECT_TRUE(st.Catalog.Nodes[0].Tags.has_value() && st.Catalog.Nodes[0].Tags->empty());
  EXPECT_FALSE(st.Catalog.Nodes[1].Tags.has_value());
  EXPECT_EQ(st.Catalog.Nodes[1].Name, "Hong Kong & Macau <2>");
  // The same holds for the latency: a stored 0 is a value, while a missing key reads as no value.
  EXPECT_EQ(st.Catalog.Nodes[0].PingMs, 0);
  EXPECT_FALSE(st.Catalog.Nodes[1].PingMs.has_value());
  ASSERT_TRUE(st.CachedUserInfo && st.CachedUserInfo->MaxDeviceCount);
  EXPECT_EQ(*st.CachedUserInfo->MaxDeviceCount, 0);
  // The fraction is kept down to the last nanosecond digit.
  EXPECT_EQ(st.UserInfoRefreshedAt, Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789));
  EXPECT_EQ(st.Catalog.Tabs[0].Groups[0].Subgroups[0].NodeIDs.size(), 2u);
  // The default state has stale set to true, so false here proves that the file's value replaced
  // the default.
  EXPECT_FALSE(st.Catalog.Stale);
  EXPECT_EQ(st.StoreRevision, 0u);

  // Compact output reads back to the same record.
  PersistentState again;
  // This read starts from an empty state, not the default one, so a match shows that the written
  // text carries every value by itself and leans on no default.
  ASSERT_TRUE(json::Unmarshal(json::Marshal(st), again));
  EXPECT_EQ(StoreForm(again), golden);
}

// Comparing the whole string fixes the key order as well as the set of keys. Zero times are
// written as year 1 and some empty records as {}, while others, such as "update" and
// "kill_switch", are left out altogether.
TEST(StateJSONTest, EmptyStateWritesOnlyItsAlwaysWrittenKeys) {
  EXPECT_EQ(json::Marshal(PersistentState{}),
            R"({"version":0,"api_domains_cdn_updated_at":"0001-01-01T00:00:00Z","auth_state":"",)"
            R"("auth_tokens":{},"remember_me":false,"mode":{},"last_connect_target":{},)"
            R"("catalog":{"last_updated":"0001-01-01T00:00:00Z","stale":false},)"
            R"("last_refresh_attempt":"0001-01-01T00:00:00Z"})");
  // The default state adds the keys whose values are no longer empty, such as "auto_connect" and
  // "proxy_listeners"; "auth_tokens" and "last_connect_target" stay as {}.
  EXPECT_EQ(
      json::Marshal(DefaultPersistentState()),
      R"({"version":1,"api_domains_cdn_updated_at":"0001-01-01T00:00:00Z",)"
      R"("auth_state":"logged_out","auth_tokens":{},"remember_me":false,)"
      R"("mode":{"transport":"auto","policy":"global","local_proxy":"on"},)"
      R"("auto_connect":"off","tcp_fast_open":"auto","last_connect_target":{},)"
      R"("catalog":{"last_updated":"0001-01-01T00:00:00Z","stale":true},)"
      R"("proxy_listeners":[{"name":"local-socks","scheme":"socks5","address":"127.0.0.1:1080"},)"
      R"({"name":"local-http","scheme":"http","address":"127.0.0.1:1080"}],)"
      R"("last_refresh_attempt":"0001-01-01T00:00:00Z"})");
}

// A record that is left out while all its fields are zero appears as soon as one is set, and then
// its zero times are written too. Setting only LastCheckedAt therefore also brings out
// "last_notified_at" with the year 1 value, whereas the false flags of "kill_switch" stay out.
TEST(StateJSONTest, OmitZeroRecordsAppearOnceAnyFieldIsSet) {
  PersistentState st;
  st.Update.LastCheckedAt = Time::FromCivil(2024, 1, 1);
  st.KillSwitch.LANDiscovery = {"mdns"};
  st.Mode.LastProxySplitProfile.GFWList = true;
  std::string text = json::Marshal(st);
  EXPECT_NE(text.find(R"("update":{"last_checked_at":"2024-01-01T00:00:00Z",)"
                      R"("last_notified_at":"0001-01-01T00:00:00Z"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("kill_switch":{"lan_discovery":["mdns"],)"
                      R"("updated_at":"0001-01-01T00:00:00Z"})"),
            std::string::npos)
      << text;
  // The closing braces are part of the searched text, so "mode" must hold nothing but the split
  // profile.
  EXPECT_NE(text.find(R"("mode":{"last_proxy_split_profile":{"gfwlist":true}})"), std::string::npos)
      << text;
}

// The caller uid of a configuration target is its own key, left out when empty, so files
// written before it (the golden file) read and write back unchanged.
TEST(StateJSONTest, TheLastConnectTargetsUIDIsWrittenOnlyWhenSet) {
  LastConnectTarget t{.Kind = "config", .Value = "/home/u/node.json", .UID = "1000"};
  EXPECT_EQ(json::Marshal(t), R"({"kind":"config","value":"/home/u/node.json","uid":"1000"})");
  LastConnectTarget back;
  ASSERT_TRUE(json::Unmarshal(R"({"kind":"config","value":"/x","uid":"65534"})", back));
  EXPECT_EQ(back.UID, "65534");
  t.UID.clear();
  EXPECT_EQ(json::Marshal(t), R"({"kind":"config","value":"/home/u/node.json"})");
}

// Each case swaps one value in the golden text for one that its field cannot take. The read must
// fail with a TypeError that names the full path of the field, list index included.
TEST(StateJSONTest, WrongTypedValueRejectsTheWholeFile) {
  const std::string golden = Golden();
  struct Case {
    std::string from, to, field;
  };
  // The replacements are all well-formed JSON, so the error has to come from the field and not
  // from the syntax: a fraction for a whole number, an object for a list, a word for a time, and
  // 1e400, which is beyond the range of a double.
  const Case cases[] = {
      {R"("remember_me": false)", R"("remember_me": "false")", "remember_me"},
      {R"("signalLevel": 80)", R"("signalLevel": 80.5)", "catalog.nodes[0].signalLevel"},
      {R"("kind": "smart")", R"("kind": 5)", "last_connect_target.kind"},
      {R"("tags": [])", R"("tags": {})", "catalog.nodes[0].tags"},
      {R"("updated_at": "2024-04-30T22:15:00Z")", R"("updated_at": "yesterday")",
       "kill_switch.updated_at"},
      {R"("version": 1)", R"("version": 1e400)", "version"},
  };
  for (const Case& c : cases) {
    std::string text = golden;
    // The first match is the one replaced, which is why the expected paths for "signalLevel" and
    // "tags" point at node 0.
    size_t at = text.find(c.from);
    // Stops the case if the golden file no longer holds the text, since an unchanged file would
    // read without error.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    PersistentState st;
    auto s = json::Unmarshal(text, st);
    ASSERT_FALSE(s) << c.to;
    const auto* te = errors::As<json::TypeError>(s.error());
    ASSERT_NE(te, nullptr) << s.error().Message();
    EXPECT_EQ(te->field, c.field) << s.error().Message();
  }
}

}  // namespace
}  // namespace velto::state
