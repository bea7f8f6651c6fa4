// The service's backend calls and background coroutines on the process's I/O pool. Each backend
// call runs as a coroutine on a strand of its own on the pool, awaited by its caller, a coroutine;
// no thread waits here for a call.
//
// Owns: the admission flag and the count of the coroutines started here that still run. Lock:
// `mu_`, a leaf held only around those two fields. No callbacks.
//
// Close: Stop refuses new calls (they end with ErrCanceled without starting) and waits for the
// coroutines still running to end, since they reach into the service. They end with the contexts
// they were given, which the service's close ends before it calls Stop (the refresh and worker
// contexts; the daemon's requests end before the service closes).
//
// Threads: Await, AwaitFlag and Spawn from any thread; Stop from any thread but the pool's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_wait.h"
#include "control/service/service.h"

namespace velto::control {

class backendCalls {
 public:
  explicit backendCalls(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~backendCalls() { Stop(); }
  backendCalls(const backendCalls&) = delete;
  backendCalls& operator=(const backendCalls&) = delete;

  // One backend call: on a strand of its own, counted; ErrCanceled once Stop began, or when it
  // threw (a call that threw has a bug; its caller gets no answer, as from a call cut short).
  template <typename T>
  boost::asio::awaitable<Result<T>> Await(boost::asio::awaitable<Result<T>> op) {
    std::optional<running> r = admit();
    if (!r) co_return Fail(ErrCanceled);
    bool threw = false;
    Result<T> out = Fail(ErrCanceled);
    try {
      out = co_await boost::asio::co_spawn(boost::asio::make_strand(ex_),
                                           counted(std::move(*r), std::move(op)),
                                           boost::asio::use_awaitable);
    } catch (const std::exception&) {
      threw = true;
    }
    if (threw) co_return Fail(ErrCanceled);
    co_return out;
  }
  // A call that answers a flag; false when it could not finish.
  boost::asio::awaitable<bool> AwaitFlag(boost::asio::awaitable<bool> op) {
    Result<bool> r = co_await Await(flagResult(std::move(op)));
    co_return r && *r;
  }
  // Starts a background coroutine on a strand of its own, counted like a call; false (nothing
  // started) once Stop began.
  bool Spawn(boost::asio::awaitable<void> op) {
    std::optional<running> r = admit();
    if (!r) return false;
    boost::asio::co_spawn(boost::asio::make_strand(ex_), counted(std::move(*r), std::move(op)),
                          [](const std::exception_ptr&) {});
    return true;
  }

  // Where the service's other background coroutines (the asset downloads) run.
  boost::asio::any_io_executor executor() const { return ex_; }

  void Stop() {
    std::unique_lock lk(mu_);
    stopped_ = true;
    ended_.Wait(lk, [&] { return running_ == 0; });
  }

 private:
  // One admitted coroutine, counted until it ends (or its frame goes with its io_context).
  class running {
   public:
    explicit running(backendCalls* owner) : owner_(owner) {}
    running(running&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    running(const running&) = delete;
    ~running() {
      if (owner_ != nullptr) owner_->finished();
    }

   private:
    backendCalls* owner_;
  };

  std::optional<running> admit() {
    std::lock_guard lk(mu_);
    if (stopped_) return std::nullopt;
    ++running_;
    return std::optional<running>(std::in_place, this);
  }
  void finished() {
    // Notified under the lock: Stop may return, and the owner go, the moment it is released.
    std::lock_guard lk(mu_);
    --running_;
    ended_.NotifyAll();
  }
  static boost::asio::awaitable<Result<bool>> flagResult(boost::asio::awaitable<bool> op) {
    co_return co_await std::move(op);
  }
  template <typename T>
  static boost::asio::awaitable<T> counted(running r, boost::asio::awaitable<T> op) {
    running held = std::move(r);
    co_return co_await std::move(op);
  }

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  ContextCondition ended_;
  bool stopped_ = false;  // guarded by mu_
  int running_ = 0;       // guarded by mu_
};

}  // namespace velto::control
