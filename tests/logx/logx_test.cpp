#include "logx/logx.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velto::logx {
namespace {

TEST(LogxTest, WritesPrefixedLinesToTheStandardLog) {
  std::vector<std::string> lines;
  Output previous = SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  Warnf("x=%v", 5);
  Errorf("critical: %s failed: %v", "RevertToSelf", errors::New("access denied"));
  Print("already ends\n");
  SetOutput(previous);

  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(lines[0].substr(20), "[WARN] x=5\n");
  EXPECT_EQ(lines[1].substr(20), "[ERROR] critical: RevertToSelf failed: access denied\n");
  EXPECT_EQ(lines[2].substr(20), "already ends\n");
  EXPECT_TRUE(Enabled(kLevelWarn));
  EXPECT_TRUE(Enabled(kLevelError));
  EXPECT_FALSE(Enabled(10));
}

}  // namespace
}  // namespace velto::logx
