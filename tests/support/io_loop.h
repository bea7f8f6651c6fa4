// The process's I/O pool (base/io_pool.h) for tests that drive coroutines from a plain test body:
// Start spawns one and gives its future, Run waits for it.
//
//   IoLoop io;                         // one thread; IoLoop io{2} for a small pool
//   Result<int> r = io.Run(Answer(ctx));
//
// With one thread everything runs in order on it; with more, the code under test meets the
// concurrency a daemon's pool gives it. There is no datagram thread: datagramExecutor() is the
// loop's own executor (a test that needs one asks for the pool itself). The loop stops and joins
// its threads when destroyed: coroutines still suspended then are destroyed with the io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <type_traits>

#include "base/asio_context.h"
#include "base/io_pool.h"

namespace velto::testing {

class IoLoop {
 public:
  explicit IoLoop(int threads = 1)
      : pool_(IoPool::Options{.threads = threads, .datagramThread = false}) {}
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::any_io_executor executor() { return pool_.executor(); }
  IoPool& pool() { return pool_; }

  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(pool_.executor(), std::move(a), boost::asio::use_future);
  }
  template <typename T>
  T Run(boost::asio::awaitable<T> a) {
    return Start(std::move(a)).get();
  }

 private:
  IoPool pool_;
};

// A plain test body's wait for one coroutine (a connect or mode command), on a small loop the
// test program shares. It runs on a strand of its own, as the daemon runs a request's coroutine
// on its connection's strand: a wake-up posted to the coroutine's executor (a context's end, a
// clock's timer) is then never handled beside the wait it ends.
template <typename T>
T AwaitOnLoop(boost::asio::awaitable<T> a) {
  static IoLoop loop{2};
  return boost::asio::co_spawn(MakeStrand(loop.executor()), std::move(a), boost::asio::use_future)
      .get();
}

// Where a plain fake's blocking wait runs (AwaitBlocking).
inline IoPool& FakeBlockingPool() {
  static IoPool pool(IoPool::Options{.threads = 1, .datagramThread = false});
  return pool;
}
// A plain fake's blocking wait (a scripted backend that holds its answer until the test gives
// it), awaited by the coroutine that calls the fake, so that it parks none of the loop's threads.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> AwaitBlocking(Fn fn) {
  return FakeBlockingPool().RunBlocking(std::move(fn));
}

}  // namespace velto::testing
