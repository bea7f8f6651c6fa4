// How many packets of one UDP association may fail authentication before the association must
// be given up: every forged packet costs the sender nothing but costs us an AEAD attempt, and
// AEAD forgery bounds hold only for a limited number of failed attempts per key family.
//
// Threads: every method is lock-free and may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>

namespace velto::v36 {

class IntegrityBudget {
 public:
  explicit IntegrityBudget(uint64_t limit) : remaining_(limit), limit_(limit) {}

  // The limit for a receive budget: min(2^46 / (ceil(budget / 16) + 1), 2^36).
  static uint64_t LimitFor(uint16_t recvBudget) {
    const uint64_t blocks = (uint64_t(recvBudget) + 15) / 16 + 1;
    const uint64_t l = (uint64_t(1) << 46) / blocks;
    return l < (uint64_t(1) << 36) ? l : uint64_t(1) << 36;
  }

  // Takes one unit for a packet about to be opened; false when closed or none is left.
  bool Reserve() {
    if (closed_.load()) return false;
    uint64_t r = remaining_.load();
    while (r > 0) {
      if (remaining_.compare_exchange_weak(r, r - 1)) return true;
    }
    return false;
  }
  // After the opening: a failed authentication keeps the unit (and closes the budget at the
  // limit); any other outcome gives it back.
  void Finish(bool authFailed) {
    if (!authFailed) {
      remaining_.fetch_add(1);
      return;
    }
    if (failed_.fetch_add(1) + 1 >= limit_) closed_.store(true);
  }
  bool Closed() const { return closed_.load(); }
  uint64_t Limit() const { return limit_; }

 private:
  std::atomic<uint64_t> remaining_;
  std::atomic<uint64_t> failed_{0};
  std::atomic<bool> closed_{false};
  const uint64_t limit_;
};

}  // namespace velto::v36
