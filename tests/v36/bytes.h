// Byte helpers of the v36 tests: a generation's eight bytes and a record as the tests compare it.
#pragma once

#include <cstdint>
#include <vector>

namespace velto::v36::testing {

// A generation number as its record payload: eight bytes, big-endian.
inline std::vector<uint8_t> Gen(uint64_t g) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(g >> (56 - 8 * i));
  return b;
}

struct Frame {
  uint8_t code;
  std::vector<uint8_t> payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace velto::v36::testing
