// Handshake initiations per source address: 20 a second with a burst of 5, as a token bucket per
// address; entries idle for a second are dropped when the table is next used after that.
//
// Thread-safety: locks internally.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/clock.h"

namespace velto::wireguard {

class Ratelimiter {
 public:
  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kPacketsBurstable = 5;
  static constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;
  static constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;

  explicit Ratelimiter(Clock& clock) : clock_(clock) {}
  // `addr` is 4 or 16 address bytes (an IPv4 address in its 4-byte form).
  bool Allow(std::span<const uint8_t> addr);
  size_t Entries();

 private:
  struct Entry {
    MonoTime last;
    int64_t tokens;
  };
  struct KeyHash {
    size_t operator()(const std::array<uint8_t, 17>& k) const;
  };

  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::array<uint8_t, 17>, Entry, KeyHash> table_;
  MonoTime last_sweep_{};
};

}  // namespace velto::wireguard
