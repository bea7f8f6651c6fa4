/*
 * Keeps a token bucket for each source address, counted in nanoseconds of credit: elapsed time
 * adds tokens, and an allowed packet spends 50,000,000 of them.
 */
#include "engine/wireguard/ratelimiter.h"

#include <algorithm>
#include <string_view>

namespace velto::wireguard {

size_t Ratelimiter::KeyHash::operator()(const std::array<uint8_t, 17>& k) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

bool Ratelimiter::Allow(std::span<const uint8_t> addr) {
  std::array<uint8_t, 17> key{};
  // The length keeps a 4-byte address apart from a 16-byte one that has zeros after the same four
  // bytes.
  key[0] = static_cast<uint8_t>(addr.size());
  std::copy_n(addr.begin(), std::min<size_t>(addr.size(), 16), key.begin() + 1);
  const MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  if (now - last_sweep_ > std::chrono::seconds(1)) {
    // An empty bucket refills in 250 ms, so dropping one idle for over a second loses nothing.
    std::erase_if(table_,
                  [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); });
    last_sweep_ = now;
  }
  auto it = table_.find(key);
  if (it == table_.end()) {
    // Starts at 200,000,000: four more packets at once bring it to 0, the next fails, and 50 ms
    // later one passes.
    table_.emplace(key, Entry{now, kMaxTokens - kPacketCost});
    return true;
  }
  Entry& e = it->second;
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.last).count();
  e.tokens = std::min(kMaxTokens, e.tokens + elapsed);
  e.last = now;
  if (e.tokens >= kPacketCost) {
    e.tokens -= kPacketCost;
    return true;
  }
  return false;
}

size_t Ratelimiter::Entries() {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace velto::wireguard
