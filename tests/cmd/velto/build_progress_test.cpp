// scripts/build-progress, the progress of scripts/try's long build step, over a real ninja build:
// one updating line at a terminal, at most one line per tenth elsewhere, the whole output in its
// log, and the build's exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/tmux_pane.h"

namespace velto::cmd {
namespace {

std::string script() { return velto::testing::SourceDir().string() + "/scripts/build-progress"; }

// A ninja build of `steps` files; the last one fails when asked.
void writeBuild(const std::string& dir, int steps, bool fail_last) {
  std::ofstream out(dir + "/build.ninja");
  out << "rule t\n  command = touch $out\nrule f\n  command = false\n";
  for (int i = 1; i <= steps; ++i) {
    out << "build f" << i << ": " << (fail_last && i == steps ? "f" : "t") << "\n";
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of standard output and the exit status of the script without a terminal.
std::pair<std::vector<std::string>, int> runPiped(const std::string& dir) {
  const std::string cmd = script() + " " + dir + "/build.log ninja -j 1 -C " + dir + " </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) lines.emplace_back(buf);
  const int status = p != nullptr ? ::pclose(p) : -1;
  return {lines, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(BuildProgress, WithoutATerminalOneLinePerTenth) {
  struct Case {
    int steps;
    size_t lines;
  } cases[] = {{40, 10}, {7, 7}, {250, 10}};
  for (const Case& c : cases) {
    velto::testing::TempDir dir;
    writeBuild(dir.path().string(), c.steps, false);
    auto [lines, code] = runPiped(dir.path().string());
    EXPECT_EQ(code, 0) << c.steps;
    ASSERT_EQ(lines.size(), c.lines) << c.steps;
    EXPECT_EQ(lines.back(),
              "  [" + std::to_string(c.steps) + "/" + std::to_string(c.steps) + "] 100%\n");
    // The log holds ninja's own lines, every one of them.
    EXPECT_NE(
        readAll(dir.path().string() + "/build.log")
            .find("[" + std::to_string(c.steps) + "/" + std::to_string(c.steps) + "] touch f"),
        std::string::npos);
  }
}

TEST(BuildProgress, AFailedBuildKeepsItsStatusAndItsLog) {
  velto::testing::TempDir dir;
  writeBuild(dir.path().string(), 5, true);
  auto [lines, code] = runPiped(dir.path().string());
  EXPECT_NE(code, 0);
  EXPECT_NE(readAll(dir.path().string() + "/build.log").find("FAILED: f5"), std::string::npos);
}

TEST(BuildProgress, AtATerminalOneUpdatingLine) {
  if (!velto::testing::TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
  velto::testing::TempDir dir;
  const std::string d = dir.path().string();
  writeBuild(d, 40, false);
  velto::testing::TmuxPane pane(d, nullptr);
  pane.Start(script() + " " + d + "/build.log ninja -j 1 -C " + d);
  const std::string screen = pane.WaitFor("EXIT=");
  pane.WaitDone();
  EXPECT_NE(screen.find("  [40/40]\nEXIT=0"), std::string::npos) << screen;
  // Every count was written over the one before it: one line on the screen holds a count.
  size_t counted = 0;
  std::istringstream rows(screen);
  for (std::string row; std::getline(rows, row);) counted += row.find("/40]") != std::string::npos;
  EXPECT_EQ(counted, 1u) << screen;
}

}  // namespace
}  // namespace velto::cmd
