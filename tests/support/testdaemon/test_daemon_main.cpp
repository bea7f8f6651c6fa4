// The test daemon: the control server over the store in DIR with the shared engine fakes and a
// backend environment that reaches nothing, run until SIGTERM or SIGINT, a client's shutdown or
// an error. Tests start it as a separate process to see the daemon's life from outside: one
// instance per socket, a killed predecessor's leftovers, the self-restart, readiness.
//
//   velto_test_daemon DIR LIFECYCLE [service]
//
// With "service" the daemon's paths stand for the service's: its socket is the service's socket,
// with the service's mode and caller checks.
//
// Readiness goes to NOTIFY_SOCKET as the real daemon's does. When Run returns the program prints
// one line, "stopped" or "failed: <error>", and exits 0 or 1. When VELTO_TEST_LIFELINE_FD names
// the read end of a pipe, the program exits at once when the pipe's writer (the test) is gone.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/server/server.h"
#include "daemon/compose/compose.h"
#include "support/fake_fakeip_owner.h"
#include "support/fake_killswitch_guard.h"
#include "support/fakeruntime.h"
#include "support/offline_backend_env.h"
#include "support/test_daemon.h"
#include "support/scripted_log_hooks.h"

namespace asio = boost::asio;
using namespace velto;

namespace {

asio::awaitable<Error> RunServer(control::server::Server* s, Context ctx) {
  Status st = co_await s->Run(std::move(ctx));
  co_return st ? Error() : st.error();
}

// Exits the process when the test that started it (the pipe's only writer) is gone.
void WatchLifeline(asio::io_context& io, std::unique_ptr<asio::posix::stream_descriptor>& keep) {
  const char* v = std::getenv(velto::testing::kLifelineFDVar);
  if (v == nullptr || *v == '\0') return;
  keep = std::make_unique<asio::posix::stream_descriptor>(io, std::atoi(v));
  static char byte;
  keep->async_read_some(asio::buffer(&byte, 1), [](boost::system::error_code ec, size_t) {
    if (ec != asio::error::operation_aborted) ::_exit(3);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "service")) {
    std::fprintf(stderr, "usage: velto_test_daemon DIR LIFECYCLE [service]\n");
    return 2;
  }
  const config::Paths paths = velto::testing::DaemonPathsIn(argv[1]);
  if (argc == 4) {
    config::resolveServicePathsFunc = [paths]() -> Result<config::Paths> { return paths; };
  }
  state::Store store(paths, SystemClock::Default());
  velto::testing::FakeKillSwitchGuard guard;
  Clock& clock = SystemClock::Default();
  velto::testing::OfflineBackendEnv env(clock);

  compose::DaemonOptions o;
  o.version = "9.9.9";
  o.store = &store;
  o.lifecycle = argv[2];
  o.killSwitchGuard = &guard;
  o.clock = &clock;
  // A busy machine (sanitizers, parallel tests) can take longer than the daemon's 200 ms to
  // answer; the tests ask whether a second daemon refuses, not how fast the first answers.
  o.probeTimeout = std::chrono::seconds(10);
  o.service.newController = [](const std::string&, const std::string&, IoPool&) {
    return Result<std::unique_ptr<packet::Controller>>(
        std::make_unique<velto::testing::FakeController>());
  };
  o.service.newFakeIPOwner = [](const fakeip::PoolOptions& pools) {
    return Result<std::unique_ptr<fakeip::Owner>>(
        std::make_unique<velto::testing::FakeFakeIPOwner>(pools));
  };
  o.service.hooks = std::make_shared<compose::daemonLogHooks>();
  velto::testing::Scripted(o.service.hooks).diagLogger = [](control::DiagSink) {
    return control::LogHookRestore();
  };
  o.service.backendEnv = &env;

  Result<std::unique_ptr<control::server::Server>> server = compose::NewDaemonServer(std::move(o));
  if (!server) {
    std::printf("failed: %s\n", server.error().Message().c_str());
    return 1;
  }

  asio::io_context io;
  std::unique_ptr<asio::posix::stream_descriptor> lifeline;
  WatchLifeline(io, lifeline);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([cancel = cancel](boost::system::error_code ec, int) {
    if (!ec) cancel();
  });
  std::future<Error> run =
      asio::co_spawn(asio::make_strand(io), RunServer(server->get(), ctx), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  Error err = run.get();
  if (err) {
    std::printf("failed: %s\n", err.Message().c_str());
  } else {
    std::printf("stopped\n");
  }
  std::fflush(stdout);
  signals.cancel();
  if (lifeline) lifeline->cancel();
  io.stop();
  for (std::thread& t : threads) t.join();
  server->reset();
  return err ? 1 : 0;
}
