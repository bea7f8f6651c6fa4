// The shell loop in-process over piped lines (the terminal flag set, input not a terminal, so
// the editor reads plain lines): what is run, what the history keeps, and how the shell ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/shell.h"
#include "support/temp_store.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

struct ShellRun {
  explicit ShellRun(std::string input, Deps deps = TestDeps()) : input_(std::move(input)) {
    in = fmemopen(input_.data(), input_.size(), "r");
    out = std::tmpfile();
    err = std::tmpfile();
    paths = testing::StorePathsIn(dir.path());
    paths.HistoryFile = (dir.path() / "cfg" / "history").string();
    app = std::make_unique<App>("2.5.0-test", paths, in, out, /*is_tty=*/true, err, "/velto",
                                std::move(deps));
  }
  ~ShellRun() {
    app.reset();
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
  }
  static std::string all(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::string history() {
    std::ifstream f(paths.HistoryFile);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  testing::TempDir dir;
  config::Paths paths;
  std::string input_;
  std::FILE *in = nullptr, *out = nullptr, *err = nullptr;
  std::unique_ptr<App> app;
};

TEST(ShellLoop, HistoryKeepsTheNewest200AndNoPassword) {
  std::string input;
  for (int i = 1; i <= 201; ++i) input += "version " + std::to_string(i) + "\n";
  // The login fails before any prompt (--json never asks), so it reads no line of its own.
  input += "/\n   \nQUIT\nlogin --password=secret --json\n/version\nquit\nversion never\n";
  ShellRun r(input);
  ASSERT_TRUE(r.app->runInteractive(Context::Background()));
  std::string want;
  for (int i = 4; i <= 201; ++i) want += "version " + std::to_string(i) + "\n";
  want += "QUIT\n/version\n";  // upper case is a command word, not the end
  EXPECT_EQ(r.history(), want);
  const std::string out = ShellRun::all(r.out);
  EXPECT_TRUE(out.starts_with("Velto interactive mode. Type help for commands.\n")) << out;
  EXPECT_EQ(out.find("never"), std::string::npos);
  // Each failing command's error, and the shell went on.
  EXPECT_NE(ShellRun::all(r.err).find("unknown command \"quit\""), std::string::npos)
      << ShellRun::all(r.err);
}

// A short word settled on login by the chooser keeps its password out of the history, in every
// spelling of the option.
TEST(ShellLoop, AChosenLoginWithAPasswordIsNotKept) {
  std::vector<std::string> asked;
  Deps deps = TestDeps();
  Doubles(deps).on.chooseCommand = [&](App&, std::string_view, std::string_view token,
                                        const std::vector<std::string>&) {
    asked.emplace_back(token);
    return Result<std::string>(std::string("login"));
  };
  // An unknown option after the others: each login fails on it before it could prompt.
  ShellRun r(
      "l --password secret1 --x\nlo -p=secret2 --x\nl --p secret3 --x\nl --username u --x\n"
      "version\n",
      std::move(deps));
  Status st = r.app->runInteractive(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(asked, (std::vector<std::string>{"l", "lo", "l", "l"}));  // each went to login
  EXPECT_EQ(r.history(), "l --username u --x\nversion\n");
}

TEST(ShellLoop, EndOfInputEndsAndAHistoryLoadFailureWarns) {
  ShellRun r("version\n");
  std::filesystem::create_directories(r.paths.HistoryFile);  // a directory: no history file
  ASSERT_TRUE(r.app->runInteractive(Context::Background()));
  const std::string err = ShellRun::all(r.err);
  EXPECT_NE(err.find("warning: load interactive history: "), std::string::npos) << err;
  EXPECT_NE(err.find("warning: save interactive history: "), std::string::npos) << err;
}

TEST(ShellLoop, EditorCancelGivesAFreshPrompt) {
  ShellRun r("abc\x03version\n");
  ASSERT_TRUE(r.app->runInteractive(Context::Background()));
  EXPECT_EQ(r.history(), "version\n");
}

}  // namespace
}  // namespace velto::app

namespace velto::app {
namespace {

TEST(ShellLoop, UnreadableStateIsTheUnavailableSummary) {
  ShellRun r("quit\n");
  std::ofstream(r.paths.StateFile) << "{not json";
  ASSERT_TRUE(r.app->runInteractive(Context::Background()));
  const std::string out = ShellRun::all(r.out);
  EXPECT_NE(out.find("\ndaemon: <none> unavailable\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace velto::app
