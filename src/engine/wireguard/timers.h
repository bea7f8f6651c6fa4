// A peer's five timers on the injected clock: handshake retransmission, the passive keepalive,
// the "no answer since we sent" new-handshake timer, key erasure and the persistent keepalive.
// A timer's expiry only posts its handler to the device's handshake worker; Del and Mod are
// safe from any thread, and a handler posted before a Del still checks that it is current.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace velto::wireguard {

class Timer {
 public:
  // `post` hands the expiry to the worker, which must run it only while the timer lives (the
  // peer's post checks that the peer is still there); `fn` is the handler it runs there.
  Timer(Clock& clock, std::function<void(std::function<void()>)> post, std::function<void()> fn)
      : clock_(clock), post_(std::move(post)), fn_(std::move(fn)) {}
  ~Timer() { Del(); }

  void Mod(Duration d);
  void Del();
  bool IsPending();

 private:
  Clock& clock_;
  std::function<void(std::function<void()>)> post_;
  std::function<void()> fn_;
  std::mutex mu_;
  TimerHandle handle_;
  uint64_t generation_ = 0;
  bool pending_ = false;
};

// 0 to 333 ms, added to the handshake retry so that peers do not retry in step.
Duration RekeyTimeoutJitter();

}  // namespace velto::wireguard
