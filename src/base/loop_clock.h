// A clock whose timers are run by the thread that runs its own loop, for a thread that waits in
// that loop anyway: a control call made from the command line waits there for its reply, and its
// deadline then needs no timer thread (starting one, and ending it at exit, costs a start of the
// program about a quarter of a millisecond).
//
// Time is the system's (wall and monotonic, as SystemClock). A timer runs only while some thread
// runs the loop (io().run_one() or the like) past its instant; the loop is meant to be run by one
// thread at a time. AtFunc, AfterFunc and TimerHandle::Stop are safe from any thread: a stop
// from elsewhere reaches the loop as a posted cancel, so a loop kept busy only by stopped timers
// runs out of work at its next turn. Destroying the clock drops every timer not yet run; no
// thread may be running the loop then.
#pragma once

#include <memory>

#include "base/clock.h"

namespace boost::asio {
class io_context;
}

namespace velto {

class LoopClock final : public Clock {
 public:
  LoopClock();
  ~LoopClock() override;
  LoopClock(const LoopClock&) = delete;
  LoopClock& operator=(const LoopClock&) = delete;

  Time Now() override;
  MonoTime Monotonic() override;
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override;
  TimerHandle AtFunc(MonoTime at, std::function<void()> fn) override;

  // The loop the timers wait in; work of the caller's (a call's coroutine) may run there too.
  boost::asio::io_context& io();

  // Timers armed, neither run nor stopped yet (for tests).
  size_t Pending();

 private:
  friend class TimerHandle;
  void Drop(std::shared_ptr<TimerHandle::State> s);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto
