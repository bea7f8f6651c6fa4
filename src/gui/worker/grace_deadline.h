// The grace window a service that the service manager reports as running gets before its silent
// socket counts as unresponsive, and the monotonic clock it runs on (injected, so that tests
// advance time instead of waiting 10 s).
#pragma once

#include <QtGlobal>

namespace velto::gui {

// Milliseconds on a monotonic clock, and the waits measured on it (the service recovery's pauses
// between its polls), so that a fake clock passes them at once. Threads: the real one may be used
// from any thread.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual qint64 nowMs() const = 0;
  // Blocks the calling thread for ms on this clock.
  virtual void sleepMs(qint64 ms) const = 0;
};

// QDeadlineTimer's coarse clock.
class CoarseMonotonicClock : public MonotonicClock {
 public:
  qint64 nowMs() const override;
  void sleepMs(qint64 ms) const override;
};
// The process's one real clock.
const MonotonicClock& coarseMonotonicClock();

// Three conditions: not armed (never expires: at construction, and whenever the service is seen
// stopped or pending), counting (armed with a length the first time the service is seen running
// while not armed) and cleared (already expired: a running service is unresponsive at once).
// A value type of the worker's thread; it takes no lock.
class GraceDeadline {
 public:
  enum class Condition { NotArmed, Counting, Cleared };

  Condition condition() const { return condition_; }
  void disarm() { condition_ = Condition::NotArmed; }
  void clear() { condition_ = Condition::Cleared; }
  // Counting from now; the caller arms only a deadline that is not armed.
  void arm(const MonotonicClock& clock, qint64 lengthMs) {
    condition_ = Condition::Counting;
    deadlineMs_ = clock.nowMs() + lengthMs;
  }
  // Never for a deadline that is not armed; always for a cleared one.
  bool hasExpired(const MonotonicClock& clock) const {
    switch (condition_) {
      case Condition::NotArmed:
        return false;
      case Condition::Cleared:
        return true;
      case Condition::Counting:
        return clock.nowMs() >= deadlineMs_;
    }
    return true;
  }

 private:
  Condition condition_ = Condition::NotArmed;
  qint64 deadlineMs_ = 0;
};

}  // namespace velto::gui
