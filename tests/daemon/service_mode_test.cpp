#include "daemon/service_mode.h"

#include <gtest/gtest.h>

#include "daemon/lifecycle.h"

namespace velto::daemon {
namespace {

using Words = std::vector<std::string>;

TEST(ServiceMode, FromProcessArguments) {
  struct Case {
    Words args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"velto"}, false},
      {{"velto", "run", "--service"}, true},
      {{"velto", " RUN ", "--supervisor", "windows", "--service"}, true},
      {{"velto", "run"}, false},
      {{"velto", "run", "--service=true"}, false},  // only the exact word counts
      {{"velto", "daemon", "--service"}, true},
      {{"velto", "daemon", "run", "--service"}, true},
      {{"velto", "daemon", "--service", "run"}, false},  // the option before the subcommand
      {{"velto", "daemon", "start", "--service"}, false},
      {{"velto", "start", "--service"}, false},
      {{"velto", "status", "--service"}, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& a : c.args) text += "[" + a + "]";
    EXPECT_EQ(isServiceModeArgs(c.args), c.want) << text;
  }
}

TEST(ServiceMode, DaemonWords) {
  struct Case {
    Words words;
    int index;
    bool service;
  } cases[] = {
      {{}, -1, false},
      {{"--service"}, -1, true},
      {{"--supervisor", "systemd", "--service"}, -1, true},
      {{"--supervisor"}, -1, false},                     // the option without its value
      {{"--supervisor", "run", "--service"}, -1, true},  // "run" is the supervisor's value
      {{"--supervisor=windows", "run", "--service"}, 1, true},
      {{"-x", "Run", "--service"}, 1, true},
      {{"", "run", "--service"}, 0, false},  // an empty word is the subcommand
      {{"run"}, 0, false},
      {{"stop", "--service"}, 0, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& w : c.words) text += "[" + w + "]";
    EXPECT_EQ(firstDaemonSubcommandIndex(c.words), c.index) << text;
    EXPECT_EQ(daemonArgsUseServiceMode(c.words), c.service) << text;
  }
}

TEST(ServiceMode, ThroughTheProcessArgumentsHook) {
  auto saved = processArgs;
  processArgs = [] { return Words{"/usr/bin/velto", "run", "--service"}; };
  EXPECT_TRUE(IsServiceMode());
  processArgs = [] { return Words{"/usr/bin/velto", "status"}; };
  EXPECT_FALSE(IsServiceMode());
  processArgs = saved;
  EXPECT_FALSE(IsServiceMode());  // this test binary's own arguments
  // No veltod unit on the machine that runs the tests.
  EXPECT_FALSE(MachineService(SystemClock::Default()).installed());
}

}  // namespace
}  // namespace velto::daemon
