// The release of node channels at the test backend: one at a time in queue order whatever the
// first one's outcome, what each kind of record releases, the old account's token after a logout,
// a fault inside a release, and the close's bounded wait for them.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/sentinels.h"
#include "catalogapi/catalogapi.h"
#include "support/backed_service_fixture.h"
#include "support/wait.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using testing::BackedServiceFixture;
using testing::BackendRequest;
using testing::Eventually;

std::shared_ptr<runtimeState> NodeRecord(Service& svc, std::string source, std::string node_id) {
  auto rt = std::make_shared<runtimeState>();
  rt->source = std::move(source);
  rt->nodeID = std::move(node_id);
  rt->nodeScope = svc.nodeCredentials().nodeCredentialScope();
  return rt;
}

std::vector<std::string> Paths(const std::vector<BackendRequest>& reqs) {
  std::vector<std::string> out;
  for (const BackendRequest& r : reqs) out.push_back(r.path);
  return out;
}

bool HasLogPrefix(BackedServiceFixture& b, std::string_view prefix) {
  for (const std::string& l : b.LogLines()) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// Attempts that outlast a release's deadline and the close's bound: a hanging release is one
// request until either ends.
constexpr apiutil::APIBaseURLFallbackConfig kOneAttempt = {std::chrono::seconds(60),
                                                           std::chrono::seconds(120)};

// Two releases queued back to back: the second reaches the backend only once the first has
// ended, whether it succeeded, was refused or timed out.
TEST(RemoteDisconnectTest, ReleasesGoOutOneAtATimeInQueueOrder) {
  struct Row {
    std::string where;
    std::string first_rule;
    std::string first_log;
  } rows[] = {
      {"success", R"({"status": 204, "times": 1})", "INFO remote disconnect channel=201 ok"},
      {"a refusal", R"({"status": 404, "error": {"code": "004", "message": "gone"}, "times": 1})",
       "WARN remote disconnect channel=201 failed: "},
      {"a time-out", R"({"action": "hang", "times": 1})",
       "WARN remote disconnect channel=201 failed: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    BackedServiceFixture b;
    b.limits = kOneAttempt;
    ASSERT_TRUE(b.Start(R"({"routes": {"disconnect": )" + r.first_rule + "}}"));
    ASSERT_TRUE(b.Login());
    const MonoTime deadline =
        b.f.clock.Monotonic() + ServiceOptions{}.remoteDisconnectRequestTimeout;
    b.svc().runtimes().queueRemoteChannelDisconnect(NodeRecord(b.svc(), "node", "201"), nullptr);
    b.svc().runtimes().queueRemoteChannelDisconnect(NodeRecord(b.svc(), "node", "202"), nullptr);
    ASSERT_TRUE(Eventually([&] { return b.Requests("disconnect").size() >= 1; }));
    if (r.where == "a time-out") {
      ASSERT_TRUE(b.f.clock.WaitForTimersAt(deadline, 1));
      EXPECT_EQ(b.Requests("disconnect").size(), 1u) << "the second waits for the first";
      b.f.clock.Advance(ServiceOptions{}.remoteDisconnectRequestTimeout);
    }
    ASSERT_TRUE(
        Eventually([&] { return HasLogPrefix(b, "INFO remote disconnect channel=202 ok"); }));
    EXPECT_TRUE(HasLogPrefix(b, r.first_log));
    EXPECT_EQ(
        Paths(b.Requests("disconnect")),
        (std::vector<std::string>{"/api/channels/201/disconnect", "/api/channels/202/disconnect"}));
  }
}

// Which records release a channel, and which channel: only node and smart connections, a smart
// one under the node its connect resolved.
TEST(RemoteDisconnectTest, OnlyNodeConnectionsReleaseTheirResolvedChannel) {
  BackedServiceFixture b;
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.Login());
  struct Row {
    std::string source, target, node_id;
    std::string path;  // empty: nothing sent
  } rows[] = {
      {"config", "/home/u/node.json", "", ""},
      {"profile", "p-1", "", ""},
      {"node", "101", " ", ""},
      {"smart", "HK", "201", "/api/channels/201/disconnect"},
      {"node", "101", " 101 ", "/api/channels/101/disconnect"},
  };
  std::vector<std::string> want;
  for (const Row& r : rows) {
    auto rt = NodeRecord(b.svc(), r.source, r.node_id);
    rt->target = r.target;
    const bool queued_before = b.svc().runtimes().nodeRemoteDisconnectDone().has_value();
    b.svc().runtimes().queueRemoteChannelDisconnect(rt, nullptr);
    if (r.path.empty()) {
      EXPECT_EQ(b.svc().runtimes().nodeRemoteDisconnectDone().has_value(), queued_before)
          << r.source << ": nothing queued";
    } else {
      want.push_back(r.path);
    }
  }
  ASSERT_TRUE(Eventually([&] { return b.Requests("disconnect").size() == want.size(); }));
  ASSERT_TRUE(b.svc().runtimes().nodeRemoteDisconnectDone()->WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(Paths(b.Requests("disconnect")), want);
}

// A logout while a node connection runs: its channel goes with the token of the account that
// owned it (the request prepared at its commit); a record without one sends nothing.
TEST(RemoteDisconnectTest, ALogoutReleasesWithTheOldAccountsToken) {
  BackedServiceFixture b;
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.Login());
  const std::string token = b.svc().stateSnapshot()->AuthTokens.AccessToken;
  ASSERT_FALSE(token.empty());
  std::shared_ptr<runtimeState> unprepared = NodeRecord(b.svc(), "node", "102");
  std::shared_ptr<runtimeState> rt = b.f.SetRuntime([&](runtimeState& r) {
    r.source = "node";
    r.nodeID = "101";
    r.nodeScope = b.svc().nodeCredentials().nodeCredentialScope();
    r.disconnectRequest =
        b.svc().connectHost().remoteDisconnectForState(r, *b.svc().stateSnapshot());
  });
  ASSERT_TRUE(b.svc().account().Logout());
  EXPECT_EQ(b.svc().runtimes().runtime(), nullptr);
  EXPECT_TRUE(b.f.WaitForLog("INFO Node connection account changed"));
  ASSERT_TRUE(Eventually([&] { return HasLogPrefix(b, "INFO remote disconnect channel=101 ok"); }));
  std::vector<BackendRequest> sent = b.Requests("disconnect");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + token);

  EXPECT_FALSE(b.svc().runtimes().releaseRequest(unprepared)) << "signed out, nothing prepared";
}

// A fault inside one release is logged with its stack and the chain goes on.
TEST(RemoteDisconnectTest, AFaultInAReleaseIsLoggedAndTheChainGoesOn) {
  BackedServiceFixture b;
  ASSERT_TRUE(b.StartBackend());
  ServiceOptions o = b.Options();
  velto::testing::Scripted(o).disconnectChannel = [](Context ctx, const apiutil::BackendEnv& env, std::string version,
                                 std::string channel, std::vector<std::string> urls,
                                 state::PersistentState st) -> boost::asio::awaitable<Status> {
    if (channel == "201") throw std::runtime_error("boom");
    return catalogapi::DisconnectChannel(std::move(ctx), env, std::move(version),
                                         std::move(channel), std::move(urls), std::move(st));
  };
  ASSERT_TRUE(b.f.Start(std::move(o)));
  ASSERT_TRUE(b.Login());
  b.svc().runtimes().queueRemoteChannelDisconnect(NodeRecord(b.svc(), "node", "201"), nullptr);
  b.svc().runtimes().queueRemoteChannelDisconnect(NodeRecord(b.svc(), "node", "202"), nullptr);
  ASSERT_TRUE(Eventually([&] { return HasLogPrefix(b, "INFO remote disconnect channel=202 ok"); }));
  std::string panic;
  for (const std::string& l : b.LogLines()) {
    if (l.starts_with("WARN remote disconnect panic channel=201: boom")) panic = l;
  }
  ASSERT_FALSE(panic.empty()) << ::testing::PrintToString(b.LogLines());
  // The stack trace follows the message (the ring keeps each entry on one line), its first frame
  // the task that caught the fault.
  EXPECT_NE(panic.find(" 0# velto::control::runtimeSlot::queueRemoteChannelDisconnect"),
            std::string::npos)
      << panic;
  EXPECT_EQ(Paths(b.Requests("disconnect")),
            (std::vector<std::string>{"/api/channels/202/disconnect"}));
}

// The close waits for the release of the connection it cleared; a backend that never answers
// holds it for the bound only.
TEST(RemoteDisconnectTest, TheCloseWaitsForTheReleaseWithinItsBound) {
  {
    BackedServiceFixture b;
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(b.Login());
    b.f.SetRuntime([&](runtimeState& r) {
      r.source = "node";
      r.nodeID = "101";
      r.nodeScope = b.svc().nodeCredentials().nodeCredentialScope();
    });
    ASSERT_TRUE(b.Close());
    EXPECT_EQ(Paths(b.Requests("disconnect")),
              (std::vector<std::string>{"/api/channels/101/disconnect"}));
    EXPECT_EQ(b.CountLog("INFO remote disconnect channel=101 ok"), 1);
  }
  BackedServiceFixture b;
  b.limits = kOneAttempt;
  ASSERT_TRUE(b.Start(R"({"routes": {"disconnect": {"action": "hang"}}})"));
  ASSERT_TRUE(b.Login());
  b.f.SetRuntime([&](runtimeState& r) {
    r.source = "node";
    r.nodeID = "101";
    r.nodeScope = b.svc().nodeCredentials().nodeCredentialScope();
  });
  const MonoTime bound = b.f.clock.Monotonic() + std::chrono::seconds(5);
  auto closed = std::async(std::launch::async, [&] { return b.Close(); });
  ASSERT_TRUE(b.f.clock.WaitForTimersAt(bound, 1));
  ASSERT_TRUE(Eventually([&] { return b.Requests("disconnect").size() == 1; }));
  b.f.clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(b.Requests("disconnect").size(), 1u);
  EXPECT_EQ(b.CountLog("WARN remote disconnect still pending at close"), 1)
      << ::testing::PrintToString(b.LogLines());
  EXPECT_TRUE(HasLogPrefix(b, "WARN remote disconnect channel=101 failed: "));
}

}  // namespace
}  // namespace velto::control
