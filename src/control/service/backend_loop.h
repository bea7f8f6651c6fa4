// The service's own I/O loop for backend calls. The service's methods run on request threads and
// its workers on threads of their own; each backend call they make runs as a coroutine on this
// loop, on a strand of its own, while the calling thread waits for its result. Because the loop
// belongs to the service and none of its threads ever waits for a backend call, a caller blocked
// here can never starve the coroutine it waits for, whatever pool the control server runs on.
//
// Threads: Run may be called from any thread but the loop's own. Stop ends the loop after the
// service's workers are gone; a caller still waiting then gets ErrCanceled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "control/service/service.h"

namespace velto::control {

class backendLoop {
 public:
  explicit backendLoop(int threads = 2)
      : pool_(IoPool::Options{.threads = threads, .datagramThread = false}) {}
  ~backendLoop() { Stop(); }
  backendLoop(const backendLoop&) = delete;
  backendLoop& operator=(const backendLoop&) = delete;

  template <typename T>
  Result<T> Run(boost::asio::awaitable<Result<T>> op) {
    std::future<Result<T>> f = boost::asio::co_spawn(boost::asio::make_strand(pool_.executor()),
                                                     std::move(op), boost::asio::use_future);
    try {
      return f.get();
    } catch (const std::exception&) {
      // The loop stopped under the call (the service closed), or the call threw.
      return std::unexpected(ErrCanceled);
    }
  }
  // A call that answers a flag; false when it could not finish.
  bool RunFlag(boost::asio::awaitable<bool> op) {
    std::future<bool> f = boost::asio::co_spawn(boost::asio::make_strand(pool_.executor()),
                                                std::move(op), boost::asio::use_future);
    try {
      return f.get();
    } catch (const std::exception&) {
      return false;
    }
  }

  // Where the service's other background coroutines (the asset downloads) run.
  boost::asio::any_io_executor executor() { return pool_.executor(); }

  void Stop() { pool_.Stop(); }

 private:
  // A pool of the loop's own, not the process's: Stop must be able to end every backend call
  // still under way when the service closes, and no thread that waits for one may run it.
  IoPool pool_;
};

template <typename T>
Result<T> Service::runBackend(boost::asio::awaitable<Result<T>> op) {
  return backend_loop_->Run(std::move(op));
}

}  // namespace velto::control
