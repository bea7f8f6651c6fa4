// What a TimerHandle points at, shared by the clocks that make timers (clock.cpp,
// loop_clock.cpp). Not a public header.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "base/clock.h"

namespace velto {

class LoopClock;

struct TimerHandle::State {
  std::function<void()> fn;
  // 0 pending, 1 started (or done), 2 stopped.
  std::atomic<int> phase{0};
  // The system clock whose queue holds the timer, and its place there (guarded by that clock's
  // lock; queued false once the entry is gone).
  std::atomic<SystemClock*> owner{nullptr};
  std::multimap<MonoTime, std::shared_ptr<State>>::iterator pos;
  bool queued = false;
  // The loop clock whose loop waits for the timer (its wait is cancelled on a stop).
  std::atomic<LoopClock*> loop{nullptr};
};

// Claims a timer for running; false when it was stopped first.
inline bool Claim(TimerHandle::State& s) {
  int expected = 0;
  return s.phase.compare_exchange_strong(expected, 1);
}

}  // namespace velto
