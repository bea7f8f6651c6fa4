// Node authorization against the test backend: exact and smart connects and what they commit,
// the scope rules, the gate (behind queued channel releases, one authorization at a time), the
// in-place upstream switch of a veltovpn runtime, account changes and a rejected session.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/format.h"
#include "base/sentinels.h"
#include "connect_fixture.h"
#include "support/io_loop.h"
#include "support/wait.h"

namespace velto::control::connecttest {
namespace {

using velto::testing::BackendRequest;
using velto::testing::Eventually;

std::vector<std::string> Paths(const std::vector<BackendRequest>& reqs) {
  std::vector<std::string> out;
  for (const BackendRequest& r : reqs) out.push_back(r.path);
  return out;
}

// Connect and disconnect requests in the order the backend received them.
std::vector<std::string> ChannelCalls(ConnectFixture& c) {
  std::vector<BackendRequest> all = c.backed.Requests("");
  std::vector<std::string> out;
  for (const BackendRequest& r : all) {
    if (r.route == "connect" || r.route == "disconnect") out.push_back(r.route + " " + r.path);
  }
  return out;
}

TEST(NodeConnectTest, ByNodeAndBySelectorCommitWhatEachConnected) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.StartBacked());
  ASSERT_TRUE(c.Login());

  Result<state::DaemonStatus> st =
      velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "Tokyo Free 1"));
  ASSERT_TRUE(st) << st.error().Message();
  state::PersistentState saved = c.Saved();
  EXPECT_EQ(saved.LastConnect.Kind.str(), "node");
  EXPECT_EQ(saved.LastConnect.Value, "101");
  EXPECT_EQ(saved.LastConnect.NodeID, "101");
  EXPECT_EQ(saved.SelectedNodeID, "101");
  EXPECT_EQ(saved.ConnectedNodeID, "101");
  EXPECT_EQ(saved.APIBaseURL, c.backed.backend->BaseURL(0));
  EXPECT_EQ(Paths(c.backed.Requests("connect")),
            (std::vector<std::string>{"/api/v4/channels/101/connect"}));
  std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->source, "node");
  EXPECT_TRUE(rt->nodeScope.valid());
  ASSERT_TRUE(rt->disconnectRequest);
  EXPECT_EQ(rt->disconnectRequest->channelID, "101");

  st = velto::testing::AwaitOnLoop(c.conn().ConnectSmart(Bg(), "HK"));
  ASSERT_TRUE(st) << st.error().Message();
  saved = c.Saved();
  EXPECT_EQ(saved.LastConnect.Kind.str(), "smart");
  EXPECT_EQ(saved.LastConnect.Value, "HK");
  const std::string resolved = saved.ConnectedNodeID;
  EXPECT_FALSE(resolved.empty());

  // A start-up recovery reconnects the connected node and keeps the smart target recorded.
  std::pair<state::DaemonStatus, Error> rec = velto::testing::AwaitOnLoop(c.conn().connectStartupRecovery(Bg()));
  ASSERT_FALSE(rec.second) << rec.second.Message();
  saved = c.Saved();
  EXPECT_EQ(saved.LastConnect.Kind.str(), "smart");
  EXPECT_EQ(saved.LastConnect.Value, "HK");
  EXPECT_EQ(saved.ConnectedNodeID, resolved);
  EXPECT_EQ(c.backed.Requests("connect").back().path, "/api/v4/channels/" + resolved + "/connect");
}

// Without a valid scope nothing is cached or looked up and the connect goes to the backend, which
// refuses a signed-out state before it sends anything; an unknown name fails before any request.
TEST(NodeScopeTest, InvalidScopesGoStraightToTheBackend) {
  struct Row {
    std::string where;
    std::function<void(state::PersistentState&)> change;
    std::string ref;
    Error want;  // none: any error after the backend's reply
    size_t requests;
  } rows[] = {
      {"signed out",
       [](state::PersistentState& st) {
         st.AuthState = "logged_out";
         st.AuthTokens = {};
         st.CachedUserInfo.reset();
       },
       "101", ErrAuthentication, 0},
      // The backend answers; the reply cannot be used without the user number it is bound to.
      {"no cached user info", [](state::PersistentState& st) { st.CachedUserInfo.reset(); }, "101",
       Error(), 1},
      {"a user number of blanks",
       [](state::PersistentState& st) { st.CachedUserInfo->UserNumber = "   "; }, "101", Error(),
       1},
      {"an unknown name", [](state::PersistentState&) {}, "No Such Node", ErrNotFound, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    ConnectFixture c;
    // veltovpn on the daemon backend: the transport under which a valid scope uses the cache.
    c.f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "veltovpn"; });
    ASSERT_TRUE(c.StartBacked());
    ASSERT_TRUE(c.Login());
    ASSERT_TRUE(c.backed.backend->ClearRequests());
    state::PersistentState changed = c.f.WriteState(r.change);
    c.f.svc->setState(changed);
    const veltoVPNNodeScope scope = c.f.svc->nodeCredentials().nodeCredentialScope();
    EXPECT_EQ(scope.valid(), r.where == "an unknown name");
    c.f.controller->start = [] {
      auto rt = velto::testing::MakeFakeRuntime<velto::testing::fakecap::UpstreamVerify,
                                                velto::testing::fakecap::UpstreamSwitch>();
      rt->verify_result = {true, Error()};
      return rt;
    };

    Result<state::DaemonStatus> st = velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), r.ref));
    ASSERT_FALSE(st);
    if (r.want) {
      EXPECT_TRUE(errors::Is(st.error(), r.want)) << st.error().Message();
    }
    EXPECT_EQ(c.backed.Requests("connect").size(), r.requests);
    EXPECT_TRUE(c.f.svc->nodeCredentials().nodeCredentialIDs().empty());
    EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
  }
}

// A veltovpn runtime with the upstream capability, under one account: another node switches the
// upstream in place, a renewed credential of the same node keeps the connection's age, and a
// legacy (ss_version 35) credential is never hot and always launches.
TEST(NodeUpstreamSwitchTest, SwitchesInPlaceOnlyForHotCredentials) {
  ConnectFixture c;
  c.f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "veltovpn"; });
  ASSERT_TRUE(c.StartBacked());
  ASSERT_TRUE(c.Login());
  c.f.controller->start = [] {
    auto rt = velto::testing::MakeFakeRuntime<velto::testing::fakecap::UpstreamVerify,
                                              velto::testing::fakecap::UpstreamSwitch>();
    rt->verify_result = {true, Error()};
    rt->switch_result = {true, Error()};
    return rt;
  };
  auto packet = [&] {
    std::lock_guard lk(c.f.controller->mu);
    return c.f.controller->started.back();
  };
  auto starts = [&] {
    std::lock_guard lk(c.f.controller->mu);
    return c.f.controller->started.size();
  };

  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "101")));
  ASSERT_EQ(starts(), 1u);
  EXPECT_EQ(c.f.svc->nodeCredentials().nodeCredentialIDs(), (std::vector<std::string>{"101"}));
  std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
  const Time first_since = rt->connectedSince;
  const uint64_t revision = c.f.svc->runtimes().runtimeRevision();

  c.f.clock.Advance(std::chrono::minutes(3));
  Result<state::DaemonStatus> st = velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "102"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(starts(), 1u) << "switched in place";
  EXPECT_EQ(c.f.svc->runtimes().runtime(), rt);
  EXPECT_GT(c.f.svc->runtimes().runtimeRevision(), revision);
  EXPECT_EQ(rt->nodeID, "102");
  EXPECT_EQ(rt->connectedSince, first_since.Add(std::chrono::minutes(3)));
  EXPECT_EQ(packet()->log.Count("SwitchVeltoVPNUpstream same_node=false"), 1);
  EXPECT_TRUE(c.HeartbeatRuns()) << "restarted for node 102";
  EXPECT_EQ(c.Saved().ConnectedNodeID, "102");
  EXPECT_EQ(c.f.svc->nodeCredentials().nodeCredentialIDs(),
            (std::vector<std::string>{"102", "101"}));

  // The same node again: a renewed credential, same age.
  c.f.clock.Advance(std::chrono::minutes(3));
  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "102")));
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(packet()->log.Count("SwitchVeltoVPNUpstream same_node=true"), 1);
  EXPECT_EQ(rt->connectedSince, first_since.Add(std::chrono::minutes(3)));

  // A legacy node reply: launched anew.
  ASSERT_TRUE(c.backed.backend->SetScript(R"({"routes": {"connect": {"body": {
      "code": "0", "message": "ok",
      "meta": {"protocol": "SS", "source": "API", "target": "JP",
               "smartConnectionChannelId": 103, "smartConnectionChannelName": "Frankfurt Free 1"},
      "data": {"$seal": {"ss_enabled": true, "server": ["127.0.0.1"], "server_port": 8388,
               "ss_version": 35, "method": "chacha20-ietf-poly1305",
               "public_key": "6262626262626262626262626262626262626262626262626262626262626262",
               "auth_uid": 7, "auth_key": "6161616161616161616161616161616161616161616161616161616161616161"}}}}}})"));
  st = velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "103"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(starts(), 2u) << "a legacy credential is never switched in place";
  EXPECT_NE(c.f.svc->runtimes().runtime(), rt);
  EXPECT_EQ(c.f.svc->nodeCredentials().nodeCredentialIDs(),
            (std::vector<std::string>{"102", "101"}));
}

// The gate on the fake clock: a node connect waits for the release queued before it (or ends with
// its own context), then reaches the backend after it.
TEST(NodeGateTest, AConnectWaitsForTheQueuedReleaseOrItsOwnContext) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  // One attempt that lasts to the release's deadline: the 10 s step below must not retry it.
  c.backed.limits = {std::chrono::seconds(60), std::chrono::seconds(120)};
  ASSERT_TRUE(c.StartBacked(R"({"routes": {"disconnect": {"action": "hang", "times": 1}}})"));
  ASSERT_TRUE(c.Login());
  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "101")));
  const MonoTime deadline = c.f.clock.Monotonic() + ServiceOptions{}.remoteDisconnectRequestTimeout;
  ASSERT_TRUE(c.f.Disconnect());
  // The release holds the slot and waits for an answer that does not come.
  ASSERT_TRUE(c.f.clock.WaitForTimersAt(deadline, 1));
  ASSERT_TRUE(Eventually([&] { return c.backed.Requests("disconnect").size() == 1; }));

  // A connect whose own deadline comes first ends with it, without reaching the backend.
  auto [ctx, cancel] = Context::WithTimeout(Bg(), std::chrono::seconds(10), c.f.clock);
  auto early = std::async(std::launch::async, [&, ctx = ctx] {
    return velto::testing::AwaitOnLoop(c.conn().ConnectNode(ctx, "102"));
  });
  c.f.clock.Advance(std::chrono::seconds(10));
  Result<state::DaemonStatus> gave_up = early.get();
  cancel();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(errors::Is(gave_up.error(), ErrDeadlineExceeded)) << gave_up.error().Message();
  EXPECT_EQ(c.backed.Requests("connect").size(), 1u);

  auto later = std::async(std::launch::async, [&] {
    return velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "102"));
  });
  c.f.clock.Advance(ServiceOptions{}.remoteDisconnectRequestTimeout - std::chrono::seconds(10));
  Result<state::DaemonStatus> st = later.get();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ChannelCalls(c), (std::vector<std::string>{"connect /api/v4/channels/101/connect",
                                                       "disconnect /api/channels/101/disconnect",
                                                       "connect /api/v4/channels/102/connect"}));
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& l : c.f.LogLines()) {
      if (l.starts_with("WARN remote disconnect channel=101 failed: ")) return true;
    }
    return false;
  }));
}

// Two authorizations asked for at once (no runtime command lock between them): the second
// reaches the backend only after the first let go of the slot.
TEST(NodeGateTest, TwoAuthorizationsAtOnceAreServedOneAfterTheOther) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.StartBacked(R"({"routes": {"connect": {"action": "default", "delay_ms": 200}}})"));
  ASSERT_TRUE(c.Login());
  const veltoVPNNodeScope scope = c.f.svc->nodeCredentials().nodeCredentialScope();
  FakeCallLog order;
  auto authorize = [&](const std::string& id) {
    nodeConnectRequestFunc request = [&, id](Context ctx, state::PersistentState st)
        -> boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> {
      order.Record("begin " + id);
      Result<catalogapi::NodeConnectPayload> p =
          co_await c.conn().options().seams->connectNodeWithState(
              c.conn().service(), ctx, c.f.svc->identity().version, id, st);
      order.Record("end " + id);
      co_return p;
    };
    Result<nodeConnectGrant> grant =
        velto::testing::AwaitOnLoop(c.conn().requestNodeConnect(Bg(), scope, request));
    ASSERT_TRUE(grant) << grant.error().Message();
    order.Record("release " + id);
    grant->release();
  };
  std::thread a(authorize, "101"), b(authorize, "102");
  a.join();
  b.join();
  std::vector<std::string> calls = order.Calls();
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < 6; i += 3) {
    const std::string id = calls[i].substr(6);
    EXPECT_EQ(calls[i], "begin " + id);
    EXPECT_EQ(calls[i + 1], "end " + id);
    EXPECT_EQ(calls[i + 2], "release " + id);
  }
  EXPECT_EQ(c.backed.Requests("connect").size(), 2u);
}

// A login as another user while a node connection runs stops it and releases its channel with the
// token of the account that owned it.
TEST(NodeAccountChangeTest, ALoginAsAnotherUserStopsTheNodeAndReleasesItsChannel) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.StartBacked());
  ASSERT_TRUE(c.Login());
  const std::string alice_token = c.f.svc->stateSnapshot()->AuthTokens.AccessToken;
  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "101")));
  std::shared_ptr<FakeRuntime> proxy = c.LastProxy();

  ASSERT_TRUE(c.Login(velto::testing::kBobUser, velto::testing::kBobPassword));
  EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
  EXPECT_EQ(c.f.CountLog("INFO Node connection account changed"), 1);
  EXPECT_TRUE(Eventually([&] { return proxy->log.Count("Close") == 1; }));
  ASSERT_TRUE(Eventually([&] { return c.backed.Requests("disconnect").size() == 1; }));
  BackendRequest sent = c.backed.Requests("disconnect")[0];
  EXPECT_EQ(sent.path, "/api/channels/101/disconnect");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer " + alice_token);
}

// The account changes while a node connect is starting its runtime: the connect fails with the
// authentication sentinel, the started runtime is closed and the fresh channel released (with
// the token it was authorized with). Once through a real login, which waits for the connect's
// lock to publish its state, once with the new account already published at the install.
TEST(NodeAccountChangeTest, AnAccountChangeDuringTheConnectFailsIt) {
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "published before the install" : "a login beside the connect");
    ConnectFixture c;
    c.f.WriteState(ProxyMode);
    ASSERT_TRUE(c.StartBacked());
    ASSERT_TRUE(c.Login());
    const std::string alice_token = c.f.svc->stateSnapshot()->AuthTokens.AccessToken;
    std::future<Status> login;
    c.on_proxy_start = [&](const Context&) {
      if (published) {
        state::PersistentState bob = c.f.WriteState(
            [](state::PersistentState& st) { st.CachedUserInfo->UserNumber = "10002"; });
        c.f.svc->setState(bob);
        return;
      }
      login = std::async(std::launch::async, [&] {
        return c.Login(velto::testing::kBobUser, velto::testing::kBobPassword);
      });
      // The login has stored the other account before the connect goes on.
      ASSERT_TRUE(Eventually([&] {
        Result<state::PersistentState> st = c.f.store.Load();
        return st && st->CachedUserInfo && st->CachedUserInfo->UserNumber == "10002";
      }));
    };
    Result<state::DaemonStatus> st = velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "101"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrAuthentication)) << st.error().Message();
    if (login.valid()) {
      EXPECT_TRUE(login.get());
    }
    EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
    ASSERT_NE(c.LastProxy(), nullptr);
    EXPECT_TRUE(Eventually([&] { return c.LastProxy()->log.Count("Close") == 1; }));
    EXPECT_EQ(c.Saved().ConnectedNodeID, "");
    ASSERT_TRUE(Eventually([&] { return c.backed.Requests("disconnect").size() == 1; }));
    BackendRequest sent = c.backed.Requests("disconnect")[0];
    EXPECT_EQ(sent.path, "/api/channels/101/disconnect");
    EXPECT_EQ(sent.Header("Authorization"), "Bearer " + alice_token);
  }
}

// A node connect the backend answers with 401: the session is confirmed rejected and cleared.
TEST(NodeAccountChangeTest, ARejectedSessionOnConnectExpiresIt) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.StartBacked(R"({"routes": {"connect": {"status": 401, "times": 1,
      "error": {"code": "005", "message": "session expired, please log in again"}}}})"));
  ASSERT_TRUE(c.Login());
  Result<state::DaemonStatus> st = velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "101"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrAuthentication));
  EXPECT_EQ(st.error().Message(),
            "velto authentication error: session expired. Please log in again");
  EXPECT_EQ(c.f.svc->stateSnapshot()->AuthState.str(), "logged_out");
  EXPECT_EQ(c.Saved().AuthState.str(), "logged_out");
  EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
}

}  // namespace
}  // namespace velto::control::connecttest
