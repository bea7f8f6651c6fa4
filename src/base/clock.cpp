#include "base/clock.h"

#include "base/loop_clock.h"
#include "base/timer_state.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velto {

Clock& RequiredClock(Clock* clock) {
  if (clock == nullptr) {
    std::fputs("velto: an options struct was built without its required clock\n", stderr);
    std::abort();
  }
  return *clock;
}

bool TimerHandle::Stop() {
  if (!state_) return false;
  int expected = 0;
  if (!state_->phase.compare_exchange_strong(expected, 2)) return false;
  // The clock never touches fn of a stopped timer, so its captures can go now rather than when
  // the clock drops the entry at its due time.
  state_->fn = nullptr;
  // So does its entry: freed here rather than on the clock's thread, memory goes back where it
  // was taken more often, and the clock's thread never wakes to sweep deadlines that were
  // stopped long before their instant (most of them are).
  if (SystemClock* c = state_->owner.load(std::memory_order_acquire)) c->Drop(*state_);
  if (LoopClock* c = state_->loop.load(std::memory_order_acquire)) c->Drop(state_);
  return true;
}

// ---- SystemClock ----

// The thread starts with the first timer: a process that never arms one (most commands of the
// command line) never pays for it.
SystemClock::SystemClock() = default;

SystemClock::~SystemClock() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& [_, st] : timers_) {
      st->owner.store(nullptr, std::memory_order_release);
      st->queued = false;
    }
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SystemClock& SystemClock::Default() {
  // Never destroyed: threads still running at exit may keep reading it.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

Time SystemClock::Now() { return Time::FromSys(std::chrono::system_clock::now()); }
MonoTime SystemClock::Monotonic() { return std::chrono::steady_clock::now(); }

TimerHandle SystemClock::AfterFunc(Duration d, std::function<void()> fn) {
  return AtFunc(AddSat(std::chrono::steady_clock::now(), d), std::move(fn));
}

TimerHandle SystemClock::AtFunc(MonoTime when, std::function<void()> fn) {
  auto st = std::make_shared<TimerHandle::State>();
  st->fn = std::move(fn);
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    auto it = timers_.emplace(when, st);
    st->pos = it;
    st->queued = true;
    st->owner.store(this, std::memory_order_release);
    // The clock's thread sleeps until the first instant queued, so it needs waking only for a
    // new first timer. Most timers are deadlines stopped long before their instant, and a stop
    // takes its entry out itself; waking for each would cost a thread switch per deadline.
    wake = it == timers_.begin();
  }
  if (wake) cv_.notify_one();
  return TimerHandle(st);
}

void SystemClock::Drop(TimerHandle::State& s) {
  std::lock_guard lk(mu_);
  if (!s.queued) return;
  s.queued = false;
  timers_.erase(s.pos);
}

size_t SystemClock::Queued() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

void SystemClock::Run() {
  std::unique_lock lk(mu_);
  // Every entry queued is a pending timer: a stop takes its own out (Drop).
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = timers_.begin();
    auto now = std::chrono::steady_clock::now();
    if (it->first > now) {
      // A copy: a stop may take the entry out while this thread waits.
      const MonoTime first = it->first;
      cv_.wait_until(lk, first);
      continue;
    }
    auto st = it->second;
    st->queued = false;
    timers_.erase(it);
    lk.unlock();
    if (Claim(*st)) {
      auto fn = std::move(st->fn);
      fn();
    }
    lk.lock();
  }
}

// ---- FakeClock ----

FakeClock::FakeClock(Time start) : wall_(start), mono_(std::chrono::steady_clock::time_point{}) {}

Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return wall_;
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard lk(mu_);
  return mono_;
}

TimerHandle FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<TimerHandle::State>();
  st->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    timers_.emplace(AddSat(mono_, std::max(d, Duration::zero())), st);
  }
  cv_.notify_all();
  return TimerHandle(st);
}

TimerHandle FakeClock::AtFunc(MonoTime at, std::function<void()> fn) {
  auto st = std::make_shared<TimerHandle::State>();
  st->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    timers_.emplace(std::max(at, mono_), st);
  }
  cv_.notify_all();
  return TimerHandle(st);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const MonoTime target = AddSat(mono_, d);
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first > target) break;
    auto when = it->first;
    auto st = it->second;
    timers_.erase(it);
    if (when > mono_) {
      wall_ = wall_.Add(when - mono_);
      mono_ = when;
    }
    lk.unlock();
    if (Claim(*st)) {
      auto fn = std::move(st->fn);
      fn();
    }
    lk.lock();
  }
  if (target > mono_) {
    wall_ = wall_.Add(target - mono_);
    mono_ = target;
  }
}

void FakeClock::Set(Time t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [_, st] : timers_) n += st->phase.load() == 0;
  return n;
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) {
  return WaitFor(n, std::nullopt, timeout);
}

bool FakeClock::WaitForTimersAt(MonoTime at, size_t n, std::chrono::milliseconds timeout) {
  return WaitFor(n, at, timeout);
}

bool FakeClock::WaitFor(size_t n, std::optional<MonoTime> at, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    size_t pending = 0;
    for (auto& [when, st] : timers_) pending += st->phase.load() == 0 && (!at || when == *at);
    if (pending >= n) return true;
    // Timers are armed from other threads; AfterFunc notifies, Stop does not, so poll too.
    if (cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(5))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

}  // namespace velto
