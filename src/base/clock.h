// The injectable clock. Every component that reads the time, waits or runs time-outs takes a
// Clock, so tests drive time with FakeClock and never sleep.
//
// Thread-safety: all methods of the clocks are safe from any thread. Timer callbacks run on the
// clock's own timer thread (SystemClock), on the thread that calls FakeClock::Advance, or on the
// thread that runs a LoopClock's loop (base/loop_clock.h), never under a lock the clock holds;
// they must be short and must not block (post work elsewhere).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/time.h"

namespace velto {

// Handle to a scheduled callback. Stop() prevents the callback from running if it has not
// started; it returns true when it did prevent it. Destroying a handle does not stop the timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  bool Stop();
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual MonoTime Monotonic() = 0;
  // Runs fn once, d after now (on the monotonic timeline). d <= 0 makes it due now: the system
  // clock runs it at once on its thread, the fake clock on the next Advance (even Advance(0)).
  virtual TimerHandle AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Runs fn once at instant `at` of the monotonic timeline; an instant already reached is due
  // now, as for AfterFunc. A deadline is armed with this rather than AfterFunc(at - Monotonic()):
  // time that moves between the reading and the arming (another thread advancing a fake clock)
  // would otherwise push the timer past the deadline.
  virtual TimerHandle AtFunc(MonoTime at, std::function<void()> fn) {
    return AfterFunc(at - Monotonic(), std::move(fn));
  }
};

// The clock an options struct's owner must set: a missing one is a fault of the code that built
// the options, and ends the process rather than falling back to the real clock.
Clock& RequiredClock(Clock* clock);

// The process's real clock. Timers run on one thread owned by the clock, joined when the clock
// is destroyed. SystemClock::Default() is the shared instance for code with no clock of its own
// (the machine has one real clock, so this is a facility, not state).
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  Time Now() override;
  MonoTime Monotonic() override;
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override;
  TimerHandle AtFunc(MonoTime at, std::function<void()> fn) override;

  static SystemClock& Default();

  // Timers held (for tests).
  size_t Queued();

 private:
  friend class TimerHandle;
  void Run();
  // Takes a stopped timer out of the queue on the stopping thread.
  void Drop(TimerHandle::State& s);
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::shared_ptr<TimerHandle::State>> timers_;
  bool stopping_ = false;
  std::thread thread_;
};

// A clock that moves only when the test says so. Advance() runs, in time order and on the calling
// thread, every timer that falls due, moving Now() to each timer's instant before running it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000));
  Time Now() override;
  MonoTime Monotonic() override;
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override;
  TimerHandle AtFunc(MonoTime at, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(Time t);  // moves the wall clock only (a step of the system time)
  // Number of timers scheduled and not yet run or stopped.
  size_t PendingTimers();
  // Blocks (in real time, up to `timeout`) until at least n timers are pending; lets a test wait
  // for a coroutine on another thread to arm its timer before advancing.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for timers due at instant `at` exactly: a test waits for a coroutine to have moved
  // its deadline there (an answer came, a decision was taken) instead of sleeping.
  bool WaitForTimersAt(MonoTime at, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool WaitFor(size_t n, std::optional<MonoTime> at, std::chrono::milliseconds timeout);

  std::mutex mu_;
  std::condition_variable cv_;
  Time wall_;
  MonoTime mono_;
  std::multimap<MonoTime, std::shared_ptr<TimerHandle::State>> timers_;
};

}  // namespace velto
