#include "engine/wireguard/timers.h"

#include "engine/wireguard/constants.h"
#include "engine/wireguard/primitives.h"

namespace velto::wireguard {

void Timer::Mod(Duration d) {
  std::lock_guard lock(mu_);
  handle_.Stop();
  const uint64_t gen = ++generation_;
  pending_ = true;
  // The expiry touches only its copy of `post`, which runs the handler only while the timer's
  // owner lives, so a timer destroyed while its expiry is on its way is never touched.
  handle_ = clock_.AfterFunc(d, [post = post_, this, gen] {
    post([this, gen] {
      {
        std::lock_guard lock(mu_);
        if (gen != generation_ || !pending_) return;  // modified or deleted since it fired
        pending_ = false;
      }
      fn_();
    });
  });
}

void Timer::Del() {
  std::lock_guard lock(mu_);
  handle_.Stop();
  ++generation_;
  pending_ = false;
}

bool Timer::IsPending() {
  std::lock_guard lock(mu_);
  return pending_;
}

Duration RekeyTimeoutJitter() {
  uint32_t r;
  RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  return std::chrono::milliseconds(r % kRekeyTimeoutJitterMaxMs);
}

}  // namespace velto::wireguard
