// Waiting primitives for coroutines that run on different executors: a mutex that may be held
// across co_await (the transmit lock of a stream, held while its bytes go out), a wait group and a
// one-shot result slot. Waiters are resumed on their own executors, never inline.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace velto {

namespace detail {
// Resumes one waiter on its own executor.
using Waiter = std::move_only_function<void()>;
template <typename Handler>
Waiter MakeWaiter(Handler&& h) {
  auto ex = boost::asio::get_associated_executor(h);
  return [ex, h = std::forward<Handler>(h)]() mutable { boost::asio::post(ex, std::move(h)); };
}
inline void Wake(Waiter w) { w(); }
}  // namespace detail

// FIFO mutex, held only through its guard, so that an action that throws or returns early still
// releases it:
//
//   AsyncMutex::Guard g = co_await mu.Lock();
//   ... co_await writes ...
//   g.Unlock();  // optional: release before the end of the scope
//
// Lock() suspends only when the mutex is taken; a release hands it to the next waiter.
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    // Releases the mutex now; later calls (and the destructor) do nothing.
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Release();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  // The mutex if it is free now, else an empty guard.
  Guard TryLock() {
    std::lock_guard l(mu_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }
  boost::asio::awaitable<Guard> Lock() {
    if (Guard g = TryLock(); g.owns_lock()) co_return g;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(mu_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            detail::Wake(detail::MakeWaiter(std::move(handler)));
            return;
          }
          waiters_.push_back(detail::MakeWaiter(std::move(handler)));
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }
  // A thread's wait for the mutex, for the callers that are threads (a background loop on a
  // worker of its own, a test, the command line's in-process use); a coroutine never calls it.
  // The turn is the same FIFO turn a coroutine's Lock takes.
  Guard LockBlocking() {
    std::unique_lock l(mu_);
    if (!locked_) {
      locked_ = true;
      return Guard(this);
    }
    auto turn = std::make_shared<BlockingTurn>();
    waiters_.push_back([turn] {
      {
        std::lock_guard tl(turn->mu);
        turn->granted = true;
      }
      turn->cv.notify_one();
    });
    l.unlock();
    std::unique_lock tl(turn->mu);
    turn->cv.wait(tl, [&] { return turn->granted; });
    return Guard(this);
  }
  // Lock that gives up when ctx ends first: the guard then owns nothing. A turn given up stays
  // queued until it comes round and is passed straight on.
  boost::asio::awaitable<Guard> Lock(const Context& ctx) {
    if (Guard g = TryLock(); g.owns_lock()) co_return g;
    if (ctx.Done()) co_return Guard();
    auto turn = std::make_shared<Turn>();
    // Once the turn is queued, the waiting coroutine may resume on another thread and finish,
    // taking this initiation and the frame with it: the initiation captures only addresses,
    // copies what it needs before it queues the turn, and leaves the cancel registration in the
    // turn, never in the frame.
    const std::shared_ptr<Turn>* turnRef = &turn;
    const Context* ctxRef = &ctx;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, turnRef, ctxRef](auto handler) {
          const std::shared_ptr<Turn> t = *turnRef;
          const Context c = *ctxRef;
          t->resume = detail::MakeWaiter(std::move(handler));
          std::unique_lock l(mu_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            Settle(*t, true);
            return;
          }
          waiters_.push_back([this, t] {
            if (!Settle(*t, true)) Release();
          });
          l.unlock();
          CancelRegistration reg = c.OnCancel([t] { Settle(*t, false); });
          std::unique_lock tl(t->mu);
          if (t->resumed) {
            tl.unlock();
            reg.Stop();
            return;
          }
          t->reg = std::move(reg);
        },
        boost::asio::use_awaitable);
    CancelRegistration reg;
    {
      std::lock_guard tl(turn->mu);
      turn->resumed = true;
      reg = std::move(turn->reg);
    }
    reg.Stop();
    co_return turn->granted ? Guard(this) : Guard();
  }

 private:
  struct BlockingTurn {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
  };
  struct Turn {
    std::mutex mu;
    bool settled = false;
    bool granted = false;
    bool resumed = false;  // the waiting coroutine has taken the registration
    detail::Waiter resume;
    CancelRegistration reg;
  };
  // Resumes the waiter once; false when it was already resumed.
  static bool Settle(Turn& t, bool granted) {
    detail::Waiter w;
    {
      std::lock_guard l(t.mu);
      if (t.settled) return false;
      t.settled = true;
      t.granted = granted;
      w = std::move(t.resume);
    }
    detail::Wake(std::move(w));
    return true;
  }
  void Release() {
    std::unique_lock l(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    detail::Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    detail::Wake(std::move(w));  // ownership passes to the waiter
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<detail::Waiter> waiters_;
};

// Counts work in flight; Wait() ends once the count is zero.
class AsyncWaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard l(mu_);
    count_ += n;
  }
  void Done() {
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard l(mu_);
      if (--count_ > 0) return;
      wake.swap(waiters_);
    }
    for (auto& w : wake) detail::Wake(std::move(w));
  }
  boost::asio::awaitable<void> Wait() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(mu_);
          if (count_ <= 0) {
            l.unlock();
            detail::Wake(detail::MakeWaiter(std::move(handler)));
            return;
          }
          waiters_.push_back(detail::MakeWaiter(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::vector<detail::Waiter> waiters_;
};

// Holds one value, set once; Get() waits for it.
template <typename T>
class ResultSlot {
 public:
  void Set(T v) {
    std::optional<detail::Waiter> w;
    {
      std::lock_guard l(mu_);
      if (value_) return;
      value_ = std::move(v);
      w.swap(waiter_);
    }
    if (w) detail::Wake(std::move(*w));
  }
  boost::asio::awaitable<T> Get() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(mu_);
          if (value_) {
            l.unlock();
            detail::Wake(detail::MakeWaiter(std::move(handler)));
            return;
          }
          waiter_.emplace(detail::MakeWaiter(std::move(handler)));
        },
        boost::asio::use_awaitable);
    std::lock_guard l(mu_);
    co_return *value_;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::optional<detail::Waiter> waiter_;
};

}  // namespace velto
