// The connect entry points: how a recorded target is dispatched, profiles by ID and name, the
// front-end defaults of a configuration file, the runtime command lock's give-way protocol, the
// caller's rights on a configuration path, the update gate and the refusal during shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/sentinels.h"
#include "connect_fixture.h"
#include "support/io_loop.h"
#include "support/wait.h"
#include "support/scripted_seams.h"

namespace velto::control::connecttest {
namespace {

using velto::testing::Eventually;

// Each row seeds a recorded target, calls one entry and compares the calls that pick a node. A
// selector made of digits is taken as a node ID unless the group flag is on: "123" without a match
// ends in "exact node 123", while "123" with match "tab" ends in "smart selector=123 group=true".
// ConnectSmart and ConnectGroup split in the same way for the same text.
TEST(ConnectEntryTest, DispatchOfEveryEntryAndRecordedTarget) {
  struct Row {
    std::string name;
    // Null when the row records nothing; the loop tests it before the call.
    std::function<void(state::PersistentState&)> recorded;
    std::function<Result<state::DaemonStatus>(connectionService&)> connect;
    std::vector<std::string> calls;  // the smart selection's and the exact connect's calls
  };
  // An absent match leaves the record's Match unset, which is a case apart from a match of another
  // kind. In the rows below "tab" and "tab-subgroup" turn the group flag on; "node-id", "region"
  // and no match leave it off.
  auto smart_target = [](std::string value, std::optional<std::string> match) {
    return [=](state::PersistentState& st) {
      st.LastConnect.Kind = "smart";
      st.LastConnect.Value = value;
      if (match) st.LastConnect.Match = state::SmartMatch{.Kind = *match};
    };
  };
  auto by_default = [](connectionService& c) {
    return velto::testing::AwaitOnLoop(c.ConnectDefault(Bg()));
  };
  // A default connect falls back to this call both when nothing is recorded and when the recorded
  // kind is unknown.
  const std::vector<std::string> smart_empty = {"smart selector= group=false"};
  const std::vector<Row> rows = {
      {"nothing recorded", nullptr, by_default, smart_empty},
      {"smart, tab-subgroup",
       smart_target("vip:a", "tab-subgroup"),
       by_default,
       {"smart selector=vip:a group=true"}},
      {"smart, no match",
       smart_target("jp", std::nullopt),
       by_default,
       {"smart selector=jp group=false"}},
      {"smart, node-id",
       smart_target("jp", "node-id"),
       by_default,
       {"smart selector=jp group=false"}},
      {"smart, region",
       smart_target("jp", "region"),
       by_default,
       {"smart selector=jp group=false"}},
      {"an unknown recorded kind",
       [](state::PersistentState& st) { st.LastConnect = {.Kind = "bookmark", .Value = "x"}; },
       by_default, smart_empty},
      {"\"123\" with the group flag off",
       smart_target("123", std::nullopt),
       by_default,
       {"exact node 123"}},
      {"\"123\" with the group flag on",
       smart_target("123", "tab"),
       by_default,
       {"smart selector=123 group=true"}},
      {"a recorded node",
       [](state::PersistentState& st) { st.LastConnect = {.Kind = "node", .Value = "55"}; },
       by_default,
       {"exact node 55"}},
      {"ConnectSmart \"123\"",
       nullptr,
       [](connectionService& c) {
         return velto::testing::AwaitOnLoop(c.ConnectSmart(Bg(), "123"));
       },
       {"exact node 123"}},
      {"ConnectGroup \"123\"",
       nullptr,
       [](connectionService& c) {
         return velto::testing::AwaitOnLoop(c.ConnectGroup(Bg(), "123"));
       },
       {"smart selector=123 group=true"}},
      {"ConnectNode",
       nullptr,
       [](connectionService& c) { return velto::testing::AwaitOnLoop(c.ConnectNode(Bg(), "77")); },
       {"exact node 77"}},
      // Recovery of the node that was connected keeps the recorded smart target as it is.
      {"start-up recovery of the connected node",
       [](state::PersistentState& st) {
         // The blanks are trimmed on the way, so the exact connect is asked for 55. The connected
         // node also wins over the recorded smart target, which would have given a smart call for
         // "jp".
         st.ConnectedNodeID = " 55 ";
         st.LastConnect = {.Kind = "smart", .Value = "jp"};
       },
       [](connectionService& c) -> Result<state::DaemonStatus> {
         // The recovery connect returns a status and an error side by side; they are folded into a
         // Result here so that this row fits the table's signature.
         auto [st, err] = velto::testing::AwaitOnLoop(c.connectStartupRecovery(Bg()));
         if (err) return Fail(err);
         return st;
       },
       {"exact node 55 keep"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture for each row keeps the call log, the saved state and the node connect slot
    // free of traces from the row before.
    ConnectFixture c;
    c.f.WriteState([&](state::PersistentState& st) {
      // The mode goes in first and the row's record on top of it, within a single write made
      // before the service starts.
      ProxyMode(st);
      if (r.recorded) r.recorded(st);
    });
    ASSERT_TRUE(c.Start());
    Result<state::DaemonStatus> st = r.connect(c.conn());
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::string> node_calls;
    // The log also holds other calls, such as proxy starts. Only the node choice is compared, in
    // order, so a second or a missing selection fails the row.
    for (const std::string& call : c.calls.Calls()) {
      if (call.starts_with("smart") || call.starts_with("exact")) node_calls.push_back(call);
    }
    EXPECT_EQ(node_calls, r.calls);
    EXPECT_TRUE(c.NodeSlotFree()) << "the gate let go of the node connect slot";
  }
}

// The last argument of connectProfile chooses the lookup. With false, " twin " is trimmed and
// found by name; with true the text has to be an ID, so "twin" is not found although two profiles
// bear that name.
TEST(ConnectEntryTest, ProfilesByIDAndByName) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.Start());
  auto import = [&](const std::string& name) {
    // This has to be an EXPECT: an ASSERT returns without a value, which a lambda that returns a
    // string cannot do. A failed import is reported and gives an empty ID.
    Result<state::Profile> p = c.f.svc->profiles().ImportContent("", name, "", {}, VeltosocksDoc());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? p->ID : std::string();
  };
  const std::string first = import("twin");
  const std::string second = import("other");
  // Imports refuse a second name; an older state file may still hold two.
  c.f.WriteState([](state::PersistentState& st) { st.Profiles[1].Name = "twin"; });

  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().connectProfile(Bg(), " twin ", false)));
  EXPECT_EQ(c.f.svc->runtimes().runtime()->profileID, first)
      << "the first of two with the same name";
  // An ID reaches the second twin, which a lookup by name passes over.
  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().connectProfile(Bg(), second, true)));
  EXPECT_EQ(c.f.svc->runtimes().runtime()->profileID, second);

  Result<state::DaemonStatus> by_id =
      velto::testing::AwaitOnLoop(c.conn().connectProfile(Bg(), "twin", true));
  ASSERT_FALSE(by_id);
  // The sentinel check and the text check are separate rules: callers can branch on the kind of
  // error, while the message is what a user gets to read.
  EXPECT_TRUE(errors::Is(by_id.error(), ErrNotFound));
  EXPECT_EQ(by_id.error().Message(), "velto resource not found: profile not found");
  EXPECT_EQ(c.f.svc->runtimes().runtime()->profileID, second)
      << "a refused connect changes nothing";
}

TEST(ConnectEntryTest, ConfigurationFrontEndDefaults) {
  struct Row {
    std::string name;
    std::vector<state::Listener> stored;
    // Zero leaves the port to the stored listener or the default.
    int file_port;
    std::string started;  // the proxy's front end, or the error
  } rows[] = {
      {"no stored listeners", {}, 0, "start proxy 127.0.0.1:1080"},
      {"a stored socks5 listener",
       {{"s", "socks5", "127.0.0.2:2080"}},
       0,
       "start proxy 127.0.0.2:2080"},
      {"the file's own port",
       {{"s", "socks5", "127.0.0.2:2080"}},
       3080,
       "start proxy 127.0.0.2:3080"},
      {"no socks5 listener",
       {{"h", "http", "127.0.0.1:8080"}},
       0,
       "proxy listeners must include a socks5 listener"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConnectFixture c;
    c.f.WriteState([&](state::PersistentState& st) {
      ProxyMode(st);
      st.ProxyListeners = r.stored;
    });
    ASSERT_TRUE(c.Start());
    const std::string path = c.WriteFile("node.json", VeltosocksDoc(r.file_port));
    Result<state::DaemonStatus> st =
        velto::testing::AwaitOnLoop(c.conn().ConnectConfig(Bg(), path, "auto"));
    // One column holds both outcomes, and its prefix tells a proxy start from an error text. A new
    // error row must therefore not begin with these words.
    if (r.started.starts_with("start proxy")) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(c.calls.Count(r.started), 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), r.started);
      // The listeners are checked before any proxy is created, so a refusal leaves nothing to
      // clean up.
      EXPECT_TRUE(c.proxies.empty());
    }
  }
}

// A background check that holds the runtime command lock gives way: the command cancels it and
// gets the lock as soon as it lets go, long before the check's own time-out.
TEST(ConnectEntryTest, ACommandCancelsTheBackgroundOperationThatHoldsTheLock) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.Start());
  // The check's own time-out: a command that did not cancel it would get the lock only then.
  auto [op_ctx, op_timeout_cancel] =
      Context::WithTimeout(Bg(), std::chrono::seconds(60), SystemClock::Default());
  // The check works under a child of the timed context so that the two ways of ending can be told
  // apart: cancelling the child leaves op_ctx open, while the time-out would end both.
  auto [check_ctx, check_cancel] = Context::WithCancel(op_ctx);
  std::promise<void> holding;
  // The init-captures give the thread its own copies of the context and the cancel function.
  std::thread check([&, check_ctx = check_ctx, check_cancel = check_cancel] {
    // As a background check does: it holds the lock and registers its cancel while it works.
    runtimeCommandLock::Guard lock = c.f.svc->connectHost().runtimeCommands().lockCommand();
    c.f.svc->connectHost().runtimeCommands().setCheckCancels(check_cancel, std::nullopt);
    holding.set_value();
    std::mutex m;
    std::condition_variable cv;
    // The callback takes and drops the mutex before it notifies. Without that the wake-up could
    // fall between the waiter's test of Done and its going to sleep, and would be lost.
    CancelRegistration wake = check_ctx.OnCancel([&] {
      { std::lock_guard lk(m); }
      cv.notify_all();
    });
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return check_ctx.Done(); });
    // The cancel is withdrawn while the lock is still held, so a later command cannot cancel a
    // check that has already ended. The guard lets go of the lock after this, when the lambda
    // returns.
    c.f.svc->connectHost().runtimeCommands().setCheckCancels(std::nullopt, std::nullopt);
  });
  // Without this wait the command could take the lock before the check does, and there would be
  // nothing to cancel.
  holding.get_future().wait();
  ASSERT_FALSE(check_ctx.Done());
  const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
  Result<state::DaemonStatus> st =
      velto::testing::AwaitOnLoop(c.conn().ConnectConfig(Bg(), path, "auto"));
  // Joined ahead of the checks on the result: a failed ASSERT leaves the test at once, and
  // destroying a std::thread that is still joinable ends the process.
  check.join();
  ASSERT_TRUE(st) << st.error().Message();
  // The kind of error matters as much as the end itself, since a context that ran into its
  // deadline would be done as well.
  EXPECT_TRUE(check_ctx.Err() == ErrCanceled) << check_ctx.Err().Message();
  EXPECT_FALSE(op_ctx.Done()) << "the command waited for the check's own time-out";
  // Comes after the check on op_ctx, because this call ends that context too.
  op_timeout_cancel();
}

// The control API passes the caller's identity in the request's context; on the service's socket
// the file is read with that caller's rights, and start-up recovery reads it as that uid again.
TEST(ConnectEntryTest, AConfigurationPathIsReadWithTheCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another uid";
  // The caller's strings below have to name this same uid: the file is handed to the one and read
  // as the other.
  const uid_t nobody = 65534;
  ConnectFixture c;
  c.copts.serviceDaemon = true;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.Start());
  // Other uids need to pass through the directory. Otherwise the open would still fail after the
  // file itself has been given to the caller.
  ASSERT_EQ(::chmod(c.f.dir.path().c_str(), 0755), 0);
  const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
  // With owner-only rights the file's owner alone decides the result: the same path and the same
  // caller are refused while root owns the file and succeed after the chown.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  controlCaller caller{.SID = "65534", .UID = "65534", .GID = "65534", .IsServicePipe = true};
  const Context as_nobody = contextWithControlCaller(Bg(), caller);

  Result<state::DaemonStatus> refused =
      velto::testing::AwaitOnLoop(c.conn().ConnectConfig(as_nobody, path, "auto"));
  ASSERT_FALSE(refused);
  // The text shows that it was the open that failed and not a later step such as parsing.
  EXPECT_NE(refused.error().Message().find("open " + path), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(c.proxies.empty());

  ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  Result<state::DaemonStatus> st =
      velto::testing::AwaitOnLoop(c.conn().ConnectConfig(as_nobody, path, "auto"));
  ASSERT_TRUE(st) << st.error().Message();
  // The uid is saved along with the target. The recovery steps below depend on it, since they run
  // without a caller in the context.
  EXPECT_EQ(c.Saved().LastConnect.UID, "65534");
  // A default connect by that caller reads as the caller too.
  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectDefault(as_nobody)));

  // Start-up recovery has no caller: it reads as the recorded uid, which root-only rights deny.
  ASSERT_TRUE(c.f.Disconnect());
  // Root owns the file again at mode 0600, so the daemon's own uid could read it. A denial
  // therefore proves that the read is made as the recorded uid.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto [rec_status, rec_err] = velto::testing::AwaitOnLoop(c.conn().connectStartupRecovery(Bg()));
  ASSERT_TRUE(rec_err);
  EXPECT_NE(rec_err.Message().find("permission denied"), std::string::npos) << rec_err.Message();
  ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  // The same record works once the ownership is back, so the failed recovery has not dropped or
  // changed the recorded target.
  std::tie(rec_status, rec_err) = velto::testing::AwaitOnLoop(c.conn().connectStartupRecovery(Bg()));
  EXPECT_FALSE(rec_err) << rec_err.Message();

  // A recorded target without a uid is not read by a service daemon at all.
  ASSERT_TRUE(c.f.Disconnect());
  c.f.WriteState([](state::PersistentState& st) { st.LastConnect.UID.clear(); });
  // The connects above have already started proxies, so the check below is that this number does
  // not grow.
  const size_t started = c.proxies.size();
  std::tie(rec_status, rec_err) = velto::testing::AwaitOnLoop(c.conn().connectStartupRecovery(Bg()));
  ASSERT_TRUE(rec_err);
  EXPECT_TRUE(errors::Is(rec_err, ErrInvalidInput));
  EXPECT_NE(rec_err.Message().find("without a recorded caller uid"), std::string::npos);
  EXPECT_EQ(c.proxies.size(), started);
}

// The gate covers the connects that pick an API node. ConnectDefault is among the refused ones
// because nothing is recorded here, which turns it into a smart connect. A configuration file and
// a stored profile still connect under the same record.
TEST(ConnectEntryTest, AForcedUpgradeRefusesNodeAndSmartConnectsOnly) {
  ConnectFixture c;
  c.f.WriteState([](state::PersistentState& st) {
    ProxyMode(st);
    st.Update = {.CurrentVersion = "1.2.3",
                 .LatestVersionCode = "1.3.0",
                 .LatestVersionNum = 130,
                 .IsForceUpgrade = true};
  });
  ASSERT_TRUE(c.Start());
  // The message is built from the update record: the current version first, then the latest one as
  // code and number joined by a plus, here 1.3.0 and 130.
  const std::string want =
      "velto update required: version 1.2.3 is no longer supported; run `velto update check` and "
      "install 1.3.0+130 before connecting to API nodes";
  // The unary plus turns each lambda into a plain function pointer. The braced list needs one
  // common type, and every lambda has a type of its own.
  for (auto connect :
       {+[](connectionService& s) {
          return velto::testing::AwaitOnLoop(s.ConnectSmart(Bg(), "jp"));
        },
        +[](connectionService& s) { return velto::testing::AwaitOnLoop(s.ConnectNode(Bg(), "7")); },
        +[](connectionService& s) {
          return velto::testing::AwaitOnLoop(s.ConnectGroup(Bg(), "vip"));
        },
        +[](connectionService& s) {
          return velto::testing::AwaitOnLoop(s.ConnectDefault(Bg()));
        }}) {
    Result<state::DaemonStatus> st = connect(c.conn());
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrUpdateRequired));
    EXPECT_EQ(st.error().Message(), want);
  }
  // The refusal has to come before the node selection, so neither a smart nor an exact call may be
  // in the log.
  for (const std::string& call : c.calls.Calls()) {
    EXPECT_FALSE(call.starts_with("smart") || call.starts_with("exact"))
        << "the backend was asked: " << call;
  }
  const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
  EXPECT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectConfig(Bg(), path, "auto")));
  Result<state::Profile> p = c.f.svc->profiles().ImportContent("", "p", "", {}, VeltosocksDoc());
  ASSERT_TRUE(p);
  EXPECT_TRUE(velto::testing::AwaitOnLoop(c.conn().connectProfile(Bg(), p->ID, true)));

  // A record from another version is stale: cleared, logged, and the connect goes ahead.
  c.f.WriteState([](state::PersistentState& st) { st.Update.CurrentVersion = "1.0.0"; });
  ASSERT_TRUE(velto::testing::AwaitOnLoop(c.conn().ConnectSmart(Bg(), "jp")));
  // The flag is cleared in the saved state and not merely passed over for this one connect.
  EXPECT_FALSE(c.Saved().Update.IsForceUpgrade);
  // The running version is 1.2.3, the same as in the record at the start of the test, which is why
  // the gate held there. Changing the record to 1.0.0 is what makes it stale.
  EXPECT_EQ(c.f.CountLog("INFO cleared stale force-update state recorded_version=1.0.0 "
                         "running_version=1.2.3"),
            1);
}

// During the close every connect fails with the daemon-unavailable error; all but the default
// connect fail before they take the runtime command lock, which the close holds.
TEST(ConnectEntryTest, DuringTheCloseEveryConnectIsRefused) {
  ConnectFixture c;
  c.f.WriteState(ProxyMode);
  ASSERT_TRUE(c.Start());
  c.f.SetRuntime(nullptr);
  std::shared_ptr<FakeRuntime> engine = c.f.runtime;
  // Blocking the engine stops the close halfway, at a point where it holds the lock, and gives the
  // test time to try each entry.
  engine->BlockClose();
  // The close cannot return before ReleaseClose, so it needs a thread of its own.
  std::thread closer([&] { (void)c.f.Close(); });
  // Waiting for the engine's close to begin, and not just for the thread, makes sure that
  // admission has already stopped when the first connect is tried.
  ASSERT_TRUE(Eventually([&] { return engine->CloseStarted(); }));
  // The close now holds the runtime command lock and admission has stopped.
  const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
  // These connects run on the test's own thread while the close is stuck. One that waited for the
  // runtime command lock would never return, because ReleaseClose comes after the loop; getting an
  // answer at all shows that the refusal comes before the lock.
  for (auto connect : {+[](connectionService&s, const std::string&p) {
                         return velto::testing::AwaitOnLoop(s.ConnectConfig(Bg(), p, "auto"));
                       },
                       +[](connectionService&s, const std::string&) {
                         return velto::testing::AwaitOnLoop(s.connectProfile(Bg(), "x", false));
                       },
                       +[](connectionService&s, const std::string&) {
                         return velto::testing::AwaitOnLoop(s.ConnectNode(Bg(), "7"));
                       },
                       +[](connectionService&s, const std::string&) {
                         return velto::testing::AwaitOnLoop(s.ConnectSmart(Bg(), "jp"));
                       },
                       +[](connectionService&s, const std::string&) {
                         return velto::testing::AwaitOnLoop(s.ConnectGroup(Bg(), "g"));
                       }}) {
    Result<state::DaemonStatus> st = connect(c.conn(), path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrDaemonUnavailable)) << st.error().Message();
    EXPECT_EQ(st.error().Message(), "velto daemon unavailable: daemon is shutting down");
  }
  // The default connect does wait for the lock, so it goes to another thread and leaves this one
  // free to release the close.
  auto by_default = std::async(std::launch::async, [&] {
    return velto::testing::AwaitOnLoop(c.conn().ConnectDefault(Bg()));
  });
  // A zero time-out asks for the state without waiting; timeout means that the default connect has
  // not returned.
  EXPECT_EQ(by_default.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Has to come before get: the default connect ends only after the close has let go of the lock,
  // and then with the same kind of error as the others.
  engine->ReleaseClose();
  Result<state::DaemonStatus> st = by_default.get();
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDaemonUnavailable)) << st.error().Message();
  EXPECT_TRUE(c.proxies.empty());
}

}  // namespace
}  // namespace velto::control::connecttest

namespace velto::control::connecttest {
namespace {

// The start-up auto-connect reaches the orchestrator through the service's recovery connect; on
// a service daemon a recorded file without a caller uid is not read, and the error is recorded.
TEST(StartupRecoveryTest, TheAutoConnectReconnectsARecordedFileOrRecordsWhyNot) {
  // Both rounds use the same file and the same record; the daemon's kind is all that differs.
  for (bool service_daemon : {false, true}) {
    SCOPED_TRACE(service_daemon ? "service daemon" : "per-user daemon");
    ConnectFixture c;
    c.copts.serviceDaemon = service_daemon;
    const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
    c.f.WriteState([&](state::PersistentState& st) {
      ProxyMode(st);
      st.AutoConnect = "on";
      // The record has no UID. The per-user daemon reads the file regardless, while the service
      // daemon has no identity to read it with and refuses.
      st.LastConnect = {.Kind = "config", .Value = path};
    });
    ASSERT_TRUE(c.Start());
    velto::testing::AwaitOnLoop(c.f.svc->autoConnect().Start(Bg()));
    if (!service_daemon) {
      ASSERT_NE(c.f.svc->runtimes().runtime(), nullptr);
      EXPECT_EQ(c.f.svc->runtimes().runtime()->configPath, path);
      EXPECT_EQ(c.calls.Count("start proxy 127.0.0.1:1090"), 1);
      continue;
    }
    EXPECT_EQ(c.f.svc->runtimes().runtime(), nullptr);
    EXPECT_TRUE(c.proxies.empty());
    const std::string last = c.Saved().LastError;
    // The beginning and the cause are compared separately, which leaves the text between them
    // open.
    EXPECT_TRUE(last.starts_with("auto-connect failed: velto invalid input: configuration "))
        << last;
    EXPECT_NE(last.find("without a recorded caller uid"), std::string::npos) << last;
  }
}

}  // namespace
}  // namespace velto::control::connecttest

namespace velto::control::connecttest {
namespace {

// Every user connect entry ends a start-up auto-connect that waits in its back-off, at once,
// whatever the connect's own result: the status word empties and the armed retry never runs.
TEST(StartupRecoveryTest, AUserConnectDuringBackoffEndsTheAutoConnect) {
  using Entry = std::function<void(ConnectFixture&, const std::string& path)>;
  const std::vector<std::pair<std::string, Entry>> entries = {
      {"config",
       [](ConnectFixture& c, const std::string& p) {
         (void)velto::testing::AwaitOnLoop(c.conn().ConnectConfig(Bg(), p, "auto"));
       }},
      {"default",
       [](ConnectFixture& c, const std::string&) {
         (void)velto::testing::AwaitOnLoop(c.conn().ConnectDefault(Bg()));
       }},
      {"node",
       [](ConnectFixture& c, const std::string&) {
         (void)velto::testing::AwaitOnLoop(c.conn().ConnectNode(Bg(), "77"));
       }},
      {"smart",
       [](ConnectFixture& c, const std::string&) {
         (void)velto::testing::AwaitOnLoop(c.conn().ConnectSmart(Bg(), "jp"));
       }},
      {"group",
       [](ConnectFixture& c, const std::string&) {
         (void)velto::testing::AwaitOnLoop(c.conn().ConnectGroup(Bg(), "tab"));
       }},
  };
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    ConnectFixture c;
    const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
    c.f.WriteState([&](state::PersistentState& st) {
      ProxyMode(st);
      st.AutoConnect = "on";
      st.LastConnect = {.Kind = "config", .Value = path};
    });
    std::atomic<int> attempts{0};
    ServiceOptions o = c.f.Options();
    // The scripted recovery connect fails with a refused connection, which the auto-connect
    // answers by arming a retry. That puts it into the back-off this test needs.
    velto::testing::Scripted(o).startupRecoveryConnect = [&](const Context&) {
      ++attempts;
      return std::pair{
          state::DaemonStatus{},
          Error::FromCode(std::make_error_code(std::errc::connection_refused), "dial")};
    };
    ASSERT_TRUE(c.Start(std::move(o)));
    velto::testing::AwaitOnLoop(c.f.svc->autoConnect().Start(Bg()));
    // If no retry were waiting here, the empty status word below would prove nothing about the
    // user's connect.
    ASSERT_EQ(c.f.svc->autoConnect().StatusWord(), "retrying");
    entry(c, path);
    // Checked before the clock moves, so it is the connect that ended the back-off and not the
    // passing of time.
    EXPECT_EQ(c.f.svc->autoConnect().StatusWord(), "");
    // Moves the fake clock on so that a retry still armed would come due. The count stays at 1,
    // the attempt made by Start.
    c.f.clock.Advance(std::chrono::minutes(10));
    EXPECT_EQ(attempts.load(), 1);
  }
}

// A forced-upgrade record skips a recorded node or smart target before any connect, with the
// refusal recorded; a configuration file is still attempted.
TEST(StartupRecoveryTest, AForcedUpgradeSkipsNodeAndSmartTargets) {
  for (std::string kind : {"node", "smart", "config"}) {
    SCOPED_TRACE(kind);
    ConnectFixture c;
    const std::string path = c.WriteFile("node.json", VeltosocksDoc(1090));
    c.f.WriteState([&](state::PersistentState& st) {
      ProxyMode(st);
      st.Update = {.CurrentVersion = "1.2.3",
                   .LatestVersionCode = "1.3.0",
                   .LatestVersionNum = 130,
                   .IsForceUpgrade = true};
      st.AutoConnect = "on";
      // With a token present, the lack of one cannot be the reason why a node or smart target is
      // skipped.
      st.AuthTokens.AccessToken = "at-1";
      // One expression makes all three records: a file has its path as the value, the other two
      // have "7", and only the node record also carries a NodeID.
      st.LastConnect = {.Kind = kind,
                        .Value = kind == "config" ? path : "7",
                        .NodeID = kind == "node" ? "7" : ""};
    });
    std::atomic<int> attempts{0};
    ServiceOptions o = c.f.Options();
    // The scripted connect succeeds and counts, so an attempt shows up as 1 with no backend
    // involved.
    velto::testing::Scripted(o).startupRecoveryConnect = [&](const Context&) {
      ++attempts;
      return std::pair{state::DaemonStatus{}, Error()};
    };
    ASSERT_TRUE(c.Start(std::move(o)));
    velto::testing::AwaitOnLoop(c.f.svc->autoConnect().Start(Bg()));
    if (kind == "config") {
      EXPECT_EQ(attempts.load(), 1);
      continue;
    }
    EXPECT_EQ(attempts.load(), 0);
    const std::string want = "auto-connect skipped: velto update required: version 1.2.3 is no";
    EXPECT_TRUE(c.Saved().LastError.starts_with(want)) << c.Saved().LastError;
    // The saved error is also the newest log line, word for word, at warning level.
    EXPECT_EQ(c.f.LogLines().back(), "WARN " + c.Saved().LastError);
    // A skipped target is not put up for retry, so no "retrying" is left behind.
    EXPECT_EQ(c.f.svc->autoConnect().StatusWord(), "");
  }
}

}  // namespace
}  // namespace velto::control::connecttest
