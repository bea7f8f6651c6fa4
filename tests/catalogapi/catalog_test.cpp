// The catalog, favourites, heartbeat, node connect and disconnect and the WireGuard registration,
// against the test backend, with the headers of each request read back from its log.
#include "catalogapi/catalogapi.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "apiutil/settings.h"
#include "base/format.h"
#include "state/store.h"
#include "support/backend_env.h"
#include "support/backend_fixture.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::catalogapi {
namespace {

using testing::BackendClientEnv;
using testing::BackendRequest;
using testing::CoLoop;
using testing::TestBackend;

// The frame splits this at the plus sign: 2.0.1 goes into the User-Agent, and 88 becomes both the
// App-Version-Num header and the number in brackets after it. Changing it means changing the
// literals in ExpectFrame too.
constexpr std::string_view kVersion = "2.0.1+88";

// Makes a Result's error printable whether or not it failed, so assertions can stream it without a
// check of their own.
std::string Msg(const Error& e) { return e ? e.Message() : "ok"; }

// Two https listeners give each operation a first base URL and one to fall back to, which scripts
// and logs name https0 and https1. The plain listeners, plain0 and plain1, stand for WireGuard
// management endpoints. The backend seals node data under the key constant apiutil exports, so the
// client code can open its connect replies.
class CatalogBackendTest : public testing::BackendFixture {
 protected:
  CatalogBackendTest()
      : BackendFixture({.https_listeners = 2,
                        .plain_listeners = 2,
                        .seal_key_hex = std::string(apiutil::kNodeDataKeyHex)}) {}
  // The order matters: operations ask index 0 first, and the fallback tests script faults on
  // https0 on the strength of that.
  std::vector<std::string> Bases() { return {backend_->BaseURL(0), backend_->BaseURL(1)}; }
  // Signs in through the real login call, which leaves the session in store_ for later calls.
  // gtest's ASSERT macros can't be used in a function that returns a value, so a failed login is
  // recorded with EXPECT and an empty state comes back; the test then runs on without a token.
  state::PersistentState SignIn() {
    Result<state::PersistentState> st = loop_.Run(account::LoginWithStateHook(
        Context::Background(), *env_, store_.get(), std::string(kVersion), nullptr,
        {"alice@velto.test", "alice-password-1", false, Bases()}));
    EXPECT_TRUE(st) << Msg(st.error());
    return st ? *st : state::PersistentState{};
  }
  // Runs one refresh on the fixture's loop_ and blocks until it ends. Two tests call it from a
  // second thread; while it is pending there, the main thread must keep off loop_.
  Result<state::PersistentState> RefreshNow() {
    return loop_.Run(
        Refresh(Context::Background(), *env_, store_.get(), std::string(kVersion), Bases()));
  }
  // The frame's headers, common to every backend request.
  void ExpectFrame(const BackendRequest& r, std::string_view api_version, const std::string& token,
                   const std::string& device) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.path;
    EXPECT_EQ(r.Header("Accept"), "application/json") << r.path;
    EXPECT_EQ(r.Header("Api-Version"), api_version) << r.path;
    // Checked for presence alone, as is X-Timestamp below, whose value differs from run to run.
    EXPECT_TRUE(r.Header("Accept-Language")) << r.path;
    EXPECT_EQ(r.Header("App-Version-Num"), "88") << r.path;
    EXPECT_EQ(r.Header("Product-Identifier"), "VeltoCLI") << r.path;
    EXPECT_TRUE(r.Header("X-Timestamp")) << r.path;
    EXPECT_TRUE(r.Header("User-Agent")->ends_with("VeltoCLI/2.0.1(88)")) << r.path;
    EXPECT_EQ(r.Header("Device-Identifier"), device) << r.path;
    // An anonymous request must leave the header out altogether. Counting occurrences tells an
    // absent header from one sent with an empty value.
    if (token.empty()) {
      EXPECT_EQ(r.HeaderCount("Authorization"), 0u) << r.path;
    } else {
      EXPECT_EQ(r.Header("Authorization"), "Bearer " + token) << r.path;
    }
  }
};

TEST_F(CatalogBackendTest, RefreshStoresTheCatalogAnonymouslyAndSignedIn) {
  Result<state::PersistentState> anon = RefreshNow();
  ASSERT_TRUE(anon) << Msg(anon.error());
  // The backend logs a catalog request without a token under catalog_anonymous and one with a
  // token under catalog, so each half of this test reads a log of its own.
  std::vector<BackendRequest> log = Log("catalog_anonymous");
  ASSERT_EQ(log.size(), 1u);
  ExpectFrame(log[0], "v3.0", "", anon->DeviceID);
  EXPECT_EQ(anon->Catalog.SchemaVersion, 5);
  EXPECT_EQ(anon->Catalog.Nodes.size(), 10u);
  EXPECT_FALSE(anon->Catalog.Stale);
  EXPECT_EQ(anon->Catalog.Language, anon->Language);
  // The first argument plays the part of the current time. The limit is inclusive: at 71 hours the
  // catalog still counts as fresh, at exactly 72 it is due.
  EXPECT_FALSE(RefreshRequired(anon->Catalog.LastUpdated.Add(std::chrono::hours(71)), *anon));
  EXPECT_TRUE(RefreshRequired(anon->Catalog.LastUpdated.Add(std::chrono::hours(72)), *anon));
  // The state remembers which base URL answered, here the first one since nothing made it fail.
  EXPECT_EQ(anon->APIBaseURL, backend_->BaseURL(0));

  // Kept for its token and device ID, which the signed-in refresh below has to send.
  state::PersistentState in = SignIn();
  // Plants three local values before the next refresh: a selected and a connected node that the
  // catalog doesn't contain, and a latency, which the client holds itself. The assertions after
  // the refresh show that each is treated differently.
  ASSERT_TRUE(store_->Update([](state::PersistentState& st) -> Status {
    st.SelectedNodeID = "gone";
    st.ConnectedNodeID = "gone";
    st.Catalog.Nodes[0].PingMs = 42;
    return {};
  }));
  Result<state::PersistentState> st = RefreshNow();
  ASSERT_TRUE(st) << Msg(st.error());
  log = Log("catalog");
  ASSERT_EQ(log.size(), 1u);
  ExpectFrame(log[0], "v3.0", in.AuthTokens.AccessToken, in.DeviceID);
  // A selection that the new catalog lacks is cleared, but the connected node stays, even though
  // its ID is just as unknown. The latency survives because the node is still there under the same
  // host.
  EXPECT_TRUE(st->SelectedNodeID.empty());
  EXPECT_EQ(st->ConnectedNodeID, "gone");
  EXPECT_EQ(st->Catalog.Nodes[0].PingMs, 42);

  // A catalog stored under schema 4 is due at once, even at age zero, since the current schema is
  // 5. Age is not the only ground for a refresh.
  state::PersistentState old = *st;
  old.Catalog.SchemaVersion = 4;
  EXPECT_TRUE(RefreshRequired(old.Catalog.LastUpdated, old));
}

TEST_F(CatalogBackendTest, ALogoutDuringTheFetchLeavesTheCatalogStale) {
  SignIn();
  ASSERT_TRUE(RefreshNow());
  // The default action gives the normal reply, only 800 ms late. That delay is the window in which
  // the logout has to land.
  ASSERT_TRUE(
      backend_->SetScript(R"({"routes": {"catalog": {"delay_ms": 800, "action": "default"}}})"));
  // The async launch policy guarantees a thread of its own; a deferred task would not start until
  // get() and the request would never overlap the logout.
  auto pending = std::async(std::launch::async, [&] { return RefreshNow(); });
  // The first refresh has already logged one catalog request, so a count of two means that the
  // delayed one has reached the backend. Logging out earlier could let the refresh start without a
  // session and test something else.
  ASSERT_TRUE(velto::testing::Eventually([&] { return Log("catalog").size() >= 2; }));
  // Logout works on the store directly and needs no loop, so it can run while loop_ is busy on the
  // other thread.
  ASSERT_TRUE(account::Logout(store_.get()));
  Result<state::PersistentState> st = pending.get();
  // The overtaken refresh is not an error. It returns a state whose catalog is marked stale, so a
  // later check can fetch again, and the time of the attempt is still recorded.
  ASSERT_TRUE(st) << Msg(st.error());
  EXPECT_TRUE(st->Catalog.Stale);
  EXPECT_FALSE(st->LastRefreshAttempt.IsZero());
}

TEST_F(CatalogBackendTest, FavouritesChangeTheBackendAndTheStoredCatalog) {
  state::PersistentState in = SignIn();
  ASSERT_TRUE(RefreshNow());
  // The last argument names the account the caller believes is signed in. Calls that leave it
  // empty go through for the current account.
  auto set = [&](std::string id, bool fav, std::string expected = "") {
    return loop_.Run(SetFavorite(Context::Background(), *env_, store_.get(), std::string(kVersion),
                                 id, fav, Bases(), expected));
  };
  // The blanks around the ID are trimmed before use: the path checked below holds a bare 201. The
  // account number 10001 is Alice's own, so the check on it passes.
  Result<state::PersistentState> added = set(" 201 ", true, "10001");
  ASSERT_TRUE(added) << Msg(added.error());
  // Points into added's catalog, so it is valid only as long as added is neither changed nor
  // destroyed.
  const state::CatalogTab* fav = nullptr;
  for (const auto& t : added->Catalog.Tabs) {
    if (t.GroupType == "FAVORITE") fav = &t;
  }
  ASSERT_NE(fav, nullptr);
  EXPECT_NE(std::find(fav->NodeIDs.begin(), fav->NodeIDs.end(), "201"), fav->NodeIDs.end());
  // Besides the entry in the FAVORITE tab, the change is noted in FavoriteWrites under the
  // catalog's current revision. That note is what lets a fetch begun before the change be told
  // from one begun after it.
  ASSERT_EQ(added->Catalog.FavoriteWrites.count("201"), 1u);
  EXPECT_EQ(added->Catalog.FavoriteWrites.at("201").Revision, added->Catalog.FavoriteRevision);
  std::vector<BackendRequest> log = Log("favorite_add");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/channels/201/favorites");
  ExpectFrame(log[0], "v1.0", in.AuthTokens.AccessToken, in.DeviceID);

  // The refresh that follows carries the favourite from the backend itself.
  Result<state::PersistentState> fetched = RefreshNow();
  ASSERT_TRUE(fetched);
  // This fetch began after the write, so the backend's answer already includes it and the local
  // note is dropped. Were it kept, it could override later answers from the backend.
  EXPECT_TRUE(fetched->Catalog.FavoriteWrites.empty());

  Result<state::PersistentState> removed = set("201", false);
  ASSERT_TRUE(removed) << Msg(removed.error());
  EXPECT_EQ(Log("favorite_remove").size(), 1u);
  EXPECT_EQ(Log("favorite_remove")[0].method, "DELETE");

  // The account is compared before anything is sent. The favorite_add log still holds the single
  // entry from the first call, which shows that no request went out for the wrong account.
  Result<state::PersistentState> wrong_account = set("201", true, "99999");
  ASSERT_FALSE(wrong_account);
  EXPECT_TRUE(errors::Is(wrong_account.error(), ErrAuthentication));
  EXPECT_EQ(Log("favorite_add").size(), 1u);

  // Here the request does go out and the backend refuses it. The client puts its own sentinel text
  // in front of the backend's message, and errors::Is still finds ErrNotFound.
  Result<state::PersistentState> unknown = set("999", true);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().Message(), "velto resource not found: channel not found");
}

TEST_F(CatalogBackendTest, AFavouriteAddedDuringAFetchSurvivesIt) {
  SignIn();
  ASSERT_TRUE(RefreshNow());
  // One delayed reply with a catalog fixed in advance: a VIP tab holding node 201, with neither a
  // FAVORITE tab nor node 301. It therefore plays a snapshot taken before the favourite was added.
  // After this one use the route answers normally again.
  ASSERT_TRUE(backend_->SetScript(R"({"routes": {"catalog": {"times": 1, "delay_ms": 800,
      "status": 200, "body": {"code": "0", "data": [{"groupType": "VIP",
      "levelRelationshipList": [{"id": 21, "name": "HK", "code": "hk", "relationChannels": [
      {"id": 201, "name": "Hong Kong 1", "gateway": "n201.nodes.velto.test", "countryCode": "HK",
       "type": "SS"}]}]}]}}}})"));
  auto pending = std::async(std::launch::async, [&] { return RefreshNow(); });
  // Again the second catalog entry proves that the slow fetch is under way; the favourite must be
  // written between its start and its end.
  ASSERT_TRUE(velto::testing::Eventually([&] { return Log("catalog").size() >= 2; }));
  // A second loop is needed because loop_ is running the pending refresh on the other thread.
  CoLoop other;
  Result<state::PersistentState> fav = other.Run(SetFavorite(
      Context::Background(), *env_, store_.get(), std::string(kVersion), "301", true, Bases(), ""));
  ASSERT_TRUE(fav) << Msg(fav.error());
  Result<state::PersistentState> st = pending.get();
  ASSERT_TRUE(st) << Msg(st.error());
  // Both have to come from the merge with the stored state, as the scripted reply contains
  // neither. The count is converted to bool, so listed is true if 301 appears at least once in the
  // tab.
  bool listed = false, node_kept = false;
  for (const auto& t : st->Catalog.Tabs) {
    if (t.GroupType == "FAVORITE") listed = std::count(t.NodeIDs.begin(), t.NodeIDs.end(), "301");
  }
  for (const auto& n : st->Catalog.Nodes) node_kept = node_kept || n.ID == "301";
  EXPECT_TRUE(listed);
  EXPECT_TRUE(node_kept);  // the fetched catalog lacked the node: the stored copy stays visible
}

TEST_F(CatalogBackendTest, HeartbeatReportsAndChecksItsInput) {
  state::PersistentState in = SignIn();
  // Passes the signed-in state with each beat, so the token and device ID come from it and the
  // store is not involved.
  auto beat = [&](std::string user, int64_t times, std::string proto) {
    return loop_.Run(SendHeartbeat(Context::Background(), *env_, std::string(kVersion),
                                   {in, user, times, proto, Bases()}));
  };
  // User and protocol are trimmed before they go into the path, which becomes 10001/0/veltosocks.
  // A count of zero is valid, as for a first beat.
  Result<HeartbeatResult> ok = beat(" 10001 ", 0, " veltosocks ");
  ASSERT_TRUE(ok) << Msg(ok.error());
  EXPECT_TRUE(ok->IsDeviceActive);
  EXPECT_FALSE(ok->IsUserExpired);
  EXPECT_EQ(ok->NextIntervalSeconds, 60);
  std::vector<BackendRequest> log = Log("heartbeat");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/v3/heartbeat/10001/0/veltosocks");
  EXPECT_EQ(log[0].method, "POST");
  ExpectFrame(log[0], "v3.0", in.AuthTokens.AccessToken, in.DeviceID);

  Result<HeartbeatResult> slash = beat("a/b", 3, "ss");
  ASSERT_FALSE(slash);  // the backend refuses a user number not its own
  EXPECT_TRUE(errors::Is(slash.error(), ErrAuthentication));
  // The slash inside the user number is escaped as %2F and stays within one path segment. Left as
  // it was, it would shift the count and protocol by one segment and address another route.
  EXPECT_EQ(Log("heartbeat").back().path, "/api/v3/heartbeat/a%2Fb/3/ss");

  // An empty user, a negative count and a blank protocol, each with the other two fields valid, so
  // that one check at a time is tested.
  for (auto [user, times, proto] :
       {std::tuple{"", 0, "ss"}, std::tuple{"1", -1, "ss"}, std::tuple{"1", 0, " "}}) {
    Result<HeartbeatResult> r = beat(user, times, proto);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidInput));
  }
  // Two requests in all: the good beat and the one with the slash. The three invalid inputs sent
  // nothing, and the refused beat did not go on to the second base URL.
  EXPECT_EQ(Log("heartbeat").size(), 2u);
}

TEST_F(CatalogBackendTest, ExactConnectOpensTheNodeDataAndRegistersWireGuard) {
  state::PersistentState in = SignIn();
  ASSERT_TRUE(RefreshNow());
  // Loaded anew because the state from SignIn predates the refresh and so lacks the catalog in
  // which the node's name is looked up.
  Result<state::PersistentState> st = store_->Load();
  ASSERT_TRUE(st);
  Result<NodeConnectPayload> p = loop_.Run(ConnectNodeWithState(
      Context::Background(), *env_, std::string(kVersion), " 201 ", Bases(), *st));
  ASSERT_TRUE(p) << Msg(p.error());
  EXPECT_EQ(p->Node.ID, "201");
  EXPECT_EQ(p->Node.Name, "Hong Kong 1");
  EXPECT_EQ(p->Protocol, "veltosocks");
  EXPECT_EQ(p->Source, "api");
  EXPECT_EQ(p->Target, "hk");
  EXPECT_EQ(p->BaseURL, backend_->BaseURL(0));
  // Base64 turns each started group of 3 bytes into 4 characters, so a 32-byte WireGuard key takes
  // 11 groups, or 44 characters with padding.
  EXPECT_EQ(p->WireGuardClientPublicKeyB64.size(), 44u);
  EXPECT_EQ(p->WireGuardClientPrivateKeyB64.size(), 44u);
  // Match describes how a smart selector was resolved. An exact connect resolves none and leaves
  // it empty.
  EXPECT_FALSE(p->Match);
  // Data is handed over already opened: it parses as plain JSON although the backend sent it
  // sealed.
  Result<boost::json::value> data = json::Parse(p->Data);
  ASSERT_TRUE(data) << p->Data;
  EXPECT_TRUE(data->as_object().at("ss_enabled").as_bool());

  std::vector<BackendRequest> log = Log("connect");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/v4/channels/201/connect");
  EXPECT_EQ(log[0].query, "disconnect-oldest-device=no");
  // The public key sent must be the one in the payload, or the private key returned beside it
  // would not fit the peer the backend knows. The body ends in a newline, which this exact
  // comparison includes.
  EXPECT_EQ(log[0].body, R"({"pubkey":")" + p->WireGuardClientPublicKeyB64 + "\"}\n");
  ExpectFrame(log[0], "v4.0", in.AuthTokens.AccessToken, in.DeviceID);

  // A WireGuard node: its connect data names the management endpoint.
  Result<NodeConnectPayload> wg = loop_.Run(ConnectNodeWithState(
      Context::Background(), *env_, std::string(kVersion), "Hong Kong WireGuard", Bases(), *st));
  ASSERT_TRUE(wg) << Msg(wg.error());
  EXPECT_EQ(wg->Protocol, "wireguard");
  boost::json::value wd = boost::json::parse(wg->Data);
  // Token, address and port are taken as strings from the opened connect data; the port too is a
  // JSON string, and as_string would throw on a number.
  WireGuardManageData manage{std::string(wd.at("wg_token").as_string()),
                             std::string(wd.at("wvpn").at("manage_ip").as_string()),
                             std::string(wd.at("wvpn").at("manage_port").as_string())};
  // Registers the public key made during the connect. The tunnel addresses that come back belong
  // to that key pair, so the key must come from the same payload as the token.
  Result<std::vector<std::string>> addrs = loop_.Run(FetchWireGuardAssignedAddresses(
      Context::Background(), *env_, st->Language, std::string(kVersion), st->DeviceID, manage,
      wg->WireGuardClientPublicKeyB64));
  ASSERT_TRUE(addrs) << Msg(addrs.error());
  ASSERT_EQ(addrs->size(), 2u);
  // The node replies with bare addresses. The client appends the prefix length, /32 for IPv4 and
  // /114 for IPv6, and puts IPv4 first.
  EXPECT_TRUE((*addrs)[0].starts_with("10.7.") && (*addrs)[0].ends_with("/32")) << (*addrs)[0];
  EXPECT_TRUE((*addrs)[1].starts_with("fd00:7::") && (*addrs)[1].ends_with("/114")) << (*addrs)[1];
  std::vector<BackendRequest> peer = Log("wg_add_peer");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0].scheme, "http");
  // This request travels over plain http to the node, so the account's bearer token must not be on
  // it. The one-time data from the connect reply identifies the client instead.
  EXPECT_EQ(peer[0].HeaderCount("Authorization"), 0u);
  EXPECT_EQ(peer[0].Header("Api-Version"), "v4.0");
  EXPECT_EQ(peer[0].body, Sprintf(R"({"client_pub_key":"%s","token":"%s"})",
                                  wg->WireGuardClientPublicKeyB64, manage.Token));

  // The node refuses a token it did not issue: an APIError naming the endpoint, not the token.
  manage.Token = "wg-forged";
  Result<std::vector<std::string>> forged = loop_.Run(FetchWireGuardAssignedAddresses(
      Context::Background(), *env_, "", std::string(kVersion), st->DeviceID, manage, "x"));
  ASSERT_FALSE(forged);
  // Error texts may end up on a terminal or in a log, so the token that was sent must not appear
  // in them.
  EXPECT_EQ(forged.error().Message().find("wg-forged"), std::string::npos);
}

TEST_F(CatalogBackendTest, WireGuardRegistrationFollowsNoRedirect) {
  SignIn();
  ASSERT_TRUE(RefreshNow());
  Result<state::PersistentState> st = store_->Load();
  ASSERT_TRUE(st);
  Result<NodeConnectPayload> wg = loop_.Run(ConnectNodeWithState(
      Context::Background(), *env_, std::string(kVersion), "Hong Kong WireGuard", Bases(), *st));
  ASSERT_TRUE(wg) << Msg(wg.error());
  boost::json::value wd = boost::json::parse(wg->Data);
  WireGuardManageData manage{std::string(wd.at("wg_token").as_string()),
                             std::string(wd.at("wvpn").at("manage_ip").as_string()),
                             std::string(wd.at("wvpn").at("manage_port").as_string())};
  // Confirms that the connect data points at plain0. The script below depends on it: it sets the
  // redirect on plain0 and aims it at plain1.
  ASSERT_EQ(manage.Port, std::to_string(backend_->plain_ports()[0]));
  // Someone on the plain-http path answers with a redirect to an endpoint of their own.
  for (int code : {302, 307, 308}) {
    // Cleared in each round so that the count of one below covers a single status code.
    ASSERT_TRUE(backend_->ClearRequests());
    ASSERT_TRUE(backend_->SetScript(Sprintf(
        R"({"routes": {"wg_add_peer": {"listener": "plain0", "status": %d,
            "headers": {"Location": "http://127.0.0.1:%d/add-client-peer"}}}})",
        code, backend_->plain_ports()[1])));
    // Clients that follow a 307 or 308 repeat the POST with its body, which would hand the token
    // and public key to the redirect's target. A 302 is commonly followed with a GET.
    Result<std::vector<std::string>> addrs = loop_.Run(FetchWireGuardAssignedAddresses(
        Context::Background(), *env_, st->Language, std::string(kVersion), st->DeviceID, manage,
        wg->WireGuardClientPublicKeyB64));
    EXPECT_FALSE(addrs) << code;
    std::vector<BackendRequest> peer = Log("wg_add_peer");
    // A followed redirect would show up as a second entry, logged by plain1. One entry from plain0
    // means that the reply was taken as a failure on the spot.
    ASSERT_EQ(peer.size(), 1u) << code;
    EXPECT_EQ(peer[0].listener, "plain0") << code;
  }
}

TEST_F(CatalogBackendTest, SmartConnectSendsTheSelection) {
  SignIn();
  ASSERT_TRUE(RefreshNow());
  Result<state::PersistentState> st = store_->Load();
  ASSERT_TRUE(st);
  struct Case {
    std::string selector, query, kind, node;
  };
  // A selector becomes query parameters: a tab sends type, a group or subgroup sends groupId, and
  // a tab with a group sends both. For vip:#22 that is groupId=22&type=2, in this fixed order. The
  // last column is the node the backend picks for that query.
  const std::vector<Case> cases = {
      {"", "disconnect-oldest-device=no", "default", "101"},
      {"VIP", "disconnect-oldest-device=no&type=2", "tab", "201"},
      {"kowloon", "disconnect-oldest-device=no&groupId=211", "subgroup", "203"},
      {"vip:#22", "disconnect-oldest-device=no&groupId=22&type=2", "tab-group", "204"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(backend_->ClearRequests());
    Result<NodeConnectPayload> p = loop_.Run(ConnectSmartWithState(
        Context::Background(), *env_, std::string(kVersion), c.selector, Bases(), *st, false));
    ASSERT_TRUE(p) << c.selector << ": " << Msg(p.error());
    ASSERT_TRUE(p->Match);
    EXPECT_EQ(p->Match->Kind.str(), c.kind) << c.selector;
    // The request names channel 0, leaving the choice to the backend, so this ID can only have
    // come from the reply.
    EXPECT_EQ(p->Node.ID, c.node) << c.selector;
    std::vector<BackendRequest> log = Log("connect");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/api/v4/channels/0/connect") << c.selector;
    EXPECT_EQ(log[0].query, c.query) << c.selector;
  }
  // Works on a copy so that the stored session stays intact. Without an access token the connect
  // fails as an authentication error.
  state::PersistentState anon = *st;
  anon.AuthTokens.AccessToken.clear();
  Result<NodeConnectPayload> none = loop_.Run(ConnectSmartWithState(
      Context::Background(), *env_, std::string(kVersion), "vip", Bases(), anon, false));
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrAuthentication));
}

TEST_F(CatalogBackendTest, ConnectRepliesThatAreRefused) {
  SignIn();
  Result<state::PersistentState> st = store_->Load();
  ASSERT_TRUE(st);
  // Replaces the connect route's rules with the one given and connects. Selector 42 is a number
  // and so is accepted as a node ID even if the catalog has no such node, which leaves the outcome
  // to the scripted reply.
  auto connect = [&](std::string rule, std::string selector = "42") {
    EXPECT_TRUE(backend_->ClearRequests());
    EXPECT_TRUE(backend_->SetScript(Sprintf(R"({"routes": {"connect": [%s]}})", rule)));
    return loop_.Run(ConnectNodeWithState(Context::Background(), *env_, std::string(kVersion),
                                          selector, Bases(), *st));
  };
  // The backend seals the object under $seal before replying. Where a case uses it, the data
  // itself is good and the refusal must come from the meta part.
  const std::string sealed = R"({"$seal": {"ss_enabled": true}})";
  struct Case {
    std::string meta;  // the reply's meta
    std::string data;
    std::string message;
    Error sentinel;
  };
  // The text in brackets is built from whatever the meta offers: the counts and the trimmed device
  // name, or just the device type, or no brackets at all. In the mismatch case node 42 was asked
  // for and channel 43 came back; in the last one the data is a blank string, which counts as
  // missing.
  const std::vector<Case> cases = {
      {R"({"isReachMaxLimit": true, "activeDeviceCount": 3, "deviceCount": 3, "deviceName": "  Office PC "})",
       sealed,
       "velto invalid input: maximum device limit reached (active devices 3/3; last device Office "
       "PC)",
       ErrMaximumDeviceLimitReached},
      {R"({"isReachMaxLimit": true, "deviceType": "android"})", sealed,
       "velto invalid input: maximum device limit reached (last device type android)",
       ErrMaximumDeviceLimitReached},
      {R"({"isReachMaxLimit": true})", sealed, "velto invalid input: maximum device limit reached",
       ErrMaximumDeviceLimitReached},
      {R"({"smartConnectionChannelId": 43})", sealed,
       "velto invalid input: connect response node mismatch: fixed node 42 returned different "
       "channel 43",
       ErrConnectResponseNodeMismatch},
      {R"({})", R"("   ")", "velto invalid input: connect response missing data",
       ErrConnectResponseMissingData},
  };
  for (const Case& c : cases) {
    Result<NodeConnectPayload> p =
        connect(Sprintf(R"({"status": 200, "body": {"meta": %s, "data": %s}})", c.meta, c.data));
    ASSERT_FALSE(p) << c.meta;
    EXPECT_EQ(p.error().Message(), c.message);
    // The error wraps two sentinels, the specific one and the general ErrInvalidInput, so callers
    // can test for either.
    EXPECT_TRUE(errors::Is(p.error(), c.sentinel));
    EXPECT_TRUE(errors::Is(p.error(), ErrInvalidInput));
    // One request means that the second base URL was not asked. These replies are answers about
    // the account or node, not faults of one server.
    EXPECT_EQ(Log("connect").size(), 1u) << "terminal: " << c.message;
  }
  // A reply naming only a channel that no catalog node bears: the requested node takes its name.
  Result<NodeConnectPayload> named = connect(Sprintf(
      R"({"status": 200, "body": {"meta": {"smartConnectionChannelName": " Somewhere "}, "data": %s}})",
      sealed));
  ASSERT_TRUE(named) << Msg(named.error());
  EXPECT_EQ(named->Node.ID, "42");
  EXPECT_EQ(named->Node.Name, "Somewhere");
  // Data that does not open is not terminal: the next base URL is asked.
  Result<NodeConnectPayload> garbled = connect(
      R"({"listener": "https0", "status": 200, "body": {"meta": {}, "data": "AAAA"}})", "201");
  ASSERT_TRUE(garbled) << Msg(garbled.error());
  EXPECT_EQ(Log("connect").size(), 2u);
}

// What each reply of the first base URL does to the run, per operation: stop with the error it
// maps to, or move on to the second base URL (which answers normally).
TEST_F(CatalogBackendTest, FallbackStopsOrMovesOnAsTheErrorMappingSays) {
  state::PersistentState in = SignIn();
  ASSERT_TRUE(RefreshNow());
  Result<state::PersistentState> st = store_->Load();
  ASSERT_TRUE(st);

  using Op = std::function<Error()>;
  // Each key is also the backend's route name, used below to script the fault, to choose the
  // operation and to read the log. The lambdas capture by reference, so st must outlive the map.
  const std::map<std::string, Op> ops = {
      {"catalog", [&] { return ErrorOf(RefreshNow()); }},
      {"favorite_add",
       [&] {
         return ErrorOf(loop_.Run(SetFavorite(Context::Background(), *env_, store_.get(),
                                              std::string(kVersion), "201", true, Bases(), "")));
       }},
      {"heartbeat",
       [&] {
         return ErrorOf(loop_.Run(SendHeartbeat(Context::Background(), *env_, std::string(kVersion),
                                                {*st, "10001", 1, "veltosocks", Bases()})));
       }},
      {"connect",
       [&] {
         return ErrorOf(loop_.Run(ConnectNodeWithState(
             Context::Background(), *env_, std::string(kVersion), "201", Bases(), *st)));
       }},
      {"disconnect",
       [&] {
         return ErrorOf(loop_.Run(DisconnectChannel(Context::Background(), *env_,
                                                    std::string(kVersion), "201", Bases(), *st)));
       }},
  };
  struct Case {
    std::string route, rule;
    bool moves_on;
    Error sentinel;       // for a stop: what errors::Is finds; empty: only an APIError
    std::string message;  // for a stop with a mapped message
  };
  const Error none;
  // Server errors, dropped connections and bodies that can't be decoded move on; 4xx replies stop,
  // mapped to a sentinel where one fits. Heartbeat shows the fine line: data that is null stops
  // the run, but data lacking a field moves on. An empty 200 is a success for disconnect and a bad
  // reply for favorite_add.
  const std::vector<Case> cases = {
      {"catalog", R"("status": 500)", true, none, ""},
      {"catalog", R"("action": "close")", true, none, ""},
      {"catalog", R"("status": 200, "body_text": "{nope")", true, none, ""},
      {"catalog", R"("status": 200, "body": {"data": "not a list"})", true, none, ""},
      {"catalog", R"("status": 401, "error": {"code": "005", "message": "expired"})", false,
       ErrAuthentication, ""},
      {"catalog", R"("status": 404, "error": {"code": "004", "message": "gone"})", false,
       ErrNotFound, ""},
      {"catalog", R"("status": 418, "error": {"message": "teapot"})", false, none, ""},
      {"catalog", R"("status": 429)", false, ErrRateLimited, ""},
      {"favorite_add", R"("status": 400, "error": {"message": "bad id"})", false, ErrInvalidInput,
       "velto invalid input: bad id"},
      {"favorite_add", R"("status": 404, "error": {"message": "no node"})", false, ErrNotFound,
       "velto resource not found: no node"},
      {"favorite_add", R"("status": 406, "error": {"code": "006", "message": "limit"})", false,
       ErrFavoriteLimitReached, "velto favorite limit reached: limit"},
      {"favorite_add", R"("status": 403, "error": {"message": "no"})", false, ErrAuthentication,
       ""},
      {"favorite_add", R"("status": 200, "body": {})", true, none, ""},
      {"favorite_add", R"("status": 502)", true, none, ""},
      {"heartbeat", R"("status": 200, "body": {"data": null})", false,
       ErrHeartbeatResponseMissingData,
       "decode heartbeat reply: velto invalid input: heartbeat response missing data"},
      {"heartbeat", R"("status": 200, "body": {"data": {"isDeviceActive": true}})", true, none, ""},
      {"heartbeat", R"("status": 429, "error": {"message": "slow"})", false, ErrRateLimited, ""},
      {"heartbeat", R"("status": 503)", true, none, ""},
      {"connect", R"("status": 400, "error": {"code": "001", "message": "bad"})", false, none, ""},
      {"connect", R"("status": 500, "error": {"message": "down"})", true, none, ""},
      {"connect", R"("status": 200, "body_text": "[")", true, none, ""},
      {"disconnect", R"("status": 404, "error": {"message": "gone"})", false, none, ""},
      {"disconnect", R"("status": 503)", true, none, ""},
      {"disconnect", R"("status": 200)", false, none, "ok"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(backend_->ClearRequests());
    // Only https0 gets the rule; https1 keeps its normal behaviour, so a run that moves on ends in
    // success.
    Status script = backend_->SetScript(
        Sprintf(R"({"routes": {"%s": [{"listener": "https0", %s}]}})", c.route, c.rule));
    ASSERT_TRUE(script) << c.rule << ": " << script.error().Message();
    Error err = ops.at(c.route)();
    std::vector<BackendRequest> log = Log(c.route);
    // Counts the requests that reached the second listener, which is direct evidence of a fallback
    // whatever error came back.
    const size_t second = std::count_if(
        log.begin(), log.end(), [](const BackendRequest& r) { return r.listener == "https1"; });
    const std::string where = c.route + " " + c.rule + ": " + Msg(err);
    EXPECT_EQ(second, c.moves_on ? 1u : 0u) << where;
    // Success is expected in two situations: the second base URL answered, or the first reply was
    // itself good, marked by the message ok.
    if (c.moves_on || c.message == "ok") {
      EXPECT_FALSE(err) << where;
      continue;
    }
    ASSERT_TRUE(err) << where;
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(err, c.sentinel)) << where;
    }
    // A row without a fixed message still has to keep the APIError in its chain, so callers can
    // read the HTTP status. Rows with a message are compared as text instead.
    if (c.message.empty()) {
      EXPECT_NE(errors::As<apiutil::APIError>(err), nullptr) << where;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message) << where;
    }
    EXPECT_EQ(err.Message().find("velto.test"), std::string::npos) << where;
  }
  // A blank channel ID is refused as invalid input, as blank heartbeat fields are.
  Status ok = loop_.Run(
      DisconnectChannel(Context::Background(), *env_, std::string(kVersion), " ", Bases(), *st));
  ASSERT_FALSE(ok);
  EXPECT_TRUE(errors::Is(ok.error(), ErrInvalidInput));
}

}  // namespace
}  // namespace velto::catalogapi
