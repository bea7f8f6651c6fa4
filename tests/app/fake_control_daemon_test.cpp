// The shared fake control daemon as the command line's control client meets it: the version
// header, the lifecycle routes, and the service's socket tried before the user's.
#include <gtest/gtest.h>

#include "app/control_call.h"
#include "base/sentinels.h"
#include "control/client/client.h"
#include "support/daemon_files.h"
#include "support/fake_control_daemon.h"
#include "support/swap_hook.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::app {
namespace {

using velto::testing::FakeControlDaemon;

// The same client asks the same route twice, first by the raw Exchange and then by Status. Only
// the first is refused, so the cause is the missing header and not the route.
TEST(FakeControlDaemon, RefusesRequestsWithoutTheVersionHeader) {
  velto::testing::TempDir dir;
  config::Paths paths = velto::testing::DaemonPathsIn(dir.path());
  FakeControlDaemon d(paths.ControlAddr);
  d.ServeStatus();
  auto c = control::client::NewDirectClient(paths, SystemClock::Default());
  Result<control::client::Reply> bare =
      runControlCall(c.Exchange(Context::Background(), "GET", "/v1/status", std::nullopt, false));
  // A refusal over HTTP is still a completed exchange, so the result holds a reply and the code
  // must be read from its status.
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->status, 409);
  Result<state::DaemonStatus> st = runControlCall(c.Status(Context::Background()));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->DaemonPID, 4100);
}

TEST(FakeControlDaemon, ShutdownStopsListeningAndRestartComesBackWithAnotherPid) {
  velto::testing::TempDir dir;
  config::Paths paths = velto::testing::DaemonPathsIn(dir.path());
  FakeControlDaemon d(paths.ControlAddr);
  d.ServeStatus();
  d.ServeLifecycle();
  auto c = control::client::NewDirectClient(paths, SystemClock::Default());
  // The call may return before the fake is back, so the new pid is waited for below rather than
  // read once.
  ASSERT_TRUE(runControlCall(c.daemon().Restart(Context::Background())));
  ASSERT_TRUE(velto::testing::Eventually([&] {
    // A status call that fails while the socket is away counts as not yet; testing st first also
    // keeps the pid from being read out of an error. The pid moves from 4100 to 4101.
    Result<state::DaemonStatus> st = runControlCall(c.Status(Context::Background()));
    return st && st->DaemonPID == 4101;
  }));
  ASSERT_TRUE(runControlCall(c.daemon().Shutdown(Context::Background())));
  // The next call must find the socket closed, so the test waits for that first; asked too early,
  // the daemon might still answer.
  ASSERT_TRUE(velto::testing::Eventually([&] { return !d.server().ListeningUnix(); }));
  Result<state::DaemonStatus> gone = runControlCall(c.Status(Context::Background()));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrDaemonUnavailable)) << gone.error().Message();
}

TEST(FakeControlDaemon, TheServicesSocketIsTriedFirst) {
  velto::testing::TempDir dir;
  config::Paths user = velto::testing::DaemonPathsIn(dir.path() / "user");
  config::Paths service = velto::testing::DaemonPathsIn(dir.path() / "service");
  // The two hooks send path lookups into the temporary folder, so the test does not depend on a
  // daemon installed on the machine. The lambdas hold their own copies of the paths.
  velto::testing::SwapHook<decltype(config::resolvePathsFunc)> user_paths(
      config::resolvePathsFunc, [user]() -> Result<config::Paths> { return user; });
  velto::testing::SwapHook<decltype(config::resolveServicePathsFunc)> service_paths(
      config::resolveServicePathsFunc, [service]() -> Result<config::Paths> { return service; });
  FakeControlDaemon user_daemon(user.ControlAddr), service_daemon(service.ControlAddr);
  // The pids 1 and 2 serve only to show which daemon answered.
  user_daemon.status().DaemonPID = 1;
  user_daemon.ServeStatus();
  service_daemon.status().DaemonPID = 2;
  service_daemon.ServeStatus();
  auto c = control::client::NewClient(user, SystemClock::Default());
  Result<state::DaemonStatus> st = runControlCall(c.Status(Context::Background()));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->DaemonPID, 2);
  // Without the service's socket, the user's.
  service_daemon.Stop();
  // The same client is used again, so the socket is chosen anew on a call and not fixed when the
  // client is made.
  st = runControlCall(c.Status(Context::Background()));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->DaemonPID, 1);
  // One request in the user's log means that the first call, answered by the service, did not
  // reach the user's daemon as well.
  EXPECT_EQ(user_daemon.Log(), (std::vector<std::string>{"GET /v1/status"}));
}

}  // namespace
}  // namespace velto::app
