// Runs a control server on a loop of the test's until it says it is ready: the one start-up the
// server tests and the route tests share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>

#include "control/server/server.h"
#include "support/test_daemon.h"

namespace velto::control::server {

struct ServerRun {
  std::future<Error> result;  // Run's outcome, once it returns
  CancelFunc cancel;          // ends Run's context: the daemon stops
  std::string readyLine;      // the readiness datagram; empty when Run failed first
  Error early;                // what Run returned before it was ready
  // The strand Run runs on, the accept loop's executor: a task posted here holds the server up.
  boost::asio::any_io_executor executor;
};

// Starts s.Run on a strand of ex and waits for the readiness datagram on ready, or for Run's
// failure before it, whichever comes first.
inline ServerRun RunServerUntilReady(Server& s, const boost::asio::any_io_executor& ex,
                                     velto::testing::ReadyReceiver& ready) {
  ServerRun run;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  run.cancel = cancel;
  run.executor = boost::asio::make_strand(ex);
  run.result = boost::asio::co_spawn(
      run.executor,
      [](Server* s, Context ctx) -> boost::asio::awaitable<Error> {
        Status st = co_await s->Run(ctx);
        co_return st ? Error() : st.error();
      }(&s, ctx),
      boost::asio::use_future);
  for (;;) {
    run.readyLine = ready.Read(std::chrono::milliseconds(20));
    if (!run.readyLine.empty()) return run;
    if (run.result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      run.early = run.result.get();
      return run;
    }
  }
}

}  // namespace velto::control::server
