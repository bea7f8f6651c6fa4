// The daemon's system-proxy scheduler: built with the service, never started, so the user's
// settings are never read, watched or written; the manual repairs write its memory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "base/json.h"
#include "base/sentinels.h"
#include "config/config.h"
#include "platform/sysproxy/sysproxy.h"
#include "platform/sysproxy/utf16.h"
#include "support/service_fixture.h"
#include "sysproxy/agent.h"
#include "sysproxy/scheduler.h"

namespace velto::control {
namespace {

namespace sp = platform::sysproxy;

TEST(DaemonSystemProxy, TheSchedulerNeverTouchesTheUsersSettings) {
  sp::UserProxyStore settings;
  settings.UserSet({.Flags = sp::kProxyTypeDirect | sp::kProxyTypeProxy,
                    .ProxyServer = platform::sysproxy::toUTF16("10.0.0.9:3128")});
  testing::ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.SystemProxy = "lock";
  });
  ServiceOptions o = f.Options();
  o.systemProxy.store = &settings;
  ASSERT_TRUE(f.Start(std::move(o)));
  sysproxy::systemProxyScheduler* s = &f.svc->systemProxy().scheduler();
  ASSERT_TRUE(s->Start(Context::Background()));
  EXPECT_FALSE(s->Running());
  f.svc->systemProxy().requestReconcile("set-mode");
  EXPECT_TRUE(s->TriggerImmediateAndWait(Context::Background(), "set-system-proxy"));
  s->TriggerWatcherEvent("watcher");
  EXPECT_EQ(s->Reconciles(), 0u);
  EXPECT_EQ(settings.ActiveWatches(), 0u);
  EXPECT_TRUE(settings.Calls().empty());
  EXPECT_FALSE(f.svc->status().StatusForCaller(controlCaller{}).SystemProxyScheduler);

  // A manual repair shows as the last repair until a manual release.
  const sysproxy::systemProxySchedulerDesiredState pac{
      .managed = true, .lock = true, .request = {.Mode = "pac", .PacURL = "http://x/pac"}};
  f.svc->systemProxy().recordManualRepairState(pac, f.clock.Now());
  std::optional<state::SystemProxySchedulerStatus> st =
      f.svc->status().StatusForCaller(controlCaller{}).SystemProxyScheduler;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LastRepairAt, f.clock.Now());
  EXPECT_EQ(st->RecentConflictCount, 0);
  EXPECT_TRUE(s->Memory().ownsSystemProxy);
  f.svc->systemProxy().recordManualReleaseState();
  EXPECT_FALSE(f.svc->systemProxy().schedulerStatus());
  EXPECT_FALSE(s->Memory().ownsSystemProxy);
  EXPECT_FALSE(s->Memory().lastDesired.managed);
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(settings.Calls().empty());
}

TEST(DaemonSystemProxy, SnapshotOfTheLiveRuntime) {
  testing::ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.ProxyListeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"}};
  });
  ASSERT_TRUE(f.Start());
  sysproxy::systemProxySchedulerSnapshot idle = f.svc->systemProxy().snapshot();
  EXPECT_FALSE(idle.runtimeActive);
  ASSERT_EQ(idle.listeners.size(), 1u);
  EXPECT_EQ(idle.listeners[0].Address, "127.0.0.1:1080");

  f.SetRuntime([](runtimeState& rt) {
    rt.protocol = "veltosocks";
    rt.listeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:2080"}};
  });
  sysproxy::systemProxySchedulerSnapshot proxy = f.svc->systemProxy().snapshot();
  EXPECT_TRUE(proxy.runtimeActive);
  ASSERT_EQ(proxy.listeners.size(), 1u);
  EXPECT_EQ(proxy.listeners[0].Address, "127.0.0.1:2080");

  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltovpn"; });
  sysproxy::systemProxySchedulerSnapshot vpn = f.svc->systemProxy().snapshot();
  EXPECT_FALSE(vpn.runtimeActive);
  EXPECT_EQ(vpn.listeners[0].Address, "127.0.0.1:1080") << "the stored rows, no defaults";
}

// The nudges the service sends, as "sid reason", from any thread; it outlives the service.
class NudgeRecorder {
 public:
  // The options of a service whose nudges come here.
  ServiceOptions Options(testing::ServiceFixture& f) {
    ServiceOptions o = f.Options();
    o.systemProxy.nudgeAgent = [this](const Context&, const std::string& sid,
                                      const std::string& reason) {
      std::lock_guard lk(mu_);
      sent_.insert(sid + " " + reason);
      return Status{};
    };
    return o;
  }
  std::multiset<std::string> Sent(Service& svc) {
    svc.systemProxy().waitNudges();
    std::lock_guard lk(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::multiset<std::string> sent_;
};

using Nudges = std::multiset<std::string>;

const controlCaller kUser{.SID = "1000", .UID = "1000", .Username = "alice", .IsServicePipe = true};

TEST(SystemProxyPreference, SavedValuesAndWhoIsNudged) {
  struct row {
    const char* where;
    std::string transport, value;
    std::string saved;  // "" when refused
    Nudges nudges;
    bool deferredLine = false;
    bool throughPAC = false;
  } rows[] = {
      {"lock-on in capitals with blanks",
       "proxy",
       "  LOCK-ON ",
       "lock",
       {"1000 caller-request", "1000 set-system-proxy", "2000 set-system-proxy"},
       false,
       true},
      {"true is no preference", "proxy", "true", "", {}},
      {"veltovpn with on: deferred", "veltovpn", "on", "on", {}, true},
      {"veltovpn with lock nudges",
       "veltovpn",
       "lock",
       "lock",
       {"1000 caller-request", "1000 set-system-proxy", "2000 set-system-proxy"}},
      {"proxy with off: no PAC rewrite, nudged",
       "proxy",
       "off",
       "off",
       {"1000 caller-request", "1000 set-system-proxy", "2000 set-system-proxy"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.where);
    NudgeRecorder nudges;
    testing::ServiceFixture f;
    f.WriteState([&](state::PersistentState& st) {
      st.Mode.Transport = state::ModeTransport(r.transport);
      st.Mode.SystemProxy = "on";
      if (r.value == "true") st.Mode.SystemProxy = "off";
    });
    ASSERT_TRUE(f.Start(nudges.Options(f)));
    const std::filesystem::path pacFile = config::ProxyPACFile(f.store.Paths());
    ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus(kUser, {.Desired = "off"}));
    ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus({.SID = "2000"}, {.Desired = "off"}));
    nudges.Sent(*f.svc);
    nudges.Clear();

    Result<state::ModeState> m =
        f.svc->systemProxy().SetPreferenceForCaller(Context::Background(), r.value, kUser);
    if (r.saved.empty()) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(errors::Is(m.error(), ErrInvalidInput));
      EXPECT_EQ(m.error().Message(),
                "velto invalid input: system_proxy value must be on, off, or lock");
      EXPECT_EQ(f.store.Load()->Mode.SystemProxy.str(), "off") << "nothing saved";
    } else {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->SystemProxy.str(), r.saved);
      EXPECT_EQ(f.store.Load()->Mode.SystemProxy.str(), r.saved);
      EXPECT_EQ(f.svc->stateSnapshot()->Mode.SystemProxy.str(), r.saved) << "published";
    }
    EXPECT_EQ(nudges.Sent(*f.svc), r.nudges);
    EXPECT_EQ(std::filesystem::exists(pacFile), r.throughPAC) << "the PAC file written with it";
    EXPECT_EQ(f.CountLog("INFO saved system proxy preference=" + r.saved +
                         " transport=" + r.transport + " (deferred apply)"),
              r.deferredLine ? 1 : 0);
  }
}

TEST(SystemProxyDesiredAnswer, UnmanagedAndPAC) {
  testing::ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.SystemProxy = "off";
    st.ProxyListeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"}};
  });
  ASSERT_TRUE(f.Start());
  Result<api::SystemProxyDesiredResponse> off = f.svc->systemProxy().Desired();
  ASSERT_TRUE(off);
  EXPECT_EQ(json::Marshal(*off),
            R"({"managed":false,"request":{"Mode":"","PacURL":"","Host":"","Port":""},)"
            R"("ownership_hints":{"PACPath":"/pac","PACURLs":null,)"
            R"("HTTPProxyEndpoints":["127.0.0.1:1080"]}})");

  f.WriteState([](state::PersistentState& st) {
    st.Mode.SystemProxy = "lock";
    st.Mode.PACPort = 7001;
    st.Mode.PACVersion = "3";
  });
  f.svc->syncStateFromStoreBestEffort();
  f.SetRuntime([](runtimeState& rt) {
    rt.protocol = "veltosocks";
    rt.listeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"}};
  });
  Result<api::SystemProxyDesiredResponse> pac = f.svc->systemProxy().Desired();
  ASSERT_TRUE(pac);
  EXPECT_TRUE(pac->Managed);
  EXPECT_TRUE(pac->Lock);
  EXPECT_TRUE(pac->LockOn);
  EXPECT_EQ(pac->Request.Mode, "pac");
  EXPECT_EQ(pac->Request.PacURL, "http://127.0.0.1:7001/pac?v=3");

  // No PAC port yet: the desire cannot be worked out, and the route answers the error.
  f.WriteState([](state::PersistentState& st) { st.Mode.PACPort = 0; });
  f.svc->syncStateFromStoreBestEffort();
  Result<api::SystemProxyDesiredResponse> notYet = f.svc->systemProxy().Desired();
  ASSERT_FALSE(notYet);
  EXPECT_EQ(notYet.error().Message(), "pac port is not ready");
}

TEST(SystemProxyAgentReports, CompletedStoredAndRefreshed) {
  NudgeRecorder nudges;
  testing::ServiceFixture f;
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.SystemProxy = "on";
    st.Mode.PACPort = 7001;
    st.Mode.PACVersion = "3";
    st.ProxyListeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"}};
  });
  ASSERT_TRUE(f.Start(nudges.Options(f)));

  // A caller without SID is refused and nothing is recorded.
  Status anon = f.svc->systemProxy().ReportAgentStatus({.SID = "  "}, {.SID = "1000"});
  ASSERT_FALSE(anon);
  EXPECT_TRUE(errors::Is(anon.error(), ErrAuthentication));
  EXPECT_EQ(anon.error().Message(),
            "velto authentication error: system proxy agent status requires caller SID");
  EXPECT_TRUE(f.svc->systemProxy().knownAgentSIDs().empty());
  EXPECT_FALSE(f.svc->status().StatusForCaller({}).SystemProxyAgent);

  // The record is completed from the caller and the receipt; the log texts are cut to 4096
  // bytes on a character boundary ("é" is two bytes, so byte 4096 starts inside one).
  std::string longPath = "/";
  while (longPath.size() < 5000) longPath += "\xc3\xa9";
  ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus(
      kUser, {.SID = "9999", .Username = "mallory", .LogPath = longPath}));
  state::DaemonStatus st = f.svc->status().StatusForCaller(kUser);
  ASSERT_TRUE(st.SystemProxyAgent);
  const state::SystemProxyAgentStatus& r = *st.SystemProxyAgent;
  EXPECT_EQ(r.SID, "1000");
  EXPECT_EQ(r.Username, "alice");
  EXPECT_EQ(r.State, "running");
  EXPECT_EQ(r.LastHeartbeatAt, f.clock.Now());
  EXPECT_EQ(r.LogPath.size(), 4095u);
  EXPECT_EQ(r.LogPath, longPath.substr(0, 4095));

  // The daemon wants "pac http://127.0.0.1:7001/pac?v=3" (a live proxy runtime): a report of
  // another desire draws one nudge, an equal one none, and no managed desire none at all.
  f.SetRuntime([](runtimeState& rt) {
    rt.protocol = "veltosocks";
    rt.listeners = {{.Name = "local-socks", .Scheme = "socks5", .Address = "127.0.0.1:1080"}};
  });
  nudges.Clear();
  ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus(kUser, {.Desired = "off"}));
  EXPECT_EQ(nudges.Sent(*f.svc), (Nudges{"1000 agent-stale-desired"}));
  nudges.Clear();
  ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus(
      kUser, {.State = "idle", .Desired = " pac http://127.0.0.1:7001/pac?v=3 "}));
  EXPECT_EQ(nudges.Sent(*f.svc), Nudges{});
  EXPECT_EQ(f.svc->status().StatusForCaller(kUser).SystemProxyAgent->State, "idle");
  f.WriteState([](state::PersistentState& st) { st.Mode.SystemProxy = "off"; });
  f.svc->syncStateFromStoreBestEffort();
  ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus(kUser, {.Desired = "global 1.2.3.4:5"}));
  EXPECT_EQ(nudges.Sent(*f.svc), Nudges{});
}

TEST(SystemProxyReconcile, BoundariesNudgeEveryAgentThatReported) {
  NudgeRecorder nudges;
  testing::ServiceFixture f;
  ASSERT_TRUE(f.Start(nudges.Options(f)));
  // Nobody has reported: nobody is nudged.
  f.svc->systemProxy().requestReconcile("disconnect-runtime");
  EXPECT_EQ(nudges.Sent(*f.svc), Nudges{});

  ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus({.SID = "1000"}, {}));
  ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus({.SID = "1001"}, {}));
  f.svc->systemProxy().requestBoundaryReconcile("connect-runtime");
  f.svc->systemProxy().requestReconcile("heartbeat-disconnect");
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltosocks"; });
  ASSERT_TRUE(f.Disconnect());
  EXPECT_EQ(nudges.Sent(*f.svc), (Nudges{"1000 connect-runtime", "1001 connect-runtime",
                                         "1000 heartbeat-disconnect", "1001 heartbeat-disconnect",
                                         "1000 disconnect-runtime", "1001 disconnect-runtime"}));
  EXPECT_FALSE(f.svc->systemProxy().scheduler().Running()) << "the daemon's scheduler never starts";

  // The caller's own agent: none without a SID.
  nudges.Clear();
  EXPECT_FALSE(f.svc->systemProxy().requestAgentReconcile(Context::Background(), {.SID = " "}));
  EXPECT_TRUE(f.svc->systemProxy().requestAgentReconcile(Context::Background(), {.SID = "1000"}));
  EXPECT_EQ(nudges.Sent(*f.svc), (Nudges{"1000 caller-request"}));
  EXPECT_EQ(f.CountLog("INFO system proxy user-agent reconcile requested sid=1000 "
                       "reason=caller-request"),
            1);
}

// A listener whose queue is full: a connect to it waits (EAGAIN) and never completes.
int listenerThatNeverAnswers(const std::string& path, int& queued) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 0), 0);
  queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(SystemProxyReconcile, TwentyAgentsThatNeverAnswerDoNotHoldTheRequest) {
  testing::TempDir root;
  testing::ServiceFixture f;
  ServiceOptions o = f.Options();
  o.systemProxy.userRuntimeRoot = root.path().native();
  ASSERT_TRUE(f.Start(std::move(o)));
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    const std::string sid = std::to_string(3000 + i);
    std::filesystem::create_directories(root.path() / sid);
    int queued = -1;
    fds.push_back(
        listenerThatNeverAnswers(sysproxy::userAgentPipePath(root.path().native(), sid), queued));
    fds.push_back(queued);
    ASSERT_TRUE(f.svc->systemProxy().ReportAgentStatus({.SID = sid}, {}));
  }
  const auto start = std::chrono::steady_clock::now();
  f.svc->systemProxy().requestReconcile("set-proxy-listeners");
  const auto returned = std::chrono::steady_clock::now() - start;
  EXPECT_LT(returned, std::chrono::seconds(1)) << "the request waits for no nudge";
  f.svc->systemProxy().waitNudges();
  const auto all = std::chrono::steady_clock::now() - start;
  EXPECT_LT(all, std::chrono::seconds(10)) << "side by side, each within about 2 s";
  int failed = 0;
  for (const std::string& l : f.LogLines()) {
    failed += l.starts_with("WARN system proxy user-agent nudge failed sid=3") &&
              l.find(" reason=set-proxy-listeners: ") != std::string::npos &&
              l.find("context deadline exceeded") != std::string::npos;
  }
  EXPECT_EQ(failed, 20);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace velto::control
