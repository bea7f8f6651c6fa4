// An io_context run by threads of its own, for tests that drive coroutines from a plain test
// body: Start spawns one and gives its future, Run waits for it.
//
//   IoLoop io;                         // one thread; IoLoop io{2} for a small pool
//   Result<int> r = io.Run(Answer(ctx));
//
// With one thread everything runs in order on it; with more, the code under test meets the
// concurrency a daemon's pool gives it. The loop stops and joins its threads when destroyed:
// coroutines still suspended then are destroyed with the io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

namespace velto::testing {

class IoLoop {
 public:
  explicit IoLoop(int threads = 1) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoLoop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }

  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
  }
  template <typename T>
  T Run(boost::asio::awaitable<T> a) {
    return Start(std::move(a)).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace velto::testing
