#include "log/logx/logx.h"

#include <gtest/gtest.h>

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
  // "YYYY/MM/DD hh:mm:ss " in front of every line.
  auto stamped = [](const std::string& line) {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); i++) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
  };
  for (const std::string& line : lines) EXPECT_TRUE(stamped(line)) << line;
  EXPECT_EQ(lines[0].substr(20), "[WARN] x=5\n");
  EXPECT_EQ(lines[1].substr(20), "[ERROR] critical: RevertToSelf failed: access denied\n");
  EXPECT_EQ(lines[2].substr(20), "already ends\n");
  EXPECT_TRUE(Enabled(kLevelWarn));
  EXPECT_TRUE(Enabled(kLevelError));
  EXPECT_FALSE(Enabled(10));
}

}  // namespace
}  // namespace velto::logx
