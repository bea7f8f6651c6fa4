// The system-proxy repair for the calling user, as a table of outcomes over the in-memory user
// settings and a scripted agent nudge: the service socket never writes a user's proxy; a
// per-user daemon compares, writes under the writer lock and reads back, and the scheduler's
// repair memory follows what the repair settled.
#include <gtest/gtest.h>

#include "platform/sysproxy/sysproxy.h"
#include "platform/sysproxy/utf16.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

namespace sp = platform::sysproxy;

// The user's setting as another application left it: an HTTP proxy of its own.
const sp::PerConnSettings kOtherApp{.Flags = sp::kProxyTypeDirect | sp::kProxyTypeProxy,
                                    .ProxyServer = sp::toUTF16("10.0.0.9:3128")};

// Each row gives the inputs first and the expected outcome last. The expected `writes` is checked
// twice, against the store's recorded calls and against the number of times the writer lock was
// taken.
struct ProxyRepairRow {
  std::string where;
  controlCaller caller;
  bool agent_answers;
  bool managed;                             // the stored mode wants the PAC set
  std::optional<sp::PerConnSettings> user;  // none: the PAC already in place
  // Force matters most when the mode is unmanaged: the same foreign proxy gives
  // "externally_managed" with no write without it, and "forced_released" with a write when it is
  // set.
  bool force;
  bool readback_fails;
  std::string result, reason, hint;
  bool writes;  // the user's settings were written
};

const controlCaller kUser{.SID = "1000", .UID = "1000"};
// Differs from `kUser` only in `IsServicePipe`. With no agent answering, that flag alone ends the
// repair in "noop" instead of letting it go on to compare and write.
const controlCaller kOnServiceSocket{.SID = "1000", .UID = "1000", .IsServicePipe = true};

TEST(ProxyRepairTest, OutcomesForTheCallingUser) {
  // The first three rows stop before the user's settings are compared. They use a foreign proxy
  // under a managed mode, so a repair that went further would have something to change.
  const ProxyRepairRow rows[] = {
      {"no SID",
       {},
       true,
       true,
       kOtherApp,
       false,
       false,
       "noop",
       "system proxy repair requires a current-user system-proxy agent on this platform",
       "",
       false},
      {"the agent is nudged", kUser, true, true, kOtherApp, false, false, "triggered",
       "system proxy user-agent reconcile requested", "", false},
      {"no agent, service socket", kOnServiceSocket, false, true, kOtherApp, false, false, "noop",
       "system proxy user-agent is not running for current user", "", false},
      {"already in place", kUser, false, true, std::nullopt, false, false, "already_ok", "", "",
       false},
      {"set", kUser, false, true, sp::PerConnSettings{}, false, false, "repaired", "", "", true},
      {"set with force", kUser, false, true, sp::PerConnSettings{}, true, false, "forced_repaired",
       "", "", true},
      {"the read-back fails", kUser, false, true, sp::PerConnSettings{}, false, true,
       "verify_failed", "", "", true},
      {"another app's proxy", kUser, false, false, kOtherApp, false, false, "externally_managed",
       "system proxy is set by another app; Velto did not change it",
       "turn off system proxy in system settings or in the app that owns it", false},
      {"another app's proxy, forced", kUser, false, false, kOtherApp, true, false,
       "forced_released", "", "", true},
  };
  for (const ProxyRepairRow& r : rows) {
    SCOPED_TRACE(r.where);
    // Declared before the fixture, so it is destroyed after the service that holds its address.
    sp::UserProxyStore settings;
    testing::ServiceFixture f;
    f.WriteState([&](state::PersistentState& st) {
      st.Mode.Transport = "proxy";
      // Only this field follows the row; the transport stays "proxy" either way, so `managed`
      // alone decides whether the PAC is wanted.
      st.Mode.SystemProxy = r.managed ? "on" : "off";
      st.Mode.Policy = "split";
      st.Mode.ProxySplitProfile = {.DefaultRoute = "direct", .GFWList = true};
      st.Mode.PACPort = 18090;
      st.Mode.PACVersion = "1";
      st.ProxyListeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"},
                           {.Name = "local-http", .Scheme = "http", .Address = "127.0.0.1:1080"}};
    });
    std::vector<std::string> nudges;
    ServiceOptions o = f.Options();
    o.systemProxy.store = &settings;
    o.systemProxy.nudgeAgent = [&](const Context&, const std::string& sid,
                                   const std::string& reason) -> Status {
      // Recorded before the answer is chosen, so a nudge that fails is counted too.
      nudges.push_back(sid + " " + reason);
      if (r.agent_answers) return {};
      return Fail(Error::New("no agent"));
    };
    int locked_writes = 0;
    o.systemProxy.withWriterLock = [&](const Context& ctx,
                                       const std::function<Status(const Context&)>& fn) {
      ++locked_writes;
      Status st = fn(ctx);
      // Injected after `fn` has returned, so the write itself succeeds and only a later read
      // fails. That is why the "verify_failed" row still expects a write.
      if (r.readback_fails) settings.InjectReadFailure(5);
      return st;
    };
    ASSERT_TRUE(f.Start(std::move(o)));
    f.SetRuntime([](runtimeState& rt) {
      rt.protocol = "veltosocks";
      rt.listeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"}};
    });
    // Asked before the user's settings are filled in, because the "already in place" row needs the
    // exact PAC URL the service wants.
    Result<api::SystemProxyDesiredResponse> desired = f.svc->systemProxy().Desired();
    ASSERT_TRUE(desired);
    ASSERT_EQ(desired->Managed, r.managed);
    // An empty `PerConnSettings{}` still counts as a value, so the "set" rows start from blank
    // settings; only `std::nullopt` takes the other branch.
    if (r.user) {
      // `UserSet` stands for a change made outside the service and must not show up in `Calls()`,
      // which the rows without a write expect to be empty.
      settings.UserSet(*r.user);
    } else {
      settings.UserSet({.Flags = sp::kProxyTypeDirect | sp::kProxyTypeAutoProxyURL,
                        .AutoConfigURL = sp::toUTF16(desired->Request.PacURL)});
    }
    // A release clears whatever the scheduler remembered of earlier repairs.
    f.svc->systemProxy().recordManualRepairState({.managed = true}, f.clock.Now());

    auto [res, err] =
        f.svc->systemProxy().RepairProxyForCallerWithOptions(Context::Background(), r.force, r.caller);
    // Every outcome here, "verify_failed" included, is reported through `Result` and not as an
    // error.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res.Result, r.result);
    EXPECT_EQ(res.Reason, r.reason);
    EXPECT_EQ(res.Hint, r.hint);
    EXPECT_EQ(!settings.Calls().empty(), r.writes) << "the user's settings written";
    EXPECT_EQ(locked_writes, r.writes ? 1 : 0) << "every write under the writer lock";
    if (!r.caller.SID.empty()) {
      // Exactly one nudge per repair, even for rows where the agent fails or the call came over
      // the service socket.
      EXPECT_EQ(nudges, (std::vector<std::string>{"1000 caller-request"}));
    }
    if (r.result == "already_ok" || r.result == "repaired") {
      EXPECT_EQ(res.Desired, "pac " + desired->Request.PacURL) << res.Desired;
      EXPECT_FALSE(res.Actual.empty());
    }
    if (r.result == "verify_failed") EXPECT_EQ(res.Actual, "unknown");
    if (r.result == "repaired") {
      std::optional<state::SystemProxySchedulerStatus> st = f.svc->systemProxy().schedulerStatus();
      ASSERT_TRUE(st);
      // Exact equality works because the test never advances the fixture's clock.
      EXPECT_EQ(st->LastRepairAt, f.clock.Now());
    }
    if (r.result == "forced_released") {
      EXPECT_FALSE(f.svc->systemProxy().schedulerStatus()) << "the scheduler's records cleared";
      // Compares the whole flag word: the other app's direct and proxy bits must have become
      // direct alone.
      EXPECT_EQ(settings.Settings()->Flags, sp::kProxyTypeDirect);
    }
  }
}

}  // namespace
}  // namespace velto::control
