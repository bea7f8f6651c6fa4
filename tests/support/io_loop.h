// An io_context on a thread of its own, for tests that drive coroutines from the test's thread:
// Run waits for one coroutine on a strand and returns its value.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

namespace velto::testing {

class IoLoop {
 public:
  IoLoop() : thread_([this] { io_.run(); }) {}
  ~IoLoop() {
    work_.reset();
    thread_.join();
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <typename T>
  T Run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a),
                                 boost::asio::use_future)
        .get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace velto::testing
