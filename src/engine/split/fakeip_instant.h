// An instant of the fake-IP store: the wall-clock reading and, when it was read from the running
// clock, the monotonic reading too. Lease ends and cached answers follow the monotonic clock, so a
// step of the system time does not end them; real addresses also honour the wall clock, so a
// forward jump (a resumed sleep, a time change) makes them stale early.
#pragma once

#include "base/clock.h"
#include "base/time.h"

namespace velto::split {

struct FakeIPInstant {
  Time Wall;  // zero: unset
  MonoTime Mono{};
  bool HasMono = false;

  // Both readings of the clock now.
  static FakeIPInstant Read(Clock& clock);
  bool IsZero() const { return Wall.IsZero() && !HasMono; }
  // Wall-clock reading only (what is written to disk).
  FakeIPInstant WallOnly() const { return {.Wall = Wall}; }
  FakeIPInstant Add(Duration d) const;
  // By the monotonic readings when both carry one, else by the wall-clock readings.
  bool Before(const FakeIPInstant& o) const;
};

}  // namespace velto::split
