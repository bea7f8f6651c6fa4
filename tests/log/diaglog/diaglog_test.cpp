#include "log/diaglog/diaglog.h"

#include <gtest/gtest.h>

namespace velto::diaglog {
namespace {

TEST(Logf, FormatsOnlyWhatTheSwitchEnables) {
  std::vector<std::string> lines;
  int formatted_calls = 0;
  InstallSink([&](std::string_view level, std::string_view cat, std::string_view msg) {
    lines.push_back(std::string(level) + "|" + std::string(cat) + "|" + std::string(msg));
  });
  Logf("debug", "tcp", "nothing enabled %d", 1);
  SetEnabled([&](std::string_view level, std::string_view cat) {
    ++formatted_calls;
    return level == "debug" && cat == "tcp";
  });
  Logf(" DEBUG ", "TCP", "veltosocks tcp candidate=%d/%d", 2, 3);
  Logf("debug", "udp", "not this category");
  Logf("info", "tcp", "not this level");
  InstallSink(nullptr);
  Logf("debug", "tcp", "no sink");
  SetEnabled(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"debug|tcp|veltosocks tcp candidate=2/3"}));
  EXPECT_EQ(formatted_calls, 3);
}

}  // namespace
}  // namespace velto::diaglog
