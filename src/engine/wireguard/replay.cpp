/*
 * Checks a counter against the limit and the window, then sets its bit in the ring; a bit already
 * set means a repeat.
 */
#include "engine/wireguard/replay.h"

namespace velto::wireguard {

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index_block = counter / kBlockBits;
  if (counter > last_) {
    const uint64_t current = last_ / kBlockBits;
    uint64_t diff = index_block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;
    // Moving from 100 to 300 goes from block 1 to 4 and zeroes 2, 3 and 4.
    for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  index_block %= kRingBlocks;
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  const uint64_t old = ring_[index_block];
  ring_[index_block] = old | bit;
  return old != ring_[index_block];
}

}  // namespace velto::wireguard
