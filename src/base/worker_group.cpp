#include "base/worker_group.h"

#include <algorithm>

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
  {
    std::lock_guard lk(mu_);
    active_--;
  }
  cv_.notify_all();
}

bool WorkerGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  (void)name;  // kept for diagnostics by callers; threads are not named on Linux here
  std::lock_guard lk(mu_);
  if (!admitting_) return false;
  active_++;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn(ctx_);
    Done();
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
  }
  for (auto& t : threads) t.join();
}

bool WorkerGroup::WaitFor(Duration d) {
  std::list<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [this] { return active_ == 0; })) return false;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  return true;
}

size_t WorkerGroup::Active() {
  std::lock_guard lk(mu_);
  return active_;
}

}  // namespace velto
