/*
 * Checks that Totals survive a JSON round trip, with no unit written for default Totals and the
 * largest 64-bit counter kept exact instead of rounded like a double.
 */
#include "traffic/traffic.h"

#include <gtest/gtest.h>

namespace velto::traffic {
namespace {

TEST(TrafficTest, TotalsJSON) {
  EXPECT_EQ(json::Marshal(Totals{}), R"({"available":false,"uploaded":0,"downloaded":0})");
  Totals t{true, "bytes", 10, 18446744073709551615u};
  std::string text = json::Marshal(t);
  EXPECT_EQ(text,
            R"({"available":true,"unit":"bytes","uploaded":10,"downloaded":18446744073709551615})");
  Totals back;
  ASSERT_TRUE(json::Unmarshal(text, back));
  EXPECT_EQ(json::Marshal(back), text);
}

}  // namespace
}  // namespace velto::traffic
