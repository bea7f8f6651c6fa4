// The cached node connect and its background refresh over the shared fakes: the guards of an
// upstream switch, the cached activation beside the backend request, the outcomes of the
// refresh, and what pre-empts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "apiutil/frame.h"
#include "base/sentinels.h"
#include "connect_fixture.h"
#include "control/connect/exact_node.h"
#include "support/scripted_connect_seams.h"
#include "support/wait.h"

namespace velto::control::connecttest {
namespace {

using velto::testing::Eventually;
using velto::testing::MakeFakeRuntime;
namespace fakecap = velto::testing::fakecap;

// The backend's node authorization as a test drives it: every request waits until the test
// answers it (or its context ends), so nothing here depends on time passing.
class BackendGate {
 public:
  Result<catalogapi::NodeConnectPayload> Request(const Context& ctx) {
    CancelRegistration wake = ctx.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    ++requests_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !answers_.empty() || ctx.Done(); });
    if (answers_.empty()) return Fail(ctx.Err());
    Result<catalogapi::NodeConnectPayload> a = std::move(answers_.front());
    answers_.pop_front();
    ++answered_;
    cv_.notify_all();
    return a;
  }
  void Answer(Result<catalogapi::NodeConnectPayload> a) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  bool WaitRequests(int n) {
    return Wait([&] { return requests_ >= n; });
  }
  bool WaitAnswered(int n) {
    return Wait([&] { return answered_ >= n; });
  }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  bool Wait(const std::function<bool()>& cond) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), cond);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<catalogapi::NodeConnectPayload>> answers_;
  int requests_ = 0, answered_ = 0;
};

Error Temporary() { return apiutil::MakeAPIError({.StatusCode = 503, .Message = "busy"}); }
Error Rejected() { return apiutil::MakeAPIError({.StatusCode = 403, .Message = "refused"}); }

// A signed-in veltovpn service with the real node authorization, whose backend node connect is
// the gate; the packet runtimes it starts offer the upstream capability.
class RefreshFixture : public ConnectFixture {
 public:
  RefreshFixture() {
    f.WriteState([](state::PersistentState& st) {
      st.Mode.Transport = "veltovpn";
      st.AuthState = "logged_in";
      st.AuthTokens.AccessToken = "at-1";
      st.CachedUserInfo = state::UserInfo{};
      st.CachedUserInfo->UserNumber = "10001";
      st.DeviceID = "device-1";
      st.LastConnect = state::LastConnectTarget{.Kind = "node", .Value = "7", .NodeID = "7"};
      st.SelectedNodeID = "7";
    });
    copts.hooks.connectExactNodeLocked = nullptr;
    velto::testing::Scripted(copts).onConnectNode = [this](
                                                        Context ctx, std::string, std::string ref,
                                                        state::PersistentState) -> AwaitedPayload {
      calls.Record("request " + ref);
      co_return co_await velto::testing::AwaitBlocking([&] { return gate.Request(ctx); });
    };
  }
  // The service's workers wait on the gate and the fakes here: it closes first.
  ~RefreshFixture() {
    if (f.svc) (void)f.Close();
  }

  Status Start() {
    if (Status s = ConnectFixture::Start(); !s) return s;
    StartUpstreamRuntimes();
    return {};
  }
  // Over the test backend, for tests that sign in for real.
  Status StartBacked() {
    if (Status s = ConnectFixture::StartBacked(); !s) return s;
    StartUpstreamRuntimes();
    return {};
  }
  // Every packet runtime started offers the upstream capability and verifies and switches.
  void StartUpstreamRuntimes() {
    f.controller->start = [] {
      std::shared_ptr<FakeRuntime> rt =
          MakeFakeRuntime<fakecap::UpstreamVerify, fakecap::UpstreamSwitch>();
      rt->verify_result = {true, Error()};
      rt->switch_result = {true, Error()};
      return rt;
    };
  }
  // The refresh's answer came after its account ended: the node is gone, nothing was switched,
  // written or remembered.
  void ExpectAnswerUnapplied() {
    EXPECT_TRUE(Eventually([&] { return !RefreshAttached(); }));
    EXPECT_EQ(f.svc->runtimes().runtime(), nullptr);
    EXPECT_EQ(Started(), 1u);
    EXPECT_EQ(LivePacket()->log.Count("SwitchVeltoVPNUpstream same_node=true"), 0);
    EXPECT_EQ(Saved().ConnectedNodeID, "");
    EXPECT_FALSE(Remembered());
  }

  // A cached connect to node 101 from its remembered credential.
  Result<state::DaemonStatus> ConnectCached() {
    const veltoVPNNodeScope scope = conn().currentNodeScope();
    runtimeCommandLock::Guard command = f.svc->connectHost().runtimeCommands().lockCommand();
    Result<veltoVPNNodeCredential> cred =
        velto::testing::AwaitOnLoop(conn().exactNodes().resolveExactNode(
            Bg(), scope, nullptr, NodePayload("101", std::nullopt)));
    if (!cred) return Fail(cred.error());
    EXPECT_TRUE(cred->config.HotVeltoVPNUpstream);
    f.svc->nodeCredentials().rememberVeltoVPNNodeCredential(scope, *cred);
    return velto::testing::AwaitOnLoop(
        conn().exactNodes().connectCachedVeltoVPNNodeLocked(Bg(), scope, true, *cred));
  }
  bool Remembered() {
    std::vector<std::string> ids = f.svc->nodeCredentials().nodeCredentialIDs();
    return std::find(ids.begin(), ids.end(), "101") != ids.end();
  }

  std::shared_ptr<FakeRuntime> LivePacket() {
    std::lock_guard lk(f.controller->mu);
    return f.controller->started.empty() ? nullptr : f.controller->started.back();
  }
  size_t Started() {
    std::lock_guard lk(f.controller->mu);
    return f.controller->started.size();
  }
  void OnSwitch(std::function<std::optional<std::pair<bool, Error>>(const Context&)> fn) {
    std::shared_ptr<FakeRuntime> rt = LivePacket();
    std::lock_guard lk(rt->mu);
    rt->on_upstream_switch = std::move(fn);
  }
  bool Authorized() {
    bool a = false;
    f.svc->runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>& rt) { a = rt && rt->nodeAuthorized; });
    return a;
  }
  bool RefreshAttached() {
    bool a = false;
    f.svc->runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>& rt) { a = rt && rt->nodeRefresh != nullptr; });
    return a;
  }
  // Waits for the refresh to arm its wait and lets the retry period pass.
  ::testing::AssertionResult NextPeriod() {
    if (!f.clock.WaitForTimersAt(f.clock.Monotonic() + kNodeRefreshRetryPeriod, 1)) {
      return ::testing::AssertionFailure() << "no refresh wait armed";
    }
    f.clock.Advance(kNodeRefreshRetryPeriod);
    return ::testing::AssertionSuccess();
  }

  BackendGate gate;
  std::shared_ptr<runtimeState> first;  // the record the cached connect made
};

TEST(NodeUpstreamCheckTest, ACommandPreemptsTheCheck) {
  ConnectFixture c;
  ASSERT_TRUE(c.Start());
  Service& svc = *c.f.svc;

  auto [ctx, done] = c.conn().withNodeUpstreamCheck(Bg());
  EXPECT_FALSE(ctx.Done());
  { runtimeCommandLock::Guard command = svc.connectHost().runtimeCommands().lockCommand(); }
  EXPECT_TRUE(ctx.Done());
  done();

  // Opened while a command waits for the lock: cancelled at once.
  runtimeCommandLock::Guard held = svc.connectHost().runtimeCommands().lockCommand();
  std::thread waiter([&] {
    runtimeCommandLock::Guard command = svc.connectHost().runtimeCommands().lockCommand();
  });
  ASSERT_TRUE(Eventually([&] { return svc.connectHost().runtimeCommands().commandWaiting(); }));
  auto [late, late_done] = c.conn().withNodeUpstreamCheck(Bg());
  EXPECT_TRUE(late.Done());
  late_done();
  held.Unlock();
  waiter.join();

  // Done: the command after it has nothing to cancel, and a new check runs.
  auto [next, next_done] = c.conn().withNodeUpstreamCheck(Bg());
  EXPECT_FALSE(next.Done());
  next_done();
  EXPECT_TRUE(next.Done());
}

TEST(NodeUpstreamCheckTest, KillSwitchConfirmation) {
  struct Case {
    std::string where, ks_mode, transport, guard;
    Error enable_error;
    bool cancel_during_status = false;
    Error want;  // none: no error
    bool wants_safety = false;
  };
  const Case cases[] = {
      {"off", "off", "veltovpn", "inactive", {}, false, {}},
      {"lockdown refuses a proxy mode", "lockdown", "proxy", "active", {}, false, {}, true},
      {"guard active", "on", "veltovpn", "active", {}, false, {}},
      {"guard inactive and not repaired", "on", "veltovpn", "inactive", {}, false, {}, true},
      {"repair fails", "on", "veltovpn", "inactive", errors::New("wfp down"), false, {}, true},
      {"request ends during the check", "on", "veltovpn", "inactive", {}, true, ErrCanceled},
  };
  for (const Case& k : cases) {
    ConnectFixture c;
    c.f.WriteState([&](state::PersistentState& st) {
      st.Mode.Transport = k.transport;
      st.KillSwitch.Enabled = k.ks_mode != "off";
    });
    ASSERT_TRUE(c.Start());
    auto [ctx, cancel] = Context::WithCancel(Bg());
    {
      std::lock_guard lk(c.f.guard.mu);
      c.f.guard.status.Guard = k.guard;
      c.f.guard.enable_error = k.enable_error;
      if (k.cancel_during_status) c.f.guard.on_status = [cancel](const Context&) { cancel(); };
    }
    Status st = c.conn().checkNodeUpstreamSwitch(ctx, k.ks_mode, c.f.svc->stateSnapshot()->Mode);
    if (!k.want && !k.wants_safety) {
      EXPECT_TRUE(st) << "where: " << k.where << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << "where: " << k.where;
      EXPECT_EQ(errors::Is(st.error(), ErrSafetyInvariant), k.wants_safety)
          << "where: " << k.where << ": " << st.error().Message();
      if (k.want) {
        EXPECT_TRUE(errors::Is(st.error(), k.want)) << "where: " << k.where;
      }
    }
    EXPECT_EQ(c.f.guard.log.Count("Status"), k.ks_mode == "on" ? 1 : 0) << "where: " << k.where;
    cancel();
  }
}

bool HasLog(ConnectFixture& c, std::string_view line) { return c.f.WaitForLog(line); }

TEST(CachedConnectTest, ReturnsBeforeTheBackendAnswers) {
  RefreshFixture c;
  ASSERT_TRUE(c.Start());
  Result<state::DaemonStatus> st = c.ConnectCached();
  ASSERT_TRUE(st) << st.error().Message();
  // Live from the remembered credential while the backend has not answered (and cannot: nothing
  // was given to the gate).
  EXPECT_TRUE(c.gate.WaitRequests(1));
  std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->nodeID, "101");
  EXPECT_FALSE(c.Authorized());
  EXPECT_TRUE(c.RefreshAttached());
  EXPECT_FALSE(c.HeartbeatRuns()) << "not before the authorization";
  EXPECT_EQ(c.Saved().ConnectedNodeID, "101");
}

TEST(CachedConnectTest, AFailedActivationWaitsForTheBackend) {
  struct Case {
    std::string where;
    Result<catalogapi::NodeConnectPayload> answer;
    bool launched;  // a fresh runtime for node 101 from the answer
    bool remembered;
  };
  const Case cases[] = {
      {"launched from the fresh reply", NodePayload("101", std::nullopt), true, true},
      {"rejected: forgotten, its error", Fail(Rejected()), false, false},
      {"temporary failure: its error", Fail(Temporary()), false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    RefreshFixture c;
    ASSERT_TRUE(c.Start());
    // A live runtime that cannot take the credential in place: the activation refuses.
    c.f.SetRuntime([](runtimeState& rt) {
      rt.source = "config";
      rt.protocol = "veltosocks";
    });
    std::atomic<bool> returned{false};
    Result<state::DaemonStatus> st;
    std::thread t([&] {
      st = c.ConnectCached();
      returned = true;
    });
    ASSERT_TRUE(c.gate.WaitRequests(1));
    EXPECT_FALSE(returned);  // it cannot return without the answer
    c.gate.Answer(k.answer);
    t.join();
    std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
    EXPECT_EQ(st.has_value(), k.launched) << (st ? "" : st.error().Message());
    EXPECT_EQ(rt && rt->nodeID == "101" && rt->nodeAuthorized, k.launched);
    EXPECT_EQ(c.Remembered(), k.remembered);
    if (!k.answer) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), k.answer.error().Message());
    }
  }
}

TEST(CachedConnectTest, ARejectionDuringTheActivationCancelsIt) {
  RefreshFixture c;
  std::atomic<bool> activating{false};
  // The companion proxy's start stands for an activation that gives way to its context.
  c.on_proxy_start = [&](const Context& ctx) {
    activating = true;
    ctx.Wait();
  };
  ASSERT_TRUE(c.Start());
  std::thread answer([&] {
    ASSERT_TRUE(Eventually([&] { return activating.load(); }));
    c.gate.Answer(Fail(Rejected()));
  });
  Result<state::DaemonStatus> st = c.ConnectCached();
  answer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(apiutil::IsTerminalAPIClientError(st.error())) << st.error().Message();
  EXPECT_FALSE(c.Remembered());
  EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
}

TEST(CachedConnectTest, ASafetyFailureReturnsWithoutWaiting) {
  RefreshFixture c;
  c.f.WriteState([](state::PersistentState& st) { st.KillSwitch.Enabled = true; });
  ASSERT_TRUE(c.Start());
  {
    std::lock_guard lk(c.f.guard.mu);
    c.f.guard.status.Guard = "degraded";
    c.f.guard.status.LastError = "filter missing";
  }
  Result<state::DaemonStatus> st = c.ConnectCached();  // the gate is never answered
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrSafetyInvariant)) << st.error().Message();
}

// One row per way the background authorization's answer is applied to a running cached record.
TEST(NodeRefreshTest, OutcomesOfTheBackendsAnswer) {
  struct Case {
    std::string where;
    std::function<void(RefreshFixture&)> before;  // after the cached connect, before the answer
    Result<catalogapi::NodeConnectPayload> answer;
    std::function<void(RefreshFixture&)> check;
  };
  const catalogapi::NodeConnectPayload good = NodePayload("101", std::nullopt);
  auto stopped = [](std::string why) {
    return [why](RefreshFixture& c) {
      EXPECT_TRUE(HasLog(c, "INFO " + why));
      EXPECT_FALSE(c.Remembered());
      EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
      EXPECT_TRUE(Eventually([&] { return c.calls.Count("remote disconnect 101") == 1; }));
      EXPECT_TRUE(Eventually([&] { return c.LivePacket()->Closed(); }));
      const state::PersistentState saved = c.Saved();
      EXPECT_EQ(saved.ConnectedNodeID, "");
      EXPECT_EQ(saved.LastError, why);
    };
  };
  // Authorized and switched in place; the refresh is over.
  auto switched = [](RefreshFixture& c) {
    EXPECT_TRUE(Eventually([&] { return !c.RefreshAttached(); }));
    EXPECT_TRUE(c.Authorized());
    // Started once authorized, and again after the switch.
    EXPECT_TRUE(Eventually([&] { return c.HeartbeatRuns(); }));
    EXPECT_EQ(c.LivePacket()->log.Count("SwitchVeltoVPNUpstream same_node=true"), 1);
    EXPECT_EQ(c.Started(), 1u);
  };
  // The same reply applied again after the retry period: no new backend request.
  auto retried = [](std::string line) {
    return [line](RefreshFixture& c) {
      EXPECT_TRUE(HasLog(c, line));
      EXPECT_TRUE(c.Authorized());
      EXPECT_TRUE(Eventually([&] { return c.HeartbeatRuns(); }));
      ASSERT_TRUE(c.NextPeriod());
      EXPECT_TRUE(c.f.WaitForLog(line, 2));
      EXPECT_EQ(c.gate.Requests(), 1);
    };
  };
  // Rebuilt as a new runtime for the record's own source and target.
  auto rebuilt = [](RefreshFixture& c) {
    EXPECT_TRUE(HasLog(c, "INFO node configuration changed; rebuilding packet runtime"));
    EXPECT_TRUE(Eventually([&] { return !c.RefreshAttached() && c.Started() == 2u; }));
    EXPECT_TRUE(Eventually([&] {
      std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
      return rt && rt != c.first && c.first->ctx.Done() && c.HeartbeatRuns();
    }));
    std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->source, "smart");
    EXPECT_EQ(rt->target, "jp");
    EXPECT_TRUE(rt->nodeAuthorized);
  };
  auto as_smart = [](RefreshFixture& c) {
    std::shared_ptr<runtimeState> rt = c.f.svc->runtimes().runtime();
    c.f.svc->runtimes().changeRuntimeIfCurrent(rt, [](runtimeState& r) {
      r.source = "smart";
      r.target = "jp";
      r.match = state::SmartMatch{.Kind = "region", .Code = "jp"};
    });
  };
  auto no_switch = [](RefreshFixture& c) {
    c.OnSwitch([](const Context&) { return std::optional<std::pair<bool, Error>>({false, {}}); });
  };
  const std::vector<Case> cases = {
      {"temporary error", nullptr, Fail(Temporary()),
       [&](RefreshFixture& c) {
         EXPECT_TRUE(HasLog(c,
                            "INFO node authorization temporarily unavailable; using verified "
                            "in-memory credentials"));
         ASSERT_TRUE(c.NextPeriod());
         ASSERT_TRUE(c.gate.WaitRequests(2));
         EXPECT_FALSE(c.HeartbeatRuns());  // nothing applied yet
         EXPECT_FALSE(c.Authorized());
         c.gate.Answer(NodePayload("101", std::nullopt));
         switched(c);
       }},
      {"other error", nullptr, Fail(errors::New("decode connect reply: garbage")),
       [](RefreshFixture& c) {
         EXPECT_TRUE(HasLog(c,
                            "WARN node authorization response unusable; using verified "
                            "in-memory credentials"));
         ASSERT_TRUE(c.NextPeriod());
         EXPECT_TRUE(c.gate.WaitRequests(2));
         EXPECT_NE(c.f.svc->runtimes().runtime(), nullptr);
       }},
      {"rejected after the runtime is up", nullptr, Fail(Rejected()),
       stopped("Node connection was rejected by the server")},
      {"no longer hot-capable",
       [](RefreshFixture& c) {
         std::lock_guard lk(c.f.controller->mu);
         c.f.controller->backend = "other";
       },
       good, stopped("Node no longer offers the cached VeltoVPN protocol")},
      {"switched in place", nullptr, good,
       [&](RefreshFixture& c) {
         switched(c);
         const state::PersistentState saved = c.Saved();
         EXPECT_EQ(saved.ConnectedNodeID, "101");
         EXPECT_EQ(saved.APIBaseURL, "https://api.example/");
         EXPECT_EQ(saved.LastConnect.Value, "7");  // the target and selections are left alone
         EXPECT_EQ(saved.SelectedNodeID, "7");
       }},
      {"kill-switch guard not confirmed",
       [](RefreshFixture& c) {
         c.f.WriteState([](state::PersistentState& st) { st.KillSwitch.Enabled = true; });
         std::lock_guard lk(c.f.guard.mu);
         c.f.guard.status.Guard = "degraded";
         c.f.guard.enable_error = errors::New("filter missing");
       },
       good,
       retried("WARN node credential refresh could not verify the kill-switch guard; will retry")},
      {"switch failed",
       [](RefreshFixture& c) {
         c.OnSwitch([](const Context&) {
           return std::optional<std::pair<bool, Error>>({false, errors::New("upstream closed")});
         });
       },
       good,
       retried("WARN node credential refresh could not replace the current upstream; will retry")},
      {"commit after the switch failed",
       [](RefreshFixture& c) {
         // The state file becomes a directory: every later write fails, reads keep the last.
         const std::filesystem::path file = c.f.store.Paths().StateFile;
         std::filesystem::remove(file);
         std::filesystem::create_directories(file / "x");
       },
       good,
       [&](RefreshFixture& c) {
         EXPECT_TRUE(HasLog(c, "WARN could not save node authorization state"));
         switched(c);
       }},
      {"cannot switch in place: rebuilt, a smart connect stays smart",
       [&](RefreshFixture& c) {
         as_smart(c);
         no_switch(c);
       },
       good, rebuilt},
      {"runtime without the upstream switch: rebuilt",
       [&](RefreshFixture& c) {
         as_smart(c);
         c.f.svc->runtimes().changeRuntimeIfCurrent(c.first, [](runtimeState& r) {
           r.runtime = FakeRuntime::With(0);  // offers no upstream capability
         });
       },
       good, rebuilt},
      {"rebuild fails while the record is live: retried",
       [&](RefreshFixture& c) {
         no_switch(c);
         c.f.svc->background().stopAdmission();  // the launch refuses before it touches the record
       },
       good,
       [](RefreshFixture& c) {
         EXPECT_TRUE(HasLog(c, "WARN could not apply the verified node configuration"));
         EXPECT_TRUE(Eventually([&] { return c.RefreshAttached(); }));
         EXPECT_TRUE(c.f.clock.WaitForTimersAt(c.f.clock.Monotonic() + kNodeRefreshRetryPeriod, 1));
         EXPECT_NE(c.f.svc->runtimes().runtime(), nullptr);
       }},
      {"rebuild fails after the record left: recorded",
       [&](RefreshFixture& c) {
         no_switch(c);
         std::lock_guard lk(c.f.controller->mu);
         c.f.controller->start_error = errors::New("tun busy");
       },
       good,
       [](RefreshFixture& c) {
         EXPECT_TRUE(HasLog(c, "WARN could not apply the verified node configuration"));
         EXPECT_TRUE(Eventually([&] {
           return c.Saved().LastError == "Could not apply the updated node configuration";
         }));
         EXPECT_EQ(c.Saved().ConnectedNodeID, "");
         EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    RefreshFixture c;
    ASSERT_TRUE(c.Start());
    ASSERT_TRUE(c.ConnectCached());
    c.first = c.f.svc->runtimes().runtime();
    // The background request is at the backend before anything changes.
    ASSERT_TRUE(c.gate.WaitRequests(1));
    if (k.before) k.before(c);
    c.gate.Answer(k.answer);
    ASSERT_TRUE(c.gate.WaitAnswered(1));
    k.check(c);
  }
}

// A user disconnect while the refresh's upstream switch blocks: the switch gives way to the
// command, the node stops, and nothing of the refresh is applied afterwards.
TEST(NodeRefreshTest, ADisconnectPreemptsABlockingSwitch) {
  RefreshFixture c;
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.ConnectCached());
  c.first = c.f.svc->runtimes().runtime();
  std::atomic<bool> switching{false};
  c.OnSwitch([&](const Context& ctx) {
    switching = true;
    ctx.Wait();
    return std::optional<std::pair<bool, Error>>({false, ctx.Err()});
  });
  ASSERT_TRUE(c.gate.WaitRequests(1));
  c.gate.Answer(NodePayload("101", std::nullopt));
  ASSERT_TRUE(Eventually([&] { return switching.load(); }));
  Result<state::DaemonStatus> st = c.f.Disconnect();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
  EXPECT_TRUE(Eventually([&] { return c.LivePacket()->Closed(); }));
  EXPECT_FALSE(c.RefreshAttached());
  EXPECT_EQ(c.Saved().ConnectedNodeID, "");
  EXPECT_EQ(c.Started(), 1u);  // no rebuild after the command
  EXPECT_EQ(c.gate.Requests(), 1);
}

// A logout while the refresh waits for the backend: its answer, arriving afterwards, is not
// applied to the signed-out state.
TEST(NodeRefreshTest, ALogoutDuringTheRefreshLeavesItsAnswerUnapplied) {
  RefreshFixture c;
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.ConnectCached());
  ASSERT_TRUE(c.gate.WaitRequests(1));
  Result<state::DaemonStatus> st = c.f.svc->account().Logout();
  ASSERT_TRUE(st) << st.error().Message();
  c.gate.Answer(NodePayload("101", std::nullopt));
  c.ExpectAnswerUnapplied();
  EXPECT_NE(c.Saved().AuthState, "logged_in");
}

// A login as another user while the refresh waits for the backend: the old account's node stops,
// and its answer, arriving after, is neither applied nor written.
TEST(NodeRefreshTest, ALoginAsAnotherUserDuringTheRefreshLeavesItsAnswerUnapplied) {
  RefreshFixture c;
  ASSERT_TRUE(c.StartBacked());
  ASSERT_TRUE(c.Login());
  ASSERT_TRUE(c.ConnectCached());
  ASSERT_TRUE(c.gate.WaitRequests(1));
  ASSERT_TRUE(c.Login(velto::testing::kBobUser, velto::testing::kBobPassword));
  c.gate.Answer(NodePayload("101", std::nullopt));
  c.ExpectAnswerUnapplied();
}

}  // namespace
}  // namespace velto::control::connecttest
