// The start-up tasks with recording seams: their order, the kill-switch reconcile's lines, the
// packet repair's conditions and result lines, and the auto-connect's skips and refusals.
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/sentinels.h"
#include "support/service_fixture.h"
#include "support/io_loop.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using testing::ServiceFixture;

class StartupTasksTest : public ::testing::Test {
 protected:
  // Starts the service with the repairs, the release check and the connect recorded.
  void Start(std::function<void(velto::testing::ScriptedSeams&)> adjust = nullptr) {
    ServiceOptions o = f_.Options();
    velto::testing::Scripted(o).RepairVPN = [this](const Context&, Service&) {
      calls_.Record("repair");
      return std::pair<VPNRepairResult, Error>{repair_result_, repair_error_};
    };
    velto::testing::Scripted(o).StartupUpdateCheck = [this](const Context&, Service&) {
      calls_.Record("update check");
    };
    velto::testing::Scripted(o).startupRecoveryConnect = [this](const Context&) {
      calls_.Record("connect");
      // Checked inside the connect because the word is "connecting" only while the attempt runs;
      // by the time the task has been awaited it is empty again.
      EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "connecting");
      return std::pair<state::DaemonStatus, Error>{state::DaemonStatus{}, connect_error_};
    };
    // Runs after the recorders are in place, so a test can add a seam or replace one of them.
    if (adjust) adjust(velto::testing::Scripted(o));
    ASSERT_TRUE(f_.Start(std::move(o)));
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const state::LogEntry& e : f_.svc->logs().Logs()) out.push_back(e.Level + " " + e.Message);
    return out;
  }
  void AutoConnectTo(std::string kind, std::string value, std::string token) {
    f_.WriteState([&](state::PersistentState& st) {
      st.AutoConnect = "on";
      // NodeID is filled only for a node target: kind "node" with value "201" sets both Value and
      // NodeID to "201", while a profile leaves NodeID empty.
      st.LastConnect = {.Kind = kind, .Value = value, .NodeID = kind == "node" ? value : ""};
      st.AuthTokens.AccessToken = token;
    });
  }

  testing::FakeCallLog calls_;
  // "noop" is one of the results that log nothing, so by default the repair adds no line that
  // could hide the auto-connect's.
  VPNRepairResult repair_result_{.Result = "noop"};
  Error repair_error_;
  // An empty error means that the connect succeeded.
  Error connect_error_;
  // Last, so that it closes the service while the recorders above still exist.
  ServiceFixture f_;
};

TEST_F(StartupTasksTest, RepairThenReleaseCheckThenAutoConnect) {
  // The token is empty on purpose: a profile target connects without one, unlike a node target.
  AutoConnectTo("profile", "p-1", "");
  Start();
  velto::testing::AwaitOnLoop(f_.svc->startup().RunPostKillSwitch(Context::Background()));
  // One log for all three seams makes the order itself comparable, not just the number of calls.
  EXPECT_EQ(calls_.Calls(), (std::vector<std::string>{"repair", "update check", "connect"}));
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");
  std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("INFO auto-connect ok source=profile target="))
      << lines.back();
}

TEST_F(StartupTasksTest, KillSwitchReconcileLines) {
  const Error boom = Error::New("filter engine refused");
  // A returned error outweighs the status: the last row warns although its guard is active. The
  // wrapped ErrControlRouteNotImplemented in the first row is the exception and stays silent.
  // Without an error, a warning needs Enabled together with a guard that is not active, and the
  // text is LastError trimmed, or a fixed sentence when it is empty.
  const struct {
    std::string name;
    state::KillSwitchStatus status;
    Error err;
    std::string want;  // empty: nothing logged
  } cases[] = {
      {"no guard on this platform",
       {},
       errors::Errorf("%w: repair", ErrControlRouteNotImplemented),
       ""},
      {"disabled", {.Enabled = false, .Guard = "inactive"}, Error(), ""},
      {"active", {.Enabled = true, .Guard = "active"}, Error(), ""},
      {"inactive without a reason",
       {.Enabled = true, .Guard = "unenforced"},
       Error(),
       "WARN startup kill-switch reconcile failed: kill-switch guard did not become active"},
      {"inactive with a reason",
       {.Enabled = true, .Guard = "unenforced", .LastError = " filters missing "},
       Error(),
       "WARN startup kill-switch reconcile failed: filters missing"},
      {"an error",
       {.Enabled = true, .Guard = "active"},
       boom,
       "WARN startup kill-switch reconcile failed: filter engine refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own service, because the repair seam has to be set in the options
    // before the start.
    ServiceFixture f;
    ServiceOptions o = f.Options();
    velto::testing::Scripted(o).RepairKillSwitch = [&](const Context&, Service&) {
      return std::pair<state::KillSwitchStatus, Error>{c.status, c.err};
    };
    ASSERT_TRUE(f.Start(std::move(o)));
    // Starting the service may log lines of its own, so only what the reconcile adds to this count
    // is judged.
    const size_t before = f.svc->logs().Logs().size();
    testing::AwaitOnLoop(f.svc->startup().KillSwitchReconcile(Context::Background()));
    std::vector<state::LogEntry> logs = f.svc->logs().Logs();
    if (c.want.empty()) {
      EXPECT_EQ(logs.size(), before);
    } else {
      ASSERT_EQ(logs.size(), before + 1);
      EXPECT_EQ(logs.back().Level + " " + logs.back().Message, c.want);
    }
  }
  // A process that cannot own the kill switch does not try, and says so once.
  {
    ServiceFixture f;
    ServiceOptions o = f.Options();
    int tried = 0;
    velto::testing::Scripted(o).RepairKillSwitch = [&](const Context&, Service&) {
      ++tried;
      // Were the seam called, this error would produce a warning, so a wrong attempt would show in
      // the log as well as in the counter.
      return std::pair<state::KillSwitchStatus, Error>{{}, boom};
    };
    o.killSwitchUnavailable = "no CAP_NET_ADMIN";
    ASSERT_TRUE(f.Start(std::move(o)));
    const size_t before = f.svc->logs().Logs().size();
    testing::AwaitOnLoop(f.svc->startup().KillSwitchReconcile(Context::Background()));
    EXPECT_EQ(tried, 0);
    std::vector<state::LogEntry> logs = f.svc->logs().Logs();
    // Exactly one more line, at INFO: not being able to own the kill switch is reported as a skip
    // and not as a failure.
    ASSERT_EQ(logs.size(), before + 1);
    EXPECT_EQ(logs.back().Level + " " + logs.back().Message,
              "INFO startup kill-switch reconcile skipped: no CAP_NET_ADMIN");
  }
  // The default seam is this platform's: no guard, nothing logged.
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  const size_t before = f.svc->logs().Logs().size();
  testing::AwaitOnLoop(f.svc->startup().KillSwitchReconcile(Context::Background()));
  EXPECT_EQ(f.svc->logs().Logs().size(), before);
}

TEST_F(StartupTasksTest, PacketRepairIsSkippedWhileAPacketTunnelRuns) {
  Start();
  for (std::string protocol : {"veltovpn", "wireguard", "veltosocks"}) {
    SCOPED_TRACE(protocol);
    // Only the protocol of the runtime record is set; that word alone decides whether the repair
    // is skipped.
    f_.SetRuntime([&](runtimeState& rt) { rt.protocol = protocol; });
    // The call log keeps growing over the loop, so each protocol is judged by the difference: 0
    // for "veltovpn" and "wireguard", 1 for "veltosocks".
    const int before = calls_.Count("repair");
    testing::AwaitOnLoop(f_.svc->startup().PacketRepair(Context::Background()));
    EXPECT_EQ(calls_.Count("repair") - before, protocol == "veltosocks" ? 1 : 0);
  }
}

TEST_F(StartupTasksTest, PacketRepairResultLines) {
  Start();
  // An empty result, "noop" and "already_ok" are silent even when a reason is given. Other rows
  // show that reason and actual are appended only when they hold text, trimmed, so a reason of two
  // spaces leaves no "reason=". Desired and Hint are filled in to show that they never reach the
  // line.
  const struct {
    VPNRepairResult result;
    Error err;
    std::string want;  // empty: nothing logged
  } cases[] = {
      {{.Result = ""}, Error(), ""},
      {{.Result = "noop", .Reason = "nothing left"}, Error(), ""},
      {{.Result = "already_ok"}, Error(), ""},
      {{.Result = "verify_failed", .Reason = " dns ", .Desired = "clean", .Actual = "dirty"},
       Error(),
       "WARN startup packet repair failed: verify_failed reason=dns actual=dirty"},
      {{.Result = "repaired", .Reason = "x", .Actual = "y", .Hint = "none"},
       Error(),
       "INFO startup packet repair repaired reason=x actual=y"},
      {{.Result = "repaired", .Reason = "  "}, Error(), "INFO startup packet repair repaired"},
      {{},
       Error::New("packet runtime controller is not available"),
       "WARN startup packet repair failed: packet runtime controller is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.Result + "/" + c.want);
    repair_result_ = c.result;
    repair_error_ = c.err;
    const size_t before = Lines().size();
    testing::AwaitOnLoop(f_.svc->startup().PacketRepair(Context::Background()));
    std::vector<std::string> lines = Lines();
    if (c.want.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.want);
    }
  }
}

TEST_F(StartupTasksTest, ANodeTargetWithoutTokenIsSkippedAndStoresNothing) {
  // The token is two spaces, which must be treated like an empty one.
  AutoConnectTo("node", "201", "  ");
  Start();
  // Read after the start, so that whatever the start itself writes is not blamed on the
  // auto-connect. Comparing the whole text later catches a change to any field, not just
  // LastError.
  const std::string file = testing::ReadFile(f_.store.Paths().StateFile);
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
  EXPECT_EQ(calls_.Count("connect"), 0);
  std::vector<std::string> lines = Lines();
  int skips = 0;
  // Each match adds 1, so the sum also catches a skip that is logged twice.
  for (const std::string& l : lines) skips += l.find("auto-connect skipped") != std::string::npos;
  EXPECT_EQ(skips, 1);
  EXPECT_TRUE(lines.back().starts_with("INFO auto-connect skipped source=node target="))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with(": access token is empty")) << lines.back();
  EXPECT_EQ(testing::ReadFile(f_.store.Paths().StateFile), file);
  EXPECT_EQ(f_.svc->stateSnapshot()->LastError, "");
}

TEST_F(StartupTasksTest, AutoConnectOffOrAProfileTarget) {
  AutoConnectTo("profile", "p-1", "");
  // The second write changes the switch alone; the profile target from the call before stays
  // stored, so it is the switch that prevents the connect.
  f_.WriteState([](state::PersistentState& st) { st.AutoConnect = "off"; });
  Start();
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
  EXPECT_EQ(calls_.Count("connect"), 0) << "auto-connect off";
  // Written while the service runs: the next attempt must take up the new setting without a
  // restart.
  f_.WriteState([](state::PersistentState& st) { st.AutoConnect = "on"; });
  connect_error_ = Error::New("dial https://api.velto.test/v4 refused");
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
  EXPECT_EQ(calls_.Count("connect"), 1);
  const std::string stored = f_.svc->stateSnapshot()->LastError;
  EXPECT_TRUE(stored.starts_with("auto-connect failed: dial ")) << stored;
  // The connect error contains a URL, and its host must be gone from the stored text while the
  // words before it remain.
  EXPECT_EQ(stored.find("api.velto.test"), std::string::npos) << stored;
  // The logged line is the stored text with its level in front, so the host is kept out of the log
  // too.
  EXPECT_EQ(Lines().back(), "WARN " + stored);
}

TEST_F(StartupTasksTest, AnUpdateGateRefusalIsStoredWithoutURLsAndLoggedAtWarn) {
  AutoConnectTo("node", "201", "at-1");
  // Declared before the start because the gate captures it by reference and writes to it during
  // the run.
  std::vector<std::string> gated;
  Start([&](velto::testing::ScriptedSeams& s) {
    s.startupAutoConnectUpdateGate = [&](const state::LastConnectTarget& t,
                                         const std::string& source) -> Error {
      gated.push_back(source + " " + t.Value);
      // Wrapping the sentinel lets the caller recognise the refusal by kind, and its own text
      // supplies "velto update required" in the stored message. The address is included so that
      // its removal can be checked.
      return errors::Errorf("%w: download https://dl.velto.test/setup-2.0.exe first",
                            ErrUpdateRequired);
    };
  });
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
  EXPECT_EQ(gated, (std::vector<std::string>{"node 201"}));
  // The gate is asked before the connect, so a refusal means that no attempt is made.
  EXPECT_EQ(calls_.Count("connect"), 0);
  const std::string stored = f_.svc->stateSnapshot()->LastError;
  EXPECT_TRUE(stored.starts_with("auto-connect skipped: velto update required: download "))
      << stored;
  EXPECT_EQ(stored.find("dl.velto.test"), std::string::npos) << stored;
  // The snapshot is the service's view in memory; loading through the store shows that the same
  // text was also saved.
  EXPECT_EQ(f_.store.Load()->LastError, stored);
  EXPECT_EQ(Lines().back(), "WARN " + stored);
}

}  // namespace
}  // namespace velto::control
