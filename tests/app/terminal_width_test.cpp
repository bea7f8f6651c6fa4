// The console width as a real terminal reports it: a tmux pane of 137 columns, and the fallback
// when standard output is redirected.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/test_support.h"
#include "support/tmux_pane.h"

namespace velto::app {
namespace {

std::string probe() {
  return velto::testing::BinaryDir().string() + "/tests/app/velto_app_width_probe";
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(TerminalWidth, TmuxPaneAndRedirect) {
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  const std::string out = dir.path().string() + "/width.txt";
  const std::string tmux = "env -u TMUX tmux -S " + dir.path().string() + "/tmux.sock";
  // Once on the pane's terminal, once redirected to a file.
  std::string cmd = tmux + " new-session -d -x 137 -y 20 '" + probe() + "; " + probe() + " > " +
                    out + ".redirected; " + tmux + " wait-for -S done; sleep 600'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(std::system((tmux + " wait-for done").c_str()), 0);
  ASSERT_EQ(std::system((tmux + " capture-pane -p > " + out).c_str()), 0);
  testing::StopTmuxServer(tmux);
  EXPECT_EQ(firstLine(out), "137");
  EXPECT_EQ(firstLine(out + ".redirected"), "100");
}

}  // namespace
}  // namespace velto::app
