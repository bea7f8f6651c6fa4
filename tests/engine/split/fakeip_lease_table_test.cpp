// The lease table against a plain map under random inserts and removals. The table stays small
// (at most 512 slots, up to half full), so home slots collide and runs wrap past the table's end,
// which is where a removal's backward shift can lose a lease or leave one a lookup cannot reach.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/split/fakeip_state.h"

namespace velto::split {
namespace {

fakeIPAddr V4(uint32_t n) {
  fakeIPAddr a;
  a.bytes = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return a;
}

fakeIPEntry Lease(const fakeIPAddr& a, uint64_t serial) {
  fakeIPEntry e;
  e.record.Fake = a;
  e.serial = serial;
  return e;
}

TEST(FakeIPLeaseTable, AgreesWithAMapUnderCollidingInsertsAndRemovals) {
  // 161 addresses of a pool, and one of the other family: every table size the run passes
  // through holds runs of colliding leases.
  std::vector<uint32_t> universe;
  for (uint32_t k = 0; k < 40; ++k) {
    for (uint32_t low : {0u, 1u, 254u, 255u}) universe.push_back(0xC6120000u + k * 256 + low);
  }
  universe.push_back(0xC6120000u + 7);  // one address of another family of homes
  fakeIPAddr v6 = V4(0);
  v6.v6 = true;  // the same bytes in the other family are another lease
  std::mt19937 rng(74);
  fakeIPLeaseTable table;
  std::map<uint32_t, uint64_t> model;  // number -> serial
  uint64_t serial = 0;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t n = universe[rng() % universe.size()];
    const fakeIPAddr a = V4(n);
    if (rng() % 3 != 0) {
      fakeIPEntry* e = table.emplace(Lease(a, ++serial));
      ASSERT_NE(e, nullptr);
      auto [it, inserted] = model.try_emplace(n, serial);
      EXPECT_EQ(e->serial, it->second) << "an existing lease is kept, step " << step;
    } else if (fakeIPEntry* e = table.find(a)) {
      ASSERT_TRUE(model.contains(n)) << "step " << step;
      table.erase(e);
      model.erase(n);
    } else {
      EXPECT_FALSE(model.contains(n)) << "step " << step;
    }
    ASSERT_EQ(table.size(), model.size()) << "step " << step;
    for (uint32_t m : universe) {
      fakeIPEntry* e = table.find(V4(m));
      auto it = model.find(m);
      ASSERT_EQ(e != nullptr, it != model.end()) << "address " << m << ", step " << step;
      if (e != nullptr) ASSERT_EQ(e->serial, it->second) << "address " << m << ", step " << step;
    }
    EXPECT_EQ(table.find(v6), nullptr);
  }
  size_t seen = 0;
  table.forEach([&](const fakeIPEntry&) { ++seen; });
  EXPECT_EQ(seen, model.size());
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(V4(universe[0])), nullptr);
}

}  // namespace
}  // namespace velto::split
