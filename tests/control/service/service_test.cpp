#include "control/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <latch>
#include <thread>

#include "base/format.h"
#include "base/sentinels.h"
#include "log/diaglog/diaglog.h"
#include "state/device_id.h"
#include "support/fake_update_download.h"
#include "support/scripted_seams.h"
#include "support/service_fixture.h"
#include "support/scripted_log_hooks.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using testing::ServiceFixture;

TEST(ServiceConstructionTest, Table) {
  struct Case {
    std::string name;
    std::function<void(ServiceFixture&, ServiceOptions&)> arrange;
    std::function<void(ServiceFixture&, const Status&)> check;
  };
  const Error fake_ip_refused = Error::Sentinel("pools refused");
  const Error controller_refused = Error::Sentinel("no controller");
  const std::vector<Case> cases = {
      {"an empty listener list gives the two defaults in memory only",
       [](ServiceFixture& f, ServiceOptions&) {
         fs::create_directories(fs::path(f.store.Paths().StateFile).parent_path());
         testing::WriteFile(f.store.Paths().StateFile,
                            R"({"version":1,"device_id":"dev-1","auth_state":"logged_out"})");
       },
       [](ServiceFixture& f, const Status& s) {
         ASSERT_TRUE(s) << s.error().Message();
         auto st = f.svc->stateSnapshot();
         EXPECT_EQ(st->DeviceID, "dev-1");
         EXPECT_EQ(json::Marshal(st->ProxyListeners),
                   R"([{"name":"local-socks","scheme":"socks5","address":"127.0.0.1:1080"},)"
                   R"({"name":"local-http","scheme":"http","address":"127.0.0.1:1080"}])");
         // Every reload keeps them too; the file is as it was.
         f.svc->syncStateFromStoreBestEffort();
         EXPECT_EQ(f.svc->stateSnapshot()->ProxyListeners.size(), 2u);
         EXPECT_EQ(testing::ReadFile(f.store.Paths().StateFile),
                   R"({"version":1,"device_id":"dev-1","auth_state":"logged_out"})");
         EXPECT_EQ(f.svc->identity().version, "1.2.3");
         EXPECT_EQ(f.svc->identity().pid, 4242);
         EXPECT_EQ(f.svc->identity().lifecycle, "systemd");
         EXPECT_EQ(f.controller_backend, "daemon");
         EXPECT_EQ(f.controller_root, f.store.Paths().RuntimeDir + "/packet");
         EXPECT_EQ(f.fakeip->pools.IPv4Pool, "198.18.0.0/16");
         EXPECT_EQ(f.fakeip->pools.IPv6Pool, "fd00::/96");
         EXPECT_EQ(f.fakeip->pools.ReservedPools,
                   (std::vector<std::string>{"198.18.0.0/16", "fd00::/96"}));
         EXPECT_EQ(f.fakeip->log.Calls(), (std::vector<std::string>{"ConfigurePersistence"}));
         ASSERT_TRUE(f.fakeip->persistence);
         EXPECT_EQ(f.fakeip->persistence->Directory, f.store.Paths().ConfigDir + "/fake-ip");
         EXPECT_EQ(f.svc->logs().path(), f.store.Paths().LogDir + "/velto.log");
       }},
      {"an unknown lifecycle word gives unmanaged",
       [](ServiceFixture&, ServiceOptions& o) { o.lifecycle = "launchctl"; },
       [](ServiceFixture& f, const Status& s) {
         ASSERT_TRUE(s);
         EXPECT_EQ(f.svc->identity().lifecycle, "unmanaged");
       }},
      {"an empty lifecycle word gives unmanaged",
       [](ServiceFixture&, ServiceOptions& o) { o.lifecycle = ""; },
       [](ServiceFixture& f, const Status& s) {
         ASSERT_TRUE(s);
         EXPECT_EQ(f.svc->identity().lifecycle, "unmanaged");
         EXPECT_EQ(f.svc->status().StatusForCaller({}).DaemonLifecycle, "unmanaged");
       }},
      {"a fake-IP owner error comes back unchanged",
       [&](ServiceFixture&, ServiceOptions& o) {
         o.newFakeIPOwner = [&](const fakeip::PoolOptions&) {
           return Result<std::unique_ptr<fakeip::Owner>>(std::unexpected(fake_ip_refused));
         };
       },
       [&](ServiceFixture& f, const Status& s) {
         ASSERT_FALSE(s);
         EXPECT_TRUE(errors::Is(s.error(), fake_ip_refused));
         EXPECT_EQ(s.error().Message(), "pools refused");
         EXPECT_EQ(f.svc, nullptr);
       }},
      {"a controller factory error comes back unchanged",
       [&](ServiceFixture&, ServiceOptions& o) {
         o.newController = [&](const std::string&, const std::string&, IoPool&) {
           return Result<std::unique_ptr<packet::Controller>>(std::unexpected(controller_refused));
         };
       },
       [&](ServiceFixture&, const Status& s) {
         ASSERT_FALSE(s);
         EXPECT_TRUE(errors::Is(s.error(), controller_refused));
       }},
      {"a load error comes back unchanged",
       [](ServiceFixture& f, ServiceOptions&) {
         fs::create_directories(fs::path(f.store.Paths().StateFile).parent_path());
         testing::WriteFile(f.store.Paths().StateFile, "{not json");
       },
       [](ServiceFixture& f, const Status& s) {
         ASSERT_FALSE(s);
         Result<state::PersistentState> direct = state::LoadWithDeviceID(&f.store);
         ASSERT_FALSE(direct);
         EXPECT_EQ(s.error().Message(), direct.error().Message());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    ServiceOptions o = f.Options();
    c.arrange(f, o);
    Status s = f.Start(std::move(o));
    c.check(f, s);
  }
}

TEST(ServiceConstructionTest, AnUncreatableLogDirectoryGivesAWorkingServiceOnItsRing) {
  // Logs go to "logs" of the runtime directory, where a file stands in the way.
  ServiceFixture f([](config::Paths& p) { p.LogDir = ""; });
  std::filesystem::create_directories(f.store.Paths().RuntimeDir);
  testing::WriteFile(f.store.Paths().RuntimeDir + "/logs", "a file where the directory belongs");
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(f.svc->logs().path(), "");
  f.svc->Log("INFO", "second");
  std::vector<state::LogEntry> logs = f.svc->logs().Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Level, "WARN");
  EXPECT_EQ(logs[0].Message.rfind("persistent log unavailable: create log dir " +
                                      f.store.Paths().RuntimeDir + "/logs: ",
                                  0),
            0u)
      << logs[0].Message;
  EXPECT_EQ(logs[1].Message, "second");
  Result<state::LogClearResult> r = f.svc->logs().ClearLogs();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Marshal(*r), R"({"cleared":true})");
  EXPECT_TRUE(f.svc->logs().Logs().empty());
}

state::PersistentState WithRevision(uint64_t rev, std::string last_error) {
  state::PersistentState st;
  st.StoreRevision = rev;
  st.LastError = std::move(last_error);
  return st;
}

TEST(ServiceStateTest, TwoThreadsPublishingOutOfOrder) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  // The newer snapshot is published first, the older one after it, from two threads.
  std::latch newer_done(1);
  std::thread newer([&] {
    f.svc->setState(WithRevision(1000, "newer"));
    newer_done.count_down();
  });
  std::thread older([&] {
    newer_done.wait();
    f.svc->setState(WithRevision(999, "older"));
  });
  newer.join();
  older.join();
  EXPECT_EQ(f.svc->stateSnapshot()->LastError, "newer");
  // An equal revision replaces the held snapshot.
  f.svc->setState(WithRevision(1000, "equal"));
  EXPECT_EQ(f.svc->stateSnapshot()->LastError, "equal");
  // A reload from the store is newer still.
  f.svc->syncStateFromStoreBestEffort();
  EXPECT_GT(f.svc->stateSnapshot()->StoreRevision, 0u);
}

state::PersistentState Account(uint64_t rev, std::string device, std::string user,
                               std::string auth = "logged_in", std::string token = "tok") {
  state::PersistentState st;
  st.StoreRevision = rev;
  st.DeviceID = std::move(device);
  st.AuthState = state::AuthState(auth);
  st.AuthTokens.AccessToken = std::move(token);
  st.CachedUserInfo = state::UserInfo{.UserNumber = std::move(user)};
  return st;
}

TEST(ServiceStateTest, AnotherAccountOrALogoutDropsNodeCredentials) {
  struct Case {
    std::string name;
    state::PersistentState next;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"the same account keeps them", Account(101, "dev", " u1 "), false},
      {"another user number", Account(101, "dev", "u2"), true},
      {"another device", Account(101, "dev2", "u1"), true},
      {"a logout", Account(101, "dev", "u1", "logged_out"), true},
      {"no token any more", Account(101, "dev", "u1", "logged_in", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    ASSERT_TRUE(f.Start());
    f.svc->setState(Account(100, "dev", "u1"));
    f.svc->nodeCredentials().rememberVeltoVPNNodeCredential(f.svc->nodeCredentials().nodeCredentialScope(),
                                          {.node = {.ID = "n1"}, .baseURL = {}, .config = {}});
    auto [refresh_ctx, refresh_cancel] = Context::WithCancel(Context::Background());
    f.SetRuntime([&](runtimeState& rt) { rt.nodeRefreshCancel = refresh_cancel; });
    const uint64_t epoch = f.svc->nodeCredentials().nodeCredentialEpoch();

    f.svc->setState(c.next);
    EXPECT_EQ(f.svc->nodeCredentials().nodeCredentialEpoch(), epoch + (c.dropped ? 1 : 0));
    EXPECT_EQ(f.svc->nodeCredentials().nodeCredentialIDs().size(), c.dropped ? 0u : 1u);
    EXPECT_EQ(refresh_ctx.Done(), c.dropped);
  }
}

TEST(ServiceWorkersTest, NoWorkerAfterAdmissionStops) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  std::atomic<int> ran{0};
  std::latch done(1);
  ASSERT_TRUE(f.svc->background().startWorker([&] {
    ++ran;
    done.count_down();
  }));
  done.wait();
  f.svc->background().stopAdmission();
  EXPECT_FALSE(f.svc->background().startWorker([&] { ++ran; }));
  EXPECT_FALSE(
      f.svc->catalogRefresh().StartWorker(Context::Background(), [&](const Context&) { ++ran; }));
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(ran.load(), 1);
}

TEST(ServiceWorkersTest, CatalogRefreshWorkerEndsWithItsContextOrAtClose) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::latch started(1);
  Error seen;
  ASSERT_TRUE(f.svc->catalogRefresh().StartWorker(ctx, [&](const Context& wctx) {
    started.count_down();
    wctx.Wait();
    seen = wctx.Err();
  }));
  started.wait();
  cancel();
  std::latch second(1);
  ASSERT_TRUE(f.svc->catalogRefresh().StartWorker(Context::Background(), [&](const Context& wctx) {
    second.count_down();
    wctx.Wait();  // ended by Close's cancel of the catalog-refresh context
  }));
  second.wait();
  ASSERT_TRUE(f.Close());
  EXPECT_TRUE(errors::Is(seen, ErrCanceled));
}

TEST(ServiceBackgroundTest, ClearingCancelsNodePingAndDownloadSettingDoesNot) {
  std::atomic<int> ping_cancels{0};  // before the fixture: the service's close cancels once more
  ServiceFixture f;
  ServiceOptions o = f.Options();
  auto downloads = std::make_shared<testing::FakeUpdateDownload>();
  o.guiUpdateDownload = downloads;
  velto::testing::ScriptedNodePing(o).cancel = [&] { ++ping_cancels; };
  ASSERT_TRUE(f.Start(std::move(o)));

  EXPECT_FALSE(f.svc->background().context().Done());
  auto [daemon_ctx, cancel] = Context::WithCancel(Context::Background());
  f.svc->background().setContext(daemon_ctx);
  EXPECT_EQ(ping_cancels.load(), 0);
  EXPECT_EQ(downloads->log.Count("Cancel"), 0);
  cancel();
  EXPECT_TRUE(f.svc->background().context().Done());

  f.svc->background().setContext(std::nullopt);
  EXPECT_EQ(ping_cancels.load(), 1);
  EXPECT_EQ(downloads->log.Count("Cancel"), 1);
  EXPECT_FALSE(f.svc->background().context().Done());  // the empty, never-cancelled context
}

TEST(ServiceCloseTest, RestoresTheHooksInOrderAndClosesTheRingLast) {
  ServiceFixture f;
  ServiceOptions o = f.Options();
  std::vector<std::string> order;
  std::mutex mu;
  DiagSink diag;
  LogFunc network;
  auto restore = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard lk(mu);
        order.push_back(name);
      }
      // The ring still has its file while the hooks go back.
      f.svc->Log("INFO", "restored " + name);
    };
  };
  velto::testing::Scripted(o.hooks).diagLogger = [&](DiagSink s) {
    diag = std::move(s);
    return LogHookRestore(restore("diag"));
  };
  velto::testing::Scripted(o.hooks).networkConfigLogger = [&](LogFunc s) {
    network = std::move(s);
    return LogHookRestore(restore("network"));
  };
  velto::testing::Scripted(o.hooks).wintunLogger = [&](LogFunc) {
    return LogHookRestore(restore("wintun"));
  };
  ASSERT_TRUE(f.Start(std::move(o)));

  diag(" debug ", "tcp", "  veltosocks line  ");
  diag("", "udp", "x");
  network("", " route added ");
  std::vector<state::LogEntry> ring = f.svc->logs().Logs();
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0].Level, "DEBUG");
  EXPECT_EQ(ring[0].Message, "diag category=tcp veltosocks line");
  EXPECT_EQ(ring[1].Level, "DEBUG");
  EXPECT_EQ(ring[2].Level, "INFO");
  EXPECT_EQ(ring[2].Message, "route added");

  ASSERT_TRUE(f.Close());
  EXPECT_EQ(order, (std::vector<std::string>{"wintun", "diag", "network"}));
  ASSERT_TRUE(f.Close());  // once only
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(f.fakeip->log.Count("Close"), 1);

  f.svc->Log("INFO", "after close");                         // the ring only
  std::vector<state::LogEntry> file = f.svc->logs().Logs();  // still the file
  ASSERT_EQ(file.size(), 6u);
  EXPECT_EQ(file[3].Message, "restored wintun");
  EXPECT_EQ(file[4].Message, "restored diag");
  EXPECT_EQ(file[5].Message, "restored network");
}

TEST(ServiceCloseTest, DefaultDiagnosticHookGoesBackAtClose) {
  ServiceFixture f;
  ServiceOptions o = f.Options();
  // The process-wide diagnostic switch itself.
  velto::testing::Scripted(o.hooks).diagLogger = nullptr;
  ASSERT_TRUE(f.Start(std::move(o)));
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  diaglog::Logf("info", "control", "request %d", 7);
  ASSERT_TRUE(f.Close());
  diaglog::Logf("info", "control", "after close");
  diaglog::SetEnabled(nullptr);
  std::vector<state::LogEntry> logs = f.svc->logs().Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Level, "INFO");
  EXPECT_EQ(logs[0].Message, "diag category=control request 7");
}

}  // namespace
}  // namespace velto::control
