// The interactive history: its file, its limit, and the lines it must never keep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/shell.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(History, FirstSaveMakesThePrivateDirectoryAndFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a" / "b" / "history";
  auto none = loadInteractiveHistory(file.string(), kInteractiveHistoryLimit);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(saveInteractiveHistory(file.string(), {" status ", "", "/status"}));
  EXPECT_EQ(slurp(file), "status\n/status\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
  // Rewritten whole, by a rename: no temporary file stays behind.
  ASSERT_TRUE(saveInteractiveHistory(file.string(), {"one"}));
  EXPECT_EQ(slurp(file), "one\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(saveInteractiveHistory("  ", {"x"}));  // a blank path is no history
}

TEST(History, SaveFailureNamesTheDirectory) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto st = saveInteractiveHistory((dir.path() / "file" / "history").string(), {"x"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("mkdir history dir: ")) << st.error().Message();
}

TEST(History, LimitKeepsTheNewestWithDuplicates) {
  std::vector<std::string> h;
  for (int i = 1; i <= 201; ++i)
    h = appendHistoryEntry(std::move(h), "cmd " + std::to_string(i), 200);
  h = appendHistoryEntry(std::move(h), "cmd 201", 200);
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front(), "cmd 3");
  EXPECT_EQ(h[198], "cmd 201");
  EXPECT_EQ(h[199], "cmd 201");
  EXPECT_EQ(appendHistoryEntry({"a"}, "   ", 200), std::vector<std::string>{"a"});
  EXPECT_EQ(appendHistoryEntry({"a"}, "b", 0), std::vector<std::string>{"a"});
  EXPECT_EQ(appendHistoryEntry({"a", "b", "c"}, "d", 2), (std::vector<std::string>{"c", "d"}));
}

TEST(History, LoadTrimsSkipsBlanksAndKeepsTheNewest) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "history";
  std::ofstream(file) << "  status  \n\n   \n\tnode list\r\nlast";
  auto h = loadInteractiveHistory(file.string(), 200);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::vector<std::string>{"status", "node list", "last"}));
  h = loadInteractiveHistory(file.string(), 2);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::vector<std::string>{"node list", "last"}));
  EXPECT_TRUE(loadInteractiveHistory(file.string(), 0)->empty());
  EXPECT_TRUE(loadInteractiveHistory("", 200)->empty());

  std::ofstream(file) << std::string(kHistoryLineLimit + 1, 'x') << "\n";
  EXPECT_FALSE(loadInteractiveHistory(file.string(), 200));
  EXPECT_FALSE(loadInteractiveHistory(dir.path().string(), 200));  // a directory is no file
}

TEST(History, PasswordLinesAreNeverKept) {
  const std::pair<const char*, bool> cases[] = {
      {"login -p secret", true},
      {"login --password=secret", true},
      {"login --password secret", true},
      {"login -password secret", true},
      {"login -password=secret", true},
      {"login -p=secret --username u", true},
      {"/login -p secret", true},
      {"LOGIN -p secret", true},
      {"logi --username u -p x", true},  // a unique prefix of login
      {"login --p secret", true},
      {"login --p=secret", true},
      {"l --password secret", true},  // ambiguous: the chooser may settle it on login
      {"lo -p=secret", true},
      {"LO --password=secret", true},
      {"login", false},
      {"login --username u", false},
      {"login --passwordless", false},
      {"login -psecret", false},  // no option the parser takes
      {"login ---password x", false},
      {"status -p secret", false},
      {"s -p secret", false},  // ambiguous, but login is none of its commands
      {"l --username u", false},
      {"", false},
  };
  for (const auto& [line, secret] : cases) {
    EXPECT_EQ(historyLineCarriesPassword(line), secret) << line;
  }
  // A stored one from an older file is dropped on load.
  auto h = parseInteractiveHistory("status\nlogin -p old\nnode list\n", 200);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::vector<std::string>{"status", "node list"}));
}

TEST(Separator, WidthAndFallback) {
  auto count = [](const std::string& s) { return s.size() / 3; };
  EXPECT_EQ(count(interactiveSeparator(80, true)), 80u);
  EXPECT_EQ(count(interactiveSeparator(0, true)), 40u);
  EXPECT_EQ(count(interactiveSeparator(80, false)), 40u);
  EXPECT_EQ(interactiveSeparator(2, true), "──");
}

}  // namespace
}  // namespace velto::app
