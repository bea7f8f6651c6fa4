// The session heartbeat of a live record against the test backend on the fake clock: when the
// requests go out and with which count and word, which cycles are skipped, how the answer sets
// the next wait, and how the verdicts end the connection.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/format.h"
#include "connectconfig/connectconfig.h"
#include "control/connect/connections.h"
#include "log/diaglog/diaglog.h"
#include "support/backed_service_fixture.h"
#include "support/scripted_connect_seams.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::FakeCallLog;
using testing::FakeRuntime;

// The diagnostic lines of one category, captured while the object lives.
class DiagCapture {
 public:
  // The predicate answers true for every level and category, so nothing is filtered out before the
  // logger sees it.
  DiagCapture() {
    diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
    // A line is kept as level, category and message joined by single spaces, so a caller of Count
    // spells out all three, as in "debug control heartbeat skipped node=101 reason=...". The
    // logger reaches log_ through this and therefore has to be taken out before the object goes;
    // the returned function does that in the destructor.
    restore_ = diaglog::SetLogger([this](std::string_view level, std::string_view category,
                                         std::string_view message) {
      log_.Record(std::string(level) + " " + std::string(category) + " " + std::string(message));
    });
  }
  ~DiagCapture() {
    restore_();
    // This clears the predicate instead of putting an earlier one back, so the lifetimes of two
    // captures must not overlap.
    diaglog::SetEnabled(nullptr);
  }
  int Count(std::string_view line) { return log_.Count(line); }

 private:
  FakeCallLog log_;
  std::function<void()> restore_;
};

class HeartbeatFixture {
 public:
  // Brings up the backend, then the service with its scripted seams, then signs in and stores node
  // 101 as connected. The order matters: the options refer to the running backend, and the login
  // needs a started service. The first step that fails ends the sequence and its error is
  // returned.
  Status Start(std::string script = {}) {
    if (Status s = b.StartBackend(std::move(script)); !s) return s;
    ServiceOptions o = b.Options();
    // The remote disconnect and the proxy reconcile are replaced by entries in calls, so a test
    // can count them, for example "remote disconnect 101" after a verdict.
    velto::testing::Scripted(o).queueRemoteChannelDisconnect =
        [this](Service&, std::shared_ptr<runtimeState> rt, std::shared_ptr<runtimeLocalTeardown>) {
          calls.Record("remote disconnect " + rt->nodeID);
        };
    velto::testing::Scripted(o).reconcileSystemProxy = [this](Service&, const std::string& reason) {
      calls.Record("reconcile " + reason);
    };
    // copts is read when this factory runs, so a test that scripts a connection seam has to do it
    // before Start.
    o.newConnections = [this](ConnectHost& s) { return newConnectionService(s, copts); };
    if (Status s = b.f.Start(std::move(o)); !s) return s;
    if (auto st = b.Login(); !st) return Fail(st.error());
    // These are the values the verdict test looks for afterwards: ending a connection must leave
    // both in the store.
    b.f.WriteState([](state::PersistentState& st) {
      st.ConnectedNodeID = "101";
      st.LastConnect = state::LastConnectTarget{.Kind = "node", .Value = "101", .NodeID = "101"};
    });
    // WriteState changes the store behind the service's back; the sync makes the service take the
    // new values into its own snapshot.
    b.svc().syncStateFromStoreBestEffort();
    return {};
  }

  // The downcast holds because the factory given in Start builds the object with
  // newConnectionService. It is valid only after Start.
  connectionService& conn() { return *static_cast<connectionService*>(b.svc().connections()); }
  FakeClock& clock() { return b.f.clock; }

  // A live record with its own context, as a launch installs it.
  std::shared_ptr<runtimeState> Live(std::string protocol, std::string source = "node",
                                     std::vector<std::string> candidates = {"198.51.100.7"}) {
    // The record it replaces is torn down, and its heartbeat with it.
    if (std::shared_ptr<runtimeState> old = b.svc().runtimes().runtime(); old && old->cancel)
      (*old->cancel)();
    auto rt = std::make_shared<runtimeState>();
    rt->source = std::move(source);
    rt->protocol = std::move(protocol);
    rt->nodeID = "101";
    // Points the record at the test backend, which is where Paths later finds the heartbeat
    // requests.
    rt->apiBaseURL = b.backend->BaseURL(0);
    // The context belongs to this record alone. Its cancel function is stored on the record so
    // that the next call of Live can end the heartbeat that runs on it.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    rt->ctx = ctx;
    rt->cancel = cancel;
    // The member follows the newest record. A test that wants to look at an engine after a later
    // StartOn has to keep its own copy of the pointer.
    engine = FakeRuntime::With(0);
    rt->runtime = engine;
    // With an empty list proxyCfg stays null, which is how the WireGuard case gets a record
    // without veltosocks servers.
    if (!candidates.empty()) {
      rt->proxyCfg = std::make_shared<connectconfig::VeltosocksLocalConfig>();
      rt->proxyCfg->Endpoint.ServerCandidates = std::move(candidates);
    }
    b.svc().runtimes().setRuntime(rt);
    return rt;
  }
  std::shared_ptr<runtimeState> StartOn(std::string protocol, std::string source = "node",
                                        std::vector<std::string> candidates = {"198.51.100.7"}) {
    std::shared_ptr<runtimeState> rt = Live(std::move(protocol), std::move(source), candidates);
    // Starts the heartbeat directly, without a launch, and on the record's own context, so
    // cancelling the record also stops the loop.
    conn().heartbeats().start(rt->ctx, rt);
    return rt;
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const testing::BackendRequest& r : b.Requests("heartbeat")) out.push_back(r.path);
    return out;
  }
  // Waits for the heartbeat to arm its wait of `d`, lets it pass and waits for `requests`
  // requests in all.
  ::testing::AssertionResult Step(Duration d, size_t requests) {
    // The wait has to be armed before the clock moves. If the clock advanced first, the loop would
    // arm its wait from the later time and this step would pass without a cycle.
    if (!clock().WaitForTimersAt(clock().Monotonic() + d, 1)) {
      return ::testing::AssertionFailure() << "no wait of " << d.count() << " ns armed";
    }
    clock().Advance(d);
    // The number is the total since the fixture started, not the number added by this step. If a
    // cycle is expected to send nothing, the total already matches and this returns at once, so
    // such callers also wait for the log line of the skip.
    if (!Eventually([&] { return Paths().size() == requests; })) {
      return ::testing::AssertionFailure() << "requests: " << Paths().size();
    }
    return ::testing::AssertionSuccess();
  }
  void SetPacketStatus(std::string tunnel, std::string reason,
                       std::optional<engine::NetworkConfigStatus> net) {
    // The service reads this status from its own thread, so the change is made in one piece under
    // the controller's mutex.
    std::lock_guard lk(b.f.controller->mu);
    b.f.controller->status.TunnelState = std::move(tunnel);
    b.f.controller->status.TunnelReason = std::move(reason);
    b.f.controller->status.NetworkConfig = std::move(net);
  }

  // Members are destroyed in reverse order, so b goes first, while calls and copts, which the
  // callbacks reach through this, still exist. Keep b last.
  FakeCallLog calls;
  connectOptions copts;
  std::shared_ptr<FakeRuntime> engine;
  testing::BackedServiceFixture b;
};

// PathFor(1, "SS") gives "/api/v3/heartbeat/10001/1/SS". The count and the word are part of the
// path, so comparing paths checks both.
std::string PathFor(int count, std::string_view word) {
  return Sprintf("/api/v3/heartbeat/10001/%d/%s", count, std::string(word));
}

// The verdict is fixed to an active device and a user who is not expired, so the interval is the
// one thing that varies and the connection stays up.
std::string NextBody(int64_t next) {
  return Sprintf(
      R"({"code":"0","message":"ok","data":{"isDeviceActive":true,"isUserExpired":false,)"
      R"("timestampOfNextHeartBeat":%d}})",
      next);
}

TEST(HeartbeatTest, ConfigurationAndProfileConnectionsGetNone) {
  HeartbeatFixture h;
  ASSERT_TRUE(h.Start());
  // The protocol is the same for all three sources, so a difference in the result can come only
  // from the source.
  for (const std::string source : {"config", "profile", "node"}) {
    std::shared_ptr<runtimeState> rt = h.StartOn("veltosocks", source);
    bool started = false;
    // The heartbeat's cancel function is stored on the record, and its presence shows that a loop
    // was started. It is read under the runtimes lock because the service may write it from
    // another thread.
    h.b.svc().runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>&) { started = rt->heartbeatCancel.has_value(); });
    EXPECT_EQ(started, source == "node") << "where: " << source;
  }
}

TEST(HeartbeatTest, ProxyRecordSendsOnTheClockWithConsecutiveCounts) {
  HeartbeatFixture h;
  ASSERT_TRUE(h.Start());
  // A proxy record is not gated by the packet tunnel, whatever it reports.
  h.SetPacketStatus("failed", "down", std::nullopt);
  h.StartOn("veltosocks");

  // Armed for 900 s after the start, and nothing sent before.
  ASSERT_TRUE(h.clock().WaitForTimersAt(h.clock().Monotonic() + seconds(900), 1));
  EXPECT_TRUE(h.Paths().empty());
  ASSERT_TRUE(h.Step(seconds(900), 1));
  EXPECT_EQ(h.Paths()[0], PathFor(1, "SS"));

  // The backend's interval sets the next wait: 60 s as it answers by default, then 0, a
  // negative one and one beyond the nanosecond range.
  ASSERT_TRUE(h.b.backend->SetScript(
      Sprintf(R"({"routes":{"heartbeat":[{"times":1,"body":%s},{"times":1,"body":%s},)"
              R"({"times":1,"body":%s}]}})",
              NextBody(0), NextBody(-5), NextBody(std::numeric_limits<int64_t>::max()))));
  // The first answer asked for 60 s, so request 2 goes out then and receives the 0. Zero and -5
  // both fall back to 900 s, which times requests 3 and 4.
  ASSERT_TRUE(h.Step(seconds(60), 2));
  ASSERT_TRUE(h.Step(seconds(900), 3));
  ASSERT_TRUE(h.Step(seconds(900), 4));
  // Request 4 was answered with the largest int64 as seconds, which cannot be expressed in
  // nanoseconds; the wait becomes the upper limit instead of overflowing.
  ASSERT_TRUE(h.Step(kHeartbeatMaxInterval, 5));

  // Signed out: the cycle is skipped and counts nothing.
  const std::string token = h.b.svc().stateSnapshot()->AuthTokens.AccessToken;
  h.b.f.WriteState([](state::PersistentState& st) { st.AuthTokens.AccessToken.clear(); });
  h.b.svc().syncStateFromStoreBestEffort();
  // The three scripted answers are used up, so request 5 got the default answer and its 60 s. The
  // total stays at 5 because this cycle sends nothing.
  ASSERT_TRUE(h.Step(seconds(60), 5));
  // Waiting for the line proves that the cycle has looked at the state. Putting the token back
  // earlier could let the same cycle send after all.
  EXPECT_TRUE(h.b.WaitForLog("WARN heartbeat skipped node=101: auth state is not ready"));
  h.b.f.WriteState([&](state::PersistentState& st) { st.AuthTokens.AccessToken = token; });
  h.b.svc().syncStateFromStoreBestEffort();

  // A failed request counts, is logged and waits the default interval.
  ASSERT_TRUE(h.b.backend->SetScript(R"({"routes":{"heartbeat":{"status":403,)"
                                     R"("error":{"code":"003","message":"refused"}}}})"));
  // A skipped cycle is followed by the 900 s default, since no answer has set a wait.
  ASSERT_TRUE(h.Step(seconds(900), 6));
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& l : h.b.LogLines()) {
      if (l.starts_with("WARN heartbeat failed node=101: ")) return true;
    }
    return false;
  }));
  ASSERT_TRUE(h.b.backend->SetScript(R"({"routes":{}})"));
  ASSERT_TRUE(h.Step(seconds(900), 7));

  const std::vector<std::string> paths = h.Paths();
  // Request i carries count i + 1 without a gap: the skip between requests 5 and 6 took no number,
  // while the refused request 6 did, so the one after it is 7.
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i], PathFor(static_cast<int>(i + 1), "SS")) << "where: request " << i;
  }
  // The connection is untouched by all of it.
  EXPECT_NE(h.b.svc().runtimes().runtime(), nullptr);
}

TEST(HeartbeatTest, PacketRecordsSkipWhileTheTunnelCannotCarryTheRequest) {
  HeartbeatFixture h;
  ASSERT_TRUE(h.Start());
  DiagCapture diag;
  engine::NetworkConfigStatus no_routes{.Active = true};
  engine::NetworkConfigStatus only_v6;
  only_v6.Active = true;
  only_v6.PrimaryRoutes = {"ipv6 default dev velto0"};
  // The route text still names ipv6 and only the family list is new, so a request that goes out
  // with this status shows that PrimaryFamilies decides.
  engine::NetworkConfigStatus v4_family = only_v6;
  v4_family.PrimaryFamilies = {"ipv4"};
  struct Skip {
    std::string tunnel, reason;
    std::optional<engine::NetworkConfigStatus> net;
    std::string why;
  };
  // A reason of blanks counts as none and the tunnel state is named instead, giving "packet
  // runtime reconfiguring". A real reason is trimmed and replaces the state, so "degraded" does
  // not appear in the second line. The last two rows have a connected tunnel and fail on its
  // routes.
  const Skip skips[] = {
      {"reconfiguring", " ", std::nullopt, "packet runtime reconfiguring"},
      {"degraded", " upstream lost ", std::nullopt, "packet runtime upstream lost"},
      {"connected", "", no_routes, "packet primary route unavailable"},
      {"connected", "", only_v6, "packet primary route cannot reach endpoint family"},
  };
  // One record and one loop run through all four skips. Both candidates are IPv4 addresses, which
  // is why an IPv6 route alone cannot serve them.
  h.StartOn("veltovpn", "smart", {"198.51.100.7", "203.0.113.5"});
  for (const Skip& s : skips) {
    h.SetPacketStatus(s.tunnel, s.reason, s.net);
    ASSERT_TRUE(h.Step(seconds(900), 0)) << "where: " << s.why;
    const std::string line = "debug control heartbeat skipped node=101 reason=" + s.why;
    // The line has to be seen before the next row changes the status, or the cycle could read the
    // wrong one.
    EXPECT_TRUE(Eventually([&] { return diag.Count(line) == 1; })) << "where: " << s.why;
  }
  // Served by its family: the first request goes out with count 1.
  h.SetPacketStatus("connected", "", v4_family);
  // Four cycles have been skipped by now and the count still starts at 1.
  ASSERT_TRUE(h.Step(seconds(900), 1));
  EXPECT_EQ(h.Paths()[0], PathFor(1, "SS"));

  // A WireGuard record sends its own word after the same check; it has no veltosocks servers,
  // so any primary route serves it.
  h.SetPacketStatus("connecting", "", std::nullopt);
  // The new record replaces the old one, whose loop ends with its context. The wait and the count
  // start afresh, so the first cycle is again 900 s away.
  h.StartOn("wireguard", "node", {});
  ASSERT_TRUE(h.Step(seconds(900), 1));
  EXPECT_TRUE(Eventually([&] {
    return diag.Count(
               "debug control heartbeat skipped node=101 reason=packet runtime "
               "connecting") == 1;
  }));
  // The same status held back the veltovpn record above. Without a server list there is no
  // endpoint family to compare, so the request goes out.
  h.SetPacketStatus("connected", "", only_v6);
  ASSERT_TRUE(h.Step(seconds(900), 2));
  EXPECT_EQ(h.Paths()[1], PathFor(1, "WGVPN"));
}

TEST(HeartbeatTest, VerdictsEndTheConnectionButNotItsRecord) {
  HeartbeatFixture h;
  ASSERT_TRUE(h.Start());
  struct Case {
    bool active, expired;
    std::string reason;
  };
  const Case cases[] = {
      {false, true, "user expired"},  // tested first
      {true, true, "user expired"},
      {false, false, "device inactive"},
  };
  size_t sent = 0;
  int disconnects = 0;
  for (const Case& c : cases) {
    // The route has no "times", so the answer holds for the heartbeat of this case until the next
    // script replaces it.
    ASSERT_TRUE(h.b.backend->SetScript(
        Sprintf(R"({"routes":{"heartbeat":{"body":{"code":"0","message":"ok","data":)"
                R"({"isDeviceActive":%v,"isUserExpired":%v}}}}})",
                c.active, c.expired)));
    std::shared_ptr<runtimeState> rt = h.StartOn("veltosocks");
    // Kept here because the next case's StartOn puts another engine into the member.
    std::shared_ptr<FakeRuntime> engine = h.engine;
    ASSERT_TRUE(h.Step(seconds(900), ++sent)) << "where: " << c.reason;
    // The line comes last, once the record is detached, closed and its channel queued.
    ++disconnects;
    EXPECT_TRUE(Eventually([&] {
      return h.calls.Count("reconcile heartbeat-disconnect") == disconnects;
    })) << "where: "
        << c.reason;
    EXPECT_TRUE(Eventually([&] {
      // Both counters run on across the cases, so their sum equals the number of disconnects so
      // far, whichever reason this case gives.
      return h.b.CountLog("WARN heartbeat disconnected runtime: user expired") +
                 h.b.CountLog("WARN heartbeat disconnected runtime: device inactive") ==
             disconnects;
    })) << "where: "
        << c.reason;
    // Plain checks are enough from here on, because the log line already waited for is written
    // after these steps.
    EXPECT_EQ(h.b.svc().runtimes().runtime(), nullptr) << "where: " << c.reason;
    EXPECT_TRUE(engine->Closed()) << "where: " << c.reason;
    // Awaited by the disconnect's coroutine, not closed by a thread that blocks for it.
    EXPECT_TRUE(engine->CloseAwaited()) << "where: " << c.reason;
    EXPECT_TRUE(rt->ctx.Done()) << "where: " << c.reason;
    EXPECT_EQ(h.calls.Count("remote disconnect 101"), disconnects) << "where: " << c.reason;
  }
  // The first two cases are expired, with the device inactive in one of them, and both report the
  // user; only the third reports the device.
  EXPECT_EQ(h.b.CountLog("WARN heartbeat disconnected runtime: user expired"), 2);
  EXPECT_EQ(h.b.CountLog("WARN heartbeat disconnected runtime: device inactive"), 1);
  const state::PersistentState saved = h.b.f.store.Load().value();
  EXPECT_EQ(saved.ConnectedNodeID, "101");
  EXPECT_EQ(saved.LastConnect.Value, "101");
}

TEST(HeartbeatTest, AFaultInTheLoopEndsOnlyTheHeartbeat) {
  HeartbeatFixture h;
  // Set before Start, because the connection service takes its seams when it is built.
  velto::testing::Scripted(h.copts).onSendHeartbeat = [](const Context&, const std::string&,
                                                         catalogapi::HeartbeatRequest)
      -> boost::asio::awaitable<Result<catalogapi::HeartbeatResult>> {
    // The co_return below is never reached but makes the lambda a coroutine. The exception
    // therefore comes out where the loop awaits the result and not at the plain call.
    throw std::runtime_error("index out of range");
    co_return Fail(Error::New("not reached"));
  };
  ASSERT_TRUE(h.Start());
  std::shared_ptr<runtimeState> rt = h.StartOn("veltosocks");
  // The same order as in Step: the wait is armed first, then the clock moves. The seam replaces
  // the request, so there is no backend request to count.
  ASSERT_TRUE(h.clock().WaitForTimersAt(h.clock().Monotonic() + seconds(900), 1));
  h.clock().Advance(seconds(900));
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& l : h.b.LogLines()) {
      if (l.starts_with("WARN heartbeat loop panic node=101: index out of range")) return true;
    }
    return false;
  }));
  // The same record is still installed and its context is still running, so the fault went no
  // further than the loop.
  EXPECT_EQ(h.b.svc().runtimes().runtime(), rt);
  EXPECT_FALSE(rt->ctx.Done());
}

}  // namespace
}  // namespace velto::control
