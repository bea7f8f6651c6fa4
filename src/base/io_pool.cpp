#include "base/io_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velto {

namespace asio = boost::asio;

namespace {

// The blocking side: threads made on demand, each ending once idle.
class blockingSide {
 public:
  blockingSide(int cap, Duration idle) : cap_(std::max(cap, 1)), idle_(idle) {}

  void Post(std::unique_ptr<detail::BlockingCall> call) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        abandoned_.push_back(std::move(call));
        return;
      }
      queue_.push_back(std::move(call));
      // Every idle thread takes one queued call; a call beyond them gets a thread of its own
      // while there is room.
      if (queue_.size() > idle_threads_ && alive_ < cap_) {
        ++alive_;
        threads_.emplace_back([this] { Loop(); });
      } else {
        cv_.notify_one();
      }
      ended = TakeEndedLocked();
    }
    for (std::thread& t : ended) t.join();
  }

  int Alive() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(alive_);
  }
  int Queued() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(queue_.size());
  }

  // Starts no more calls and waits for the ones that run; the unstarted ones are kept for
  // Abandon.
  void Stop() {
    std::list<std::thread> all;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      while (!queue_.empty()) {
        abandoned_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      all.swap(threads_);
      ended_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : all) t.join();
  }

  // The unstarted calls are destroyed, with the awaiting coroutines they hold.
  void Abandon() {
    std::vector<std::unique_ptr<detail::BlockingCall>> calls;
    {
      std::lock_guard lk(mu_);
      calls.swap(abandoned_);
    }
    calls.clear();
  }

 private:
  void Loop() {
    errno = 0;
    const int base_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    const bool known_nice = errno == 0;
    std::unique_lock lk(mu_);
    ++idle_threads_;
    for (;;) {
      const bool got = cv_.wait_for(lk, idle_, [this] { return stopping_ || !queue_.empty(); });
      --idle_threads_;
      if (stopping_ || !got) break;
      std::unique_ptr<detail::BlockingCall> call = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      call->Run();
      // A thread left at another priority than it started with serves no other call.
      const bool kept = !known_nice || KeepPriority(base_nice);
      lk.lock();
      if (kept) ++idle_threads_;  // counted free before the coroutine goes on
      lk.unlock();
      call->Complete();
      call.reset();
      lk.lock();
      if (!kept) break;
    }
    --alive_;
    if (!stopping_) ended_.push_back(std::this_thread::get_id());
  }

  // Puts the thread back at its first priority; false when that is not allowed.
  static bool KeepPriority(int base) {
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0 || now == base) return true;
    return ::setpriority(PRIO_PROCESS, tid, base) == 0;
  }

  // Under mu_: the threads that returned, to be joined outside the lock.
  std::vector<std::thread> TakeEndedLocked() {
    std::vector<std::thread> out;
    for (std::thread::id id : ended_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
    ended_.clear();
    return out;
  }

  const size_t cap_;
  const Duration idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<detail::BlockingCall>> queue_;
  std::vector<std::unique_ptr<detail::BlockingCall>> abandoned_;
  size_t alive_ = 0;         // threads not yet returned
  size_t idle_threads_ = 0;  // threads waiting for a call
  bool stopping_ = false;
  std::list<std::thread> threads_;      // alive, or returned and not yet joined
  std::vector<std::thread::id> ended_;  // returned, to be joined by the next Post
};

}  // namespace

struct IoPool::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Impl(Options o)
      : datagram_io(1),
        guard(io.get_executor()),
        datagram_guard(datagram_io.get_executor()),
        datagram(o.datagramThread),
        blocking(o.blockingThreads, o.blockingIdle) {
    const int n = std::max(o.threads, 1);
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }

  asio::io_context io;
  asio::io_context datagram_io;  // a concurrency hint of one: run by one thread
  std::optional<Guard> guard;
  std::optional<Guard> datagram_guard;
  const bool datagram;
  std::mutex mu;  // the datagram thread's start against Stop
  bool datagram_started = false;
  bool stopping = false;
  std::vector<std::thread> threads;
  // After the loops: the coroutines its abandoned calls hold go before the io_contexts.
  blockingSide blocking;
  std::once_flag stopped;
};

IoPool::IoPool() : IoPool(Options{}) {}

IoPool::IoPool(Options o) : impl_(std::make_unique<Impl>(o)) {}

IoPool::~IoPool() {
  Stop();
  // Calls made after the stop.
  impl_->blocking.Abandon();
}

asio::any_io_executor IoPool::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor IoPool::datagramExecutor() const {
  if (!impl_->datagram) return impl_->io.get_executor();
  // Started by the first who asks: a daemon that never relays a datagram never runs it.
  std::lock_guard lk(impl_->mu);
  if (!impl_->datagram_started && !impl_->stopping) {
    impl_->datagram_started = true;
    impl_->threads.emplace_back([impl = impl_.get()] { impl->datagram_io.run(); });
  }
  return impl_->datagram_io.get_executor();
}

int IoPool::threads() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->threads.size());
}

int IoPool::blockingThreads() const { return impl_->blocking.Alive(); }

int IoPool::blockingQueued() const { return impl_->blocking.Queued(); }

void IoPool::PostBlocking(std::unique_ptr<detail::BlockingCall> call) {
  impl_->blocking.Post(std::move(call));
}

bool IoPool::RunsInThisThread() const {
  return impl_->io.get_executor().running_in_this_thread() ||
         impl_->datagram_io.get_executor().running_in_this_thread();
}

Error IoPool::RunMain(asio::awaitable<Error> main) {
  return asio::co_spawn(asio::make_strand(executor()), std::move(main), asio::use_future).get();
}

void IoPool::Stop() {
  std::call_once(impl_->stopped, [this] {
    // The blocking calls first: one that runs may still wait for a coroutine on the loops.
    impl_->blocking.Stop();
    {
      std::lock_guard lk(impl_->mu);
      impl_->stopping = true;
    }
    impl_->guard.reset();
    impl_->datagram_guard.reset();
    impl_->io.stop();
    impl_->datagram_io.stop();
    for (std::thread& t : impl_->threads) t.join();
    // With no loop thread left, the coroutines of the calls never started go.
    impl_->blocking.Abandon();
  });
}

}  // namespace velto
