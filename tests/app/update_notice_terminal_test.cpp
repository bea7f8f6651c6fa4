// What the command line does only at a real terminal (tmux): the cached update notice before a
// command's output, not again within the day, not with the output piped; in the interactive
// shell the notice at its start and the stdin notice of a split rules import.
#include <gtest/gtest.h>

#include <cstring>

#include "app/app.h"
#include "control/api/records.h"
#include "support/daemon_files.h"
#include "support/fake_control_daemon.h"
#include "support/state_fixture.h"
#include "support/test_support.h"
#include "support/tmux_pane.h"

namespace velto::app {
namespace {

using testing::FakeControlDaemon;
using testing::TmuxPane;

constexpr const char* kNotice =
    "update available: 2.6.0+12\ndownload: https://dl.velto.test/velto-2.6.0.deb\n"
    "run `velto update check` for details\n";

class UpdateNoticeTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxPane::Available()) GTEST_SKIP() << "tmux is not installed";
    paths_ = testing::DaemonPathsIn(dir_.path() / "app");
    pending();
  }
  // The stored check of this program's version that found a newer release, no notice yet.
  void pending() {
    testing::StateFixture state(paths_, false);
    ASSERT_TRUE(state.Write(
        [](state::PersistentState& st) { st.Update = testing::PendingUpdateState("2.5.0-test"); }));
  }
  std::string probe(const std::string& args) {
    return std::string(VELTO_APP_PROBE) + " " +
           TmuxPane::ShellQuote((dir_.path() / "app").string()) + " " + args;
  }
  std::unique_ptr<TmuxPane> pane(const std::string& name) {
    return std::make_unique<TmuxPane>((dir_.path() / name).string(), nullptr, 160, 50);
  }

  testing::TempDir dir_;
  config::Paths paths_;
};

TEST_F(UpdateNoticeTerminal, BeforeTheCommandOnceADayAndNotIntoAPipe) {
  FakeControlDaemon d(paths_.ControlAddr);
  d.ServeStatus();
  auto first = pane("first");
  first->Start(probe("-- status"));
  std::string screen = first->WaitFor("EXIT=");
  const size_t notice = screen.find(kNotice);
  ASSERT_NE(notice, std::string::npos) << screen;
  EXPECT_EQ(screen.find("daemon"), screen.find("daemon", notice + std::strlen(kNotice)))
      << "the status comes after the notice: " << screen;
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;

  auto second = pane("second");
  second->Start(probe("-- status"));
  screen = second->WaitFor("EXIT=");
  EXPECT_EQ(screen.find("update available"), std::string::npos) << screen;

  pending();
  auto piped = pane("piped");
  piped->Start(probe("-- status | cat"));
  screen = piped->WaitFor("EXIT=");
  EXPECT_EQ(screen.find("update available"), std::string::npos) << screen;
}

TEST_F(UpdateNoticeTerminal, InteractiveShellNoticeAndStdinImport) {
  FakeControlDaemon d(paths_.ControlAddr);
  d.ServeStatus();
  control::api::SplitRuleMutationResult imported{.Kind = "block", .Changed = true, .Count = 1};
  d.Answer("POST", "/v1/split/rules/import", imported);
  auto shell = pane("shell");
  shell->Start(probe(""));
  std::string screen = shell->WaitFor("run `velto update check` for details");
  EXPECT_NE(screen.find(kNotice), std::string::npos) << screen;
  shell->Bytes("split rules import block");
  shell->Keys("Enter");
  screen = shell->WaitFor("Reading split rules from stdin until EOF (Ctrl-D)...");
  shell->Bytes("ads.test");
  shell->Keys("Enter C-d");
  screen = shell->WaitFor("imported 1 block rule(s)");
  std::vector<std::string> log = d.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), R"(POST /v1/split/rules/import {"kind":"block","content":"ads.test\n"})");
  shell->Keys("C-d");
  shell->WaitFor("EXIT=");
}

}  // namespace
}  // namespace velto::app
