// Smart selection and selector matching, as tables over one cached catalog; and the pure parts of
// connect, WireGuard registration and heartbeat replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "catalogapi/catalogapi.h"
#include "http/http.h"

namespace velto::catalogapi {
namespace {

// Builds a group without node IDs; tests that need some assign them afterwards.
state::CatalogGroup G(int64_t id, std::string name, std::string code,
                      std::vector<state::CatalogGroup> subs = {}) {
  state::CatalogGroup g;
  g.ID = id;
  g.Name = std::move(name);
  g.Code = std::move(code);
  g.Subgroups = std::move(subs);
  return g;
}

// Sets just the fields that selection reads. Host and latency keep their defaults.
state::Node N(std::string id, std::string name, std::string region) {
  state::Node n;
  n.ID = std::move(id);
  n.Name = std::move(name);
  n.Region = std::move(region);
  return n;
}

// The shared catalog for the selection tests. An empty role leaves CachedUserInfo unset, which is
// not the same as a user with a blank role; the token is there either way.
state::PersistentState Cached(std::string role) {
  state::PersistentState st;
  if (!role.empty()) {
    st.CachedUserInfo = state::UserInfo{};
    st.CachedUserInfo->Role = role;
  }
  st.AuthTokens.AccessToken = "at-1";
  // The entries are chosen to collide: Shared exists in FREE and as a VIP subgroup, one tab type
  // is padded and in lower case, VIP occurs twice, and some groups have the ID 0. Adding or
  // reordering entries can change which match wins in the tables below.
  st.Catalog.Tabs = {
      {"FREE", {}, {G(11, "Japan", "jp"), G(12, "Shared", "shared"), G(13, "Germany", "de")}},
      {"VIP",
       {},
       {G(21, "Hong Kong", "hk", {G(211, "Kowloon", "kln"), G(212, "Shared", "sh2")}),
        G(0, "Unnumbered", "unn", {G(0, "Inner", "inner")}),
        G(22, "United States", "us", {G(221, "California", "ca"), G(7, "Seven", "seven")})}},
      {" svip ", {}, {G(31, "Singapore", "sg"), G(32, "Premium Only", "prem")}},
      {"VIP", {}, {G(99, "Second VIP tab", "second")}},
      {"FAVORITE", {}, {G(41, "My Favs", "myfav")}},
  };
  // Regions differ in case and padding on purpose, so that jp covers 101 and 102, and sg covers
  // 301 and 302. Some regions are also group codes, such as hk, which tests which of the two wins.
  st.Catalog.Nodes = {N("101", "Tokyo Free 1", "JP"),  N("102", "Osaka Free 1", "jp"),
                      N("201", "Hong Kong 1", "HK"),   N("42", "Forty Two", "DE"),
                      N("301", "Singapore 1", " SG "), N("302", "Singapore 2", "sg")};
  return st;
}

// The expected outcome of one selector. Channel 0 leaves the choice of node to the backend. Group
// and type are optional because an unset value differs from a zero: unnumbered:inner expects group
// 0 to be present. A requested node of * means any node of the region.
struct Want {
  std::string kind;
  std::string channel = "0";
  std::optional<int64_t> group;
  std::optional<int64_t> type;
  std::string tab, code, parent;
  int64_t id = 0;
  std::string requested;  // requested node id
};

TEST(SmartSelectionTest, SelectorsResolveAsTheTableSays) {
  struct Case {
    std::string role, selector;
    bool group_only;
    Want want;
  };
  // An explicit tab prefix reaches tabs that a bare name doesn't: svip:prem works for a VIP
  // account. A group beats a region, so hk gives group 21 although node 201 is in region HK. A
  // number that no group bears is taken as a node ID, even an unknown one like 777. Selectors are
  // matched in lower case and reported so, except for a node name, which is reported as the
  // catalog spells it.
  const std::vector<Case> cases = {
      {"VIP", "", false, {"default"}},
      {"VIP", "   ", false, {"default"}},
      {"VIP", "VIP", false, {"tab", "0", {}, 2, "vip"}},
      {"VIP", "fav", false, {"tab", "0", {}, 4, "favorite"}},
      {"VIP", "Favorite", false, {"tab", "0", {}, 4, "favorite"}},
      {"VIP", "vip hk", false, {"tab-group", "0", 21, 2, "vip", "hk", "", 21}},
      {"VIP", "vip:Kowloon", false, {"tab-subgroup", "0", 211, 2, "vip", "kowloon", "", 211}},
      {"VIP", "vip:#7", false, {"tab-subgroup", "0", 7, 2, "vip", "#7", "", 7}},
      {"VIP", "svip:prem", false, {"tab-group", "0", 32, 1, "svip", "prem", "", 32}},
      {"", "fav:myfav", false, {"tab-group", "0", 41, 4, "favorite", "myfav", "", 41}},
      {"VIP", "hk:kln", false, {"nested-subgroup", "0", 211, {}, "", "kln", "hk", 211}},
      {"VIP",
       "unnumbered:inner",
       false,
       {"nested-subgroup", "0", 0, {}, "", "inner", "unnumbered", 0}},
      {"VIP", "Hong Kong", false, {"group", "0", 21, {}, "", "hong kong", "", 21}},
      {"VIP", "california", false, {"subgroup", "0", 221, {}, "", "california", "", 221}},
      // An earlier tab beats a later one: the VIP subgroup before the FREE top-level group.
      {"VIP", "shared", false, {"subgroup", "0", 212, {}, "", "shared", "", 212}},
      {"", "shared", false, {"group", "0", 12, {}, "", "shared", "", 12}},
      {"NORMAL", "sg", false, {"group", "0", 31, {}, "", "sg", "", 31}},
      {"VIP", "21", true, {"group", "0", 21, {}, "", "21", "", 21}},
      {"VIP", "201", false, {"node-id", "201", {}, {}, "", "201", "", 201, "201"}},
      {"VIP", "777", false, {"node-id", "777", {}, {}, "", "777", "", 777, "777"}},
      {"VIP", "hk", false, {"group", "0", 21, {}, "", "hk", "", 21}},
      {"", "JP", false, {"group", "0", 11, {}, "", "jp", "", 11}},
      // A VIP account does not search the SVIP tab, so sg is a region.
      {"VIP", "SG", false, {"region", "", {}, {}, "", "sg", "", 0, "*"}},
      {"VIP", "  forty TWO ", false, {"node-name", "42", {}, {}, "", "Forty Two", "", 0, "42"}},
  };
  for (const Case& c : cases) {
    Result<smartResolution> r = resolveSmartSelectionMode(c.selector, c.group_only, Cached(c.role));
    ASSERT_TRUE(r) << c.role << " " << c.selector << ": " << r.error().Message();
    const Want& w = c.want;
    const std::string where = c.role + " '" + c.selector + "'";
    EXPECT_EQ(r->Match.Kind.str(), w.kind) << where;
    // The node within a region is chosen at random, so the table can't name one. Both 301 and 302
    // are right, as long as the channel and the requested node agree.
    if (w.requested == "*") {
      // A region: some node of that region, and the request names it.
      EXPECT_TRUE(r->Selection.RequestedNode.ID == "301" || r->Selection.RequestedNode.ID == "302")
          << where;
      EXPECT_EQ(r->Selection.ChannelID, r->Selection.RequestedNode.ID) << where;
    } else {
      EXPECT_EQ(r->Selection.ChannelID, w.channel) << where;
      EXPECT_EQ(r->Selection.RequestedNode.ID, w.requested) << where;
    }
    // Compares optionals, so a group that is set to 0 and one that is not set count as different.
    EXPECT_EQ(r->Selection.GroupID, w.group) << where;
    EXPECT_EQ(r->Selection.TypeID, w.type) << where;
    EXPECT_EQ(r->Match.Tab, w.tab) << where;
    EXPECT_EQ(r->Match.Code, w.code) << where;
    EXPECT_EQ(r->Match.Parent, w.parent) << where;
    EXPECT_EQ(r->Match.ID, w.id) << where;
  }
}

TEST(SmartSelectionTest, FailuresAsTheTableSays) {
  struct Case {
    std::string role, selector;
    bool group_only;
    Error sentinel;
    std::string message;
  };
  // Syntax errors are ErrInvalidInput and quote the selector as typed, blanks and case included.
  // Failed lookups are ErrNotFound and quote it normalised, so Forty Two appears as forty two. A
  // tab and group may be parted by a blank, but vip hong kong has three words and is looked up as
  // one name. Group IDs after # must be positive numbers.
  const std::vector<Case> cases = {
      {"VIP", "a:b:c", false, ErrInvalidInput,
       R"(velto invalid input: invalid group selector "a:b:c")"},
      {"VIP", " A:b:c", false, ErrInvalidInput,
       R"(velto invalid input: invalid group selector " A:b:c")"},
      {"VIP", "vip:#0", false, ErrInvalidInput, R"(velto invalid input: invalid group ID "#0")"},
      {"VIP", "vip:#-3", false, ErrInvalidInput, R"(velto invalid input: invalid group ID "#-3")"},
      {"VIP", "vip:#x", false, ErrInvalidInput, R"(velto invalid input: invalid group ID "#x")"},
      {"VIP", "vip:", false, ErrNotFound,
       R"(velto resource not found: group selector "" not found in cached catalog)"},
      {"VIP", "vip:#99", false, ErrNotFound,
       R"(velto resource not found: group selector "#99" not found in cached catalog)"},
      // Only the first VIP tab counts, and a VIP account does not reach SVIP by a bare name.
      {"VIP", "second", false, ErrNotFound,
       R"(velto resource not found: group selector "second" not found in cached catalog)"},
      {"VIP", "prem", false, ErrNotFound,
       R"(velto resource not found: group selector "prem" not found in cached catalog)"},
      {"VIP", "vip hong kong", false, ErrNotFound,
       R"(velto resource not found: group selector "vip hong kong" not found in cached catalog)"},
      {"VIP", "hk:nowhere", false, ErrNotFound,
       R"(velto resource not found: group selector "hk":"nowhere" not found in cached catalog)"},
      {"VIP", "777", true, ErrNotFound,
       R"(velto resource not found: group selector "777" not found in cached catalog)"},
      // Group-only: no region or name attempt.
      {"VIP", "sg", true, ErrNotFound,
       R"(velto resource not found: group selector "sg" not found in cached catalog)"},
      {"VIP", "Forty Two", true, ErrNotFound,
       R"(velto resource not found: group selector "forty two" not found in cached catalog)"},
      {"VIP", "zz", false, ErrNotFound,
       R"(velto resource not found: group selector "zz" not found in cached catalog)"},
  };
  for (const Case& c : cases) {
    Result<smartResolution> r = resolveSmartSelectionMode(c.selector, c.group_only, Cached(c.role));
    ASSERT_FALSE(r) << c.selector;
    EXPECT_TRUE(errors::Is(r.error(), c.sentinel)) << c.selector;
    // The whole message is compared, which also fixes which part of the selector is quoted:
    // vip:#99 reports just #99.
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(SmartSelectionTest, TabOrderAndStickyRegion) {
  // Joins the tab types into one string so that their order can be compared at a glance; each name
  // is followed by a blank, the last one too.
  auto order = [](std::string role) {
    std::string out;
    for (const smartTab& t : defaultSmartTabOrder(Cached(role))) out += t.GroupType + " ";
    return out;
  };
  // The role is trimmed and compared without regard to case. A VIP account searches VIP and then
  // FREE; SVIP, ADMIN and NORMAL search all three; any other role tried here, and a missing one,
  // gets FREE alone. FAVORITE is in none of them and is reached by naming it.
  EXPECT_EQ(order("vip"), "VIP FREE ");
  EXPECT_EQ(order(" svip "), "SVIP VIP FREE ");
  EXPECT_EQ(order("ADMIN"), "SVIP VIP FREE ");
  EXPECT_EQ(order("NORMAL"), "SVIP VIP FREE ");
  EXPECT_EQ(order("guest"), "FREE ");
  EXPECT_EQ(order(""), "FREE ");

  state::PersistentState st = Cached("VIP");
  // The last smart connect used this region and ended on node 102. The remembered value is padded
  // and in upper case, yet still has to match jp.
  st.LastConnect.Kind = "smart";
  st.LastConnect.Value = " JP ";
  st.LastConnect.NodeID = "102";
  // Nodes 101 and 102 are both in the region. A purely random choice would give 102 twenty times
  // in a row about once in a million runs, so passing means that the node was remembered.
  for (int i = 0; i < 20; ++i) {
    std::optional<state::Node> n = selectNodeForRegion("jp", "jp", st);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->ID, "102");
  }
  // The remembered node moved to another region: a random one of the region instead.
  st.Catalog.Nodes[1].Region = "KR";
  // With 102 moved away, 101 is the only node left in jp, so even a random choice has one possible
  // result.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(selectNodeForRegion("jp", "jp", st)->ID, "101");
  // An unknown region gives no node rather than an error, and a blank name matches nothing.
  EXPECT_FALSE(selectNodeForRegion("xx", "xx", st));
  EXPECT_FALSE(lookupNodeByExactName("  ", st));
}

TEST(SelectorMatchingTest, GroupsAndExactNodes) {
  // Padding in the catalog's own name and code is ignored. The selector is not trimmed here, so "
  // hk" fails; callers have to trim it first.
  const state::CatalogGroup g = G(7, " Hong Kong ", " HK ");
  // The ID is compared as text, so 007 does not match group 7. Names must match in full, though
  // not in case: hong alone is not enough.
  const std::vector<std::pair<std::string, bool>> group_cases = {
      {"7", true},         {"007", false}, {"hk", true},    {"HK", true},
      {"hong kong", true}, {"", false},    {"hong", false}, {" hk", false},
  };
  for (const auto& [sel, want] : group_cases) {
    EXPECT_EQ(catalogGroupSelectorMatches(sel, g), want) << "'" << sel << "'";
  }
  // ID 0 means that the group has no number, so the selector 0 must not select it.
  EXPECT_FALSE(catalogGroupSelectorMatches("0", G(0, "x", "y")));

  // Blanks around the number and leading zeros are allowed. Zero, a sign, an inner blank, and a
  // number too large for 64 bits are not.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"42", true},   {" 007 ", true}, {"0", false},
      {"-1", false},  {"+5", false},   {"99999999999999999999", false},
      {"4 2", false}, {"", false},
  };
  for (const auto& [sel, want] : ids) EXPECT_EQ(IsExactNodeID(sel), want) << sel;

  state::PersistentState st = Cached("VIP");
  Result<state::Node> by_id = ResolveExactConnectNode(" 42 ", st);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Name, "Forty Two");
  // A number missing from the catalog still resolves, to a node with only its ID filled in. That
  // way a node can be reached by ID while the cached catalog is out of date.
  Result<state::Node> unknown = ResolveExactConnectNode("555", st);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->ID, "555");
  EXPECT_TRUE(unknown->Name.empty());
  Result<state::Node> by_name = ResolveExactConnectNode("Hong Kong 1", st);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, "201");
  // Unlike smart selection, exact names are case-sensitive, so hong kong 1 misses Hong Kong 1. The
  // text 0 is not a valid node ID, is tried as a name and fails too.
  for (const char* miss : {"hong kong 1", "0"}) {
    Result<state::Node> r = ResolveExactConnectNode(miss, st);
    ASSERT_FALSE(r) << miss;
    EXPECT_TRUE(errors::Is(r.error(), ErrNotFound));
    EXPECT_EQ(r.error().Message(), std::string("velto resource not found: node \"") + miss +
                                       "\" not found in cached catalog");
  }
}

TEST(ConnectPartsTest, URLQueryProtocolAndErrorClasses) {
  // Channel, group and type in that order. The base URL is trimmed and loses its trailing slashes,
  // so the joined path has no double slash.
  connectSelection sel{"0", 17, 2, {}};
  EXPECT_EQ(
      connectURL(" https://b.test// ", sel),
      "https://b.test/api/v4/channels/0/connect?disconnect-oldest-device=no&groupId=17&type=2");
  // A slash in the channel is escaped and so can't add a path segment. Unset group and type leave
  // no trace in the query.
  EXPECT_EQ(connectURL("https://b.test", {"a/b", {}, {}, {}}),
            "https://b.test/api/v4/channels/a%2Fb/connect?disconnect-oldest-device=no");
  // Known names are trimmed and matched without regard to case. Anything else, WG included, falls
  // back to auto rather than failing.
  EXPECT_EQ(parseAPIConnectProtocol(" ss "), "veltosocks");
  EXPECT_EQ(parseAPIConnectProtocol("WgVpn"), "wireguard");
  EXPECT_EQ(parseAPIConnectProtocol("WG"), "auto");
  EXPECT_EQ(parseAPIConnectProtocol(""), "auto");

  // Builds an API error in which just the HTTP status varies, since that is what the
  // classification looks at here.
  auto api = [](int status) { return apiutil::MakeAPIError({"https://b.test", status, "", "x"}); };
  struct Case {
    Error err;
    bool temporary, rejection, terminal;
  };
  // The three classes are independent. Temporary means that a later retry may help, rejection that
  // the request was refused, terminal that the next base URL is not asked. So 429 is both
  // temporary and terminal, 503 is temporary but moves on, a node mismatch is terminal without
  // being a rejection, and a reply that can't be decoded is none of them.
  const std::vector<Case> cases = {
      {api(429), true, false, true},
      {api(408), true, false, true},
      {api(503), true, false, false},
      {api(401), false, true, true},
      {api(404), false, true, true},
      {errors::Errorf("%w: %w", ErrInvalidInput, ErrMaximumDeviceLimitReached), false, true, true},
      {errors::Errorf("%w: %w", ErrInvalidInput, ErrConnectResponseMissingData), false, true, true},
      {errors::Errorf("%w: %w: x", ErrInvalidInput, ErrConnectResponseNodeMismatch), false, false,
       true},
      {errors::Errorf("node connect request to x: %w", ErrDeadlineExceeded), true, false, false},
      {errors::Errorf("read: %w", ErrUnexpectedEOF), true, false, false},
      {http::MakeURLError("Post", "https://b.test", Error::New("connection refused")), true, false,
       false},
      {Error::New("decode node connect reply: bad"), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTemporaryConnectError(c.err), c.temporary) << c.err.Message();
    EXPECT_EQ(IsConnectRejection(c.err), c.rejection) << c.err.Message();
    EXPECT_EQ(isTerminalConnectFallbackError(c.err), c.terminal) << c.err.Message();
  }
}

TEST(WireGuardPartsTest, HostPortAndAssignedAddressesAreChecked) {
  // An empty third column means that the input is refused. The host must be an IP address or a
  // plain host name: a slash, question mark or at sign would change what the URL points to. IPv6
  // gets brackets, but a zone suffix is refused. Ports run from 1 to 65535. The host 10.0.0.11.1
  // has five numeric parts and passes neither as an address nor as a name.
  const std::vector<std::tuple<std::string, std::string, std::string>> urls = {
      {" 127.0.0.1 ", "8080", "http://127.0.0.1:8080/add-client-peer"},
      {"::1", "80", "http://[::1]:80/add-client-peer"},
      {"node-1.velto.test", "65535", "http://node-1.velto.test:65535/add-client-peer"},
      {"evil.test/x?", "80", ""},
      {"user@host.test", "80", ""},
      {"host.test", "0", ""},
      {"host.test", "65536", ""},
      {"host.test", "80/x", ""},
      {"", "80", ""},
      {"-bad.test", "80", ""},
      {"fe80::1%eth0", "80", ""},
      {"10.0.0.11.1", "443", ""},
  };
  for (const auto& [host, port, want] : urls) {
    Result<std::string> u = wireGuardManageURL(host, port);
    // Turns a refusal into an empty string, so one comparison covers good and bad rows alike.
    EXPECT_EQ(u ? *u : std::string(), want) << host << " " << port;
  }
  // Either address may be absent or blank, but not both. Each must be a bare address of its own
  // family: an IPv6 address under ip, one that already has a prefix length, and an IPv4-mapped
  // address under ipv6 are all refused.
  const std::vector<std::pair<std::string, std::vector<std::string>>> replies = {
      {R"({"ip":"10.0.0.2","ipv6":""})", {"10.0.0.2/32"}},
      {R"({"ip":" 10.0.0.2 ","ipv6":"fd00::2"})", {"10.0.0.2/32", "fd00::2/114"}},
      {R"({"ipv6":"fd00::2"})", {"fd00::2/114"}},
      {R"({"ip":"","ipv6":""})", {}},
      {R"({})", {}},
      {R"({"ip":"fd00::2"})", {}},
      {R"({"ip":"10.0.0.2/24"})", {}},
      {R"({"ipv6":"10.0.0.2"})", {}},
      {R"({"ipv6":"::ffff:10.0.0.2"})", {}},
      {R"({"ip":5})", {}},
  };
  for (const auto& [body, want] : replies) {
    Result<std::vector<std::string>> r = parseWireGuardManageResponse(body);
    // A failed parse is compared as an empty list, so the rows with no addresses expect an error,
    // not an empty success.
    EXPECT_EQ(r ? *r : std::vector<std::string>{}, want) << body;
  }
  EXPECT_EQ(parseWireGuardManageResponse("{}").error().Message(),
            "wireguard manage response did not return any assigned address");
}

TEST(HeartbeatPartsTest, RepliesAsTheTableSays) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
    bool active = false, expired = false;
    int64_t next = 0;
    bool terminal = false;
  };
  // A flag that is null reads as false, but one that is absent is an error. The interval is
  // optional: null or absent gives 0, while a string such as "60" is refused and not converted.
  // Only a reply with no data at all is terminal; the other failures let another base URL be
  // tried.
  const std::vector<Case> cases = {
      {R"({"data":{"isDeviceActive":true,"isUserExpired":false,"timestampOfNextHeartBeat":60}})",
       "", true, false, 60},
      {R"({"data":{"isDeviceActive":null,"isUserExpired":true}})", "", false, true, 0},
      {R"({"data":{"isDeviceActive":true,"isUserExpired":false,"timestampOfNextHeartBeat":null}})",
       "", true, false, 0},
      {R"({"data":null})", "velto invalid input: heartbeat response missing data", false, false, 0,
       true},
      {R"({"code":"0"})", "velto invalid input: heartbeat response missing data", false, false, 0,
       true},
      {R"({"data":{"isDeviceActive":true}})", "missing isUserExpired"},
      {R"({"data":{"isDeviceActive":"true","isUserExpired":false}})", "isDeviceActive: "},
      {R"({"data":{"isDeviceActive":true,"isUserExpired":false,"timestampOfNextHeartBeat":"60"}})",
       "timestampOfNextHeartBeat: "},
      {R"({"data":[1]})", "decode data: "},
  };
  for (const Case& c : cases) {
    Result<HeartbeatResult> r = parseHeartbeatResponse(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
      EXPECT_EQ(r->IsDeviceActive, c.active) << c.body;
      EXPECT_EQ(r->IsUserExpired, c.expired) << c.body;
      EXPECT_EQ(r->NextIntervalSeconds, c.next) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      // Only the start of the message is fixed by the table. What follows comes from the decoder
      // and may vary.
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      EXPECT_EQ(isTerminalHeartbeatError(r.error()), c.terminal) << c.body;
    }
  }
}

TEST(CatalogMergeTest, LatenciesCarryOverForUnchangedHosts) {
  // Sets the three fields that the merge compares or changes.
  auto node = [](std::string id, std::string host, std::optional<int64_t> ping) {
    state::Node n;
    n.ID = std::move(id);
    n.Host = std::move(host);
    n.PingMs = ping;
    return n;
  };
  // Node 1 keeps its latency since " h1 " equals h1 once trimmed, but 700000 is capped at 600000.
  // Node 2 has a new host, so the old 50 no longer applies. Node 4 is not among the stored nodes,
  // and its own 900000 is capped as well. Node 5's negative value is dropped.
  std::vector<state::Node> fresh = {node("1", " h1 ", {}), node("2", "h2-new", {}),
                                    node("3", "h3", {}), node("4", "h4", 900000),
                                    node("5", "h5", -1)};
  std::vector<state::Node> stored = {node("1", "h1", 700000), node("2", "h2", 50),
                                     node("3", "h3", -5), node("3", "h3", 20)};
  std::vector<state::Node> got = mergeNodePingMS(fresh, stored);
  EXPECT_EQ(got[0].PingMs, 600000);
  EXPECT_EQ(got[1].PingMs, std::nullopt);
  EXPECT_EQ(got[2].PingMs, 20);  // the later stored entry wins
  EXPECT_EQ(got[3].PingMs, 600000);
  EXPECT_EQ(got[4].PingMs, std::nullopt);

  state::Catalog c;
  // The catalog starts empty, so adding a favourite has to create the FAVORITE tab first.
  applyFavorite(&c, "9", true);
  ASSERT_EQ(c.Tabs.size(), 1u);
  EXPECT_EQ(c.Tabs[0].GroupType, "FAVORITE");
  // Adding the same node again changes nothing; the list still holds one 9.
  applyFavorite(&c, "9", true);
  EXPECT_EQ(c.Tabs[0].NodeIDs, std::vector<std::string>{"9"});
  // Node 9 now sits at every level: in the tab, alone in group 1, beside 8 in group 2, and alone
  // in subgroup 3.
  c.Tabs[0].Groups = {G(1, "a", "a"), G(2, "b", "b", {G(3, "c", "c")})};
  c.Tabs[0].Groups[0].NodeIDs = {"9"};
  c.Tabs[0].Groups[1].NodeIDs = {"9", "8"};
  c.Tabs[0].Groups[1].Subgroups[0].NodeIDs = {"9"};
  // Removal goes through all levels and drops the groups it empties. Group 1 and subgroup 3 held
  // just node 9 and disappear, while group 2 stays because of node 8.
  applyFavorite(&c, "9", false);
  EXPECT_TRUE(c.Tabs[0].NodeIDs.empty());
  ASSERT_EQ(c.Tabs[0].Groups.size(), 1u);  // the group of only that node is gone
  EXPECT_EQ(c.Tabs[0].Groups[0].ID, 2);
  EXPECT_TRUE(c.Tabs[0].Groups[0].Subgroups.empty());
}

}  // namespace
}  // namespace velto::catalogapi
