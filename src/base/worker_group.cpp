#include "base/worker_group.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_sync.h"

namespace velto {

WorkerGroup::WorkerGroup(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

WorkerGroup::~WorkerGroup() {
  Cancel();
  Wait();
}

bool WorkerGroup::Admit() {
  std::lock_guard lk(mu_);
  if (!admitting_) return false;
  active_++;
  return true;
}

void WorkerGroup::Done() {
  // Notified under the lock: a Wait() that sees the count reach zero may destroy the group at
  // once.
  std::lock_guard lk(mu_);
  active_--;
  cv_.notify_all();
  WakeJoinersLocked();
}

void WorkerGroup::WakeJoinersLocked() {
  // Wakes only post, so this is safe under the lock.
  if (active_ != 0) return;
  for (auto& w : joiners_) detail::Wake(std::move(w));
  joiners_.clear();
}

boost::asio::awaitable<void> WorkerGroup::Join() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        std::lock_guard lk(mu_);
        joiners_.push_back(detail::MakeWaiter(std::move(handler)));
        WakeJoinersLocked();
      },
      boost::asio::use_awaitable);
}

void WorkerGroup::Rethrow(std::exception_ptr e) {
  // Exceptions never cross our library boundaries; one escaping a worker is a bug, and ending
  // the process says so instead of losing it.
  if (e) std::rethrow_exception(e);
}

void WorkerGroup::JoinFinished(std::unique_lock<std::mutex>& lk) {
  std::vector<std::thread> done;
  for (std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
  lk.unlock();
  for (auto& t : done) t.join();  // each has returned from its work already
  lk.lock();
}

bool WorkerGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  (void)name;  // kept for diagnostics by callers; threads are not named on Linux here
  std::unique_lock lk(mu_);
  if (!admitting_) return false;
  JoinFinished(lk);  // long-lived groups must not pile up finished threads
  active_++;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn(ctx_);
    std::lock_guard g(mu_);
    finished_.push_back(std::this_thread::get_id());
    active_--;
    cv_.notify_all();
    WakeJoinersLocked();
  });
  return true;
}

void WorkerGroup::StopAdmitting() {
  std::lock_guard lk(mu_);
  admitting_ = false;
}

void WorkerGroup::Cancel() {
  StopAdmitting();
  cancel_();
}

void WorkerGroup::Wait() {
  std::list<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return active_ == 0; });
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
}

bool WorkerGroup::WaitFor(Duration d) {
  std::list<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [this] { return active_ == 0; })) return false;
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& t : threads) t.join();
  return true;
}

size_t WorkerGroup::Active() {
  std::lock_guard lk(mu_);
  return active_;
}

}  // namespace velto
