// The receive counter window (RFC 6479's block ring): counters up to 8128 behind the highest seen
// are accepted once each, anything older or repeated is refused, and a jump ahead clears the
// blocks it passes. Not thread-safe: the receive path validates one keypair's counters under
// that keypair's lock.
#pragma once

#include <array>
#include <cstdint>

namespace velto::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset() {
    last_ = 0;
    ring_.fill(0);
  }
  // Marks `counter` as seen and returns true when it is new, inside the window and below
  // `limit`; false otherwise, with the window unchanged.
  bool ValidateCounter(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace velto::wireguard
