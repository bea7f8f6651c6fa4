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

TEST(SetLogger, RestoresThePreviousSinkUnlessAnotherCameInBetween) {
  std::vector<std::string> got;
  auto sink = [&](std::string name) {
    return [&got, name](std::string_view, std::string_view, std::string_view msg) {
      got.push_back(name + ":" + std::string(msg));
    };
  };
  SetEnabled([](std::string_view, std::string_view) { return true; });
  InstallSink(sink("base"));
  auto restore_a = SetLogger(sink("a"));
  Logf("info", "c", "1");
  restore_a();
  Logf("info", "c", "2");
  auto restore_b = SetLogger(sink("b"));
  auto restore_c = SetLogger(sink("c"));
  restore_b();  // c came in between: c stays
  Logf("info", "c", "3");
  restore_c();  // back to what c replaced
  Logf("info", "c", "4");
  InstallSink(nullptr);
  SetEnabled(nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "base:2", "c:3", "b:4"}));
}

}  // namespace
}  // namespace velto::diaglog
