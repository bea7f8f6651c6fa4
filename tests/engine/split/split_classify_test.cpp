// The rule trying tool on the fixture lists: what a user sees when trying names by hand.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velto::split {
namespace {

TEST(SplitClassifyToolTest, PrintsOneDecisionPerArgument) {
  const std::string spec =
      (testing::SourceDir() / "tests/engine/split/testdata/runtime.json").native();
  const std::string out = testing::CommandOutput(
      std::string(SPLIT_CLASSIFY_PROGRAM) + " " + spec +
      " www.google.com 10.1.2.3 127.0.0.1 www.baidu.com ads.example 192.0.2.10 2001:db8::1"
      " a.b.t.me xn--fixture.example");
  EXPECT_EQ(out,
            "www.google.com proxy builtin gfw.list\n"
            "10.1.2.3 direct builtin lan.list\n"
            "127.0.0.1 direct loopback -\n"
            "www.baidu.com proxy default -\n"
            "ads.example block custom custom-block\n"
            "192.0.2.10 direct custom custom-direct\n"
            "2001:db8::1 proxy default -\n"
            "a.b.t.me proxy builtin gfw.list\n"
            "xn--fixture.example proxy default -\n");
}

}  // namespace
}  // namespace velto::split
