// A control daemon in this process for benchmarks and fuzz targets (header-only, without the
// test framework): the server over a store in a fresh temporary directory, with the service's
// default engines and a backend environment that has no base URL and dials nothing, so no
// request reaches past the machine. It runs on threads of its own from construction, answers on
// `addr` once the constructor returns, and is meant to be built once and never destroyed. A
// program that returns from main stops it first: its threads would otherwise still serve while
// the program's static objects are destroyed under them.
//
//   static InProcessDaemon* d = new InProcessDaemon(2);
//   int fd = ConnectUnix(d->addr);
//   ...
//   d->Stop();  // before main returns
#pragma once

#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apiutil/backend_env.h"
#include "apiutil/net.h"
#include "control/server/server.h"
#include "daemon/compose/compose.h"
#include "state/store.h"
#include "support/daemon_files.h"
#include "support/unix_socket.h"
#include "support/scripted_log_hooks.h"

namespace velto::testing {

class refuseEveryDial final : public apiutil::NetworkDialer, public apiutil::HostResolver {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialContext(
      Context, boost::asio::any_io_executor, std::string, std::string address) override {
    co_return Fail(Error::New("no dials here: " + address));
  }
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> LookupIPAddr(
      Context, std::string host) override {
    co_return Fail(Error::New("lookup " + host + ": no such host"));
  }
};

struct InProcessDaemon {
  // adjust, when given, changes the server's options before it is built.
  explicit InProcessDaemon(
      int threads, const std::function<void(compose::DaemonOptions&)>& adjust = {}) {
    std::tie(run_ctx, cancel_run) = Context::WithCancel(Context::Background());
    char tmpl[] = "/tmp/velto-inprocess-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    config::Paths p = DaemonPathsIn(dir);
    addr = p.ControlAddr;
    store = std::make_unique<state::Store>(p, SystemClock::Default());
    Clock& clock = SystemClock::Default();
    env = std::make_unique<apiutil::BackendEnv>(apiutil::BackendEnv{
        .clock = clock, .resolver = refuse, .dialer = refuse, .directory_disabled = true});
    compose::DaemonOptions o;
    o.version = "1.0.0";
    o.store = store.get();
    o.lifecycle = "unmanaged";
    o.clock = &clock;
    o.service.backendEnv = env.get();
    o.service.hooks = std::make_shared<compose::daemonLogHooks>();
    testing::Scripted(o.service.hooks).diagLogger = [](control::DiagSink) {
      return control::LogHookRestore();
    };
    if (adjust) adjust(o);
    Result<std::unique_ptr<control::server::Server>> s = compose::NewDaemonServer(std::move(o));
    if (!s) std::abort();
    server = std::move(*s);
    boost::asio::co_spawn(boost::asio::make_strand(io), Run(server.get(), run_ctx),
                          [this](std::exception_ptr, Error) {
                            // Stopping while the program still uses it is a fault.
                            if (!stopping.load()) std::abort();
                            stopped.set_value();
                          });
    for (int i = 0; i < threads; ++i) this->threads.emplace_back([this] { io.run(); });
    for (;;) {
      int fd = ConnectUnix(addr);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::yield();
    }
  }

  static boost::asio::awaitable<Error> Run(control::server::Server* s, Context ctx) {
    Status st = co_await s->Run(ctx);
    co_return st ? Error() : st.error();
  }

  // Stops the server, joins its threads and removes its directory.
  void Stop() {
    stopping.store(true);
    cancel_run();
    stopped.get_future().wait();
    io.stop();
    for (std::thread& t : threads) t.join();
    threads.clear();
    server.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::string addr;
  std::shared_ptr<refuseEveryDial> refuse = std::make_shared<refuseEveryDial>();
  std::unique_ptr<state::Store> store;
  std::unique_ptr<apiutil::BackendEnv> env;
  std::unique_ptr<control::server::Server> server;
  boost::asio::io_context io;
  std::vector<std::thread> threads;
  Context run_ctx;
  CancelFunc cancel_run;
  std::atomic<bool> stopping{false};
  std::promise<void> stopped;
};

}  // namespace velto::testing
