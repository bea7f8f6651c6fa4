// The NAT table: fake sources lent once each, then only ports whose hold has passed; exhaustion;
// lookups both ways.
#include "engine/tun2socks/nat_table.h"

#include <gtest/gtest.h>

namespace velto::tun2socks {
namespace {

RawEndpoint V4(uint8_t last, uint16_t port) {
  RawEndpoint e;
  e.addr = {10, 0, 0, last};
  e.port = port;
  return e;
}

TEST(NatTable, PortsComeBackOnlyAfterTheHold) {
  NatConfig cfg;
  cfg.v4_sources = {{198, 19, 255, 2}, {198, 19, 255, 3}};
  // Two sources with two ports each make four entries the limit, so the fifth Create fails.
  cfg.ports_per_source = 2;
  cfg.hold = std::chrono::seconds(120);
  NatTable t(cfg);
  const RawEndpoint dst = V4(9, 80);
  std::vector<NatEntry*> es;
  for (uint16_t i = 0; i < 4; i++) {
    NatEntry* e = t.Create({V4(2, static_cast<uint16_t>(40000 + i)), dst});
    ASSERT_NE(e, nullptr) << i;
    es.push_back(e);
  }
  EXPECT_EQ(es[0]->fake.port, 10000);
  EXPECT_EQ(es[1]->fake.port, 10001);
  // The first source's two ports are used up, so the third entry moves on to the second source.
  EXPECT_EQ(es[2]->fake.addr[3], 3);
  EXPECT_EQ(t.Create({V4(2, 50000), dst}), nullptr) << "every port taken";
  EXPECT_EQ(t.FindFake(es[3]->fake), es[3]);
  EXPECT_EQ(t.FindFlow({V4(2, 40001), dst}), es[1]);

  const MonoTime t0{};
  // A copy, because the entry behind es[1] leaves the table in the later sweep.
  const RawEndpoint fake1 = es[1]->fake;
  t.Close(es[1], t0);
  // Sweep returns when the next hold ends; at 119 s nothing is due yet.
  EXPECT_EQ(t.Sweep(t0 + std::chrono::seconds(119)), t0 + std::chrono::seconds(120));
  EXPECT_EQ(t.FindFake(fake1), es[1]) << "held entries still translate";
  EXPECT_EQ(t.Create({V4(2, 50000), dst}), nullptr) << "a held port is not lent";
  // Exactly 120 s counts as passed, and with no other closed entry there is no next time.
  EXPECT_EQ(t.Sweep(t0 + std::chrono::seconds(120)), std::nullopt);
  EXPECT_EQ(t.Size(), 3u);
  // The other three ports are still lent, so only fake1 can come back.
  NatEntry* again = t.Create({V4(2, 50000), dst});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->fake, fake1);
  // A refused flow gives its port back at once.
  t.Remove(again);
  EXPECT_NE(t.Create({V4(2, 50001), dst}), nullptr);
}

}  // namespace
}  // namespace velto::tun2socks
