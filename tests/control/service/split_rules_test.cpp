// The custom split rule files on a temporary configuration folder: what each operation answers,
// what it leaves in the files, and that concurrent edits keep every change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/format.h"
#include "error_text.h"
#include "split_show.h"
#include "support/service_fixture.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using testing::ServiceFixture;

// Lays out rule files by hand, runs one rule operation through the service, and compares the
// answer and the files left behind. Preparing and reading the files bypasses the service, so a
// mistake in its own reading cannot hide one in its writing. The table empties the folder before
// each case, which keeps cases independent although they share one running service. After each
// case the folder is checked for leftover names and loose modes. Two further tests cover unusual
// line endings and many adds at once.
class SplitRulesTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(f_.Start()); }
  splitSettings& split() { return f_.svc->split(); }
  std::string RulesDir() { return config::SplitRulesDir(f_.store.Paths()); }
  std::string File(std::string_view kind) { return config::SplitRuleFile(f_.store.Paths(), kind); }
  void Write(std::string_view kind, std::string_view content) {
    // Needed on each call because the table deletes the whole folder between cases; it does
    // nothing when the folder is already there.
    fs::create_directories(RulesDir());
    testing::WriteFile(File(kind), std::string(content));
    // The folder check demands mode 0600 of every file, including those an operation leaves
    // untouched. A file created under a common umask would have 0644 and fail that check without
    // the service having done anything.
    fs::permissions(File(kind), fs::perms::owner_read | fs::perms::owner_write);
  }
  // The file's content, or "<none>".
  std::string Read(std::string_view kind) {
    // Keeps a missing file apart from an empty one; an empty import leaves the latter, which reads
    // as "".
    return fs::exists(File(kind)) ? testing::ReadFile(File(kind)) : "<none>";
  }
  // A result as JSON with the rules folder written as "<rules>", or the error's text.
  template <typename T>
  std::string Show(const Result<T>& r) {
    // Paths are shortened only in successful answers. An error's text keeps the real folder, which
    // is why the case with the broken direct file builds its expected string from RulesDir().
    return ShowSplitResult(r, RulesDir(), "<rules>");
  }
  // No temporary file in the rules folder, every file mode 0600.
  void ExpectCleanFolder(const std::string& where) {
    // A refused operation may leave no folder at all, and that is a valid outcome.
    if (!fs::exists(RulesDir())) return;
    for (const fs::directory_entry& e : fs::directory_iterator(RulesDir())) {
      const std::string name = e.path().filename().string();
      // A temporary file left by an interrupted or careless write would show up here under another
      // ending. The legacy proxy file passes, as it ends in .txt as well.
      EXPECT_TRUE(name.ends_with(".txt")) << where << ": " << name;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      // st_mode also carries the file type, so it is masked down to the permission bits before the
      // comparison.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << where << ": " << name;
    }
  }

  ServiceFixture f_;
};

TEST_F(SplitRulesTest, EachOperationAnswersAndLeavesTheFilesAsTheRulesSay) {
  using Files = std::map<std::string, std::string>;  // kind -> content; "<none>" absent
  struct Case {
    std::string name;
    Files before;
    std::function<std::string(SplitRulesTest&)> op;
    std::string want;
    Files after;
  };
  const Context bg = Context::Background();
  const std::vector<Case> cases = {
      {"present rule with other white space: unchanged, nothing written",
       {{"tunnel", "# mine\n\texample.com  \n"}},
       [&](SplitRulesTest& t) {
         // Both sides are trimmed before they are compared, so " example.com" matches the stored
         // line with its tab and trailing spaces. As nothing is written, that line must keep its
         // odd white space.
         return t.Show(t.split().AddSplitRule(bg, "tunnel", " example.com"));
       },
       R"({"kind":"tunnel","pattern":"example.com","changed":false,"file":"<rules>/tunnel.txt"})",
       {{"tunnel", "# mine\n\texample.com  \n"}}},
      {"a commented-out copy is no rule",
       {{"direct", "# example.com\n"}},
       [&](SplitRulesTest& t) {
         // The commented line does not count as the rule being present, so the rule is appended
         // below it and "count" is 1, the number of rules added.
         return t.Show(t.split().AddSplitRule(bg, "direct", "example.com"));
       },
       R"({"kind":"direct","pattern":"example.com","changed":true,"count":1,"file":"<rules>/direct.txt"})",
       {{"direct", "# example.com\nexample.com\n"}}},
      {"the legacy proxy file is carried into tunnel.txt and deleted",
       {{"proxy", "old.com\n# kept\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().AddSplitRule(bg, "proxy", "new.com")); },
       R"({"kind":"tunnel","pattern":"new.com","changed":true,"count":1,"file":"<rules>/tunnel.txt"})",
       {{"tunnel", "old.com\n# kept\nnew.com\n"}, {"proxy", "<none>"}}},
      {"a rule removed from two files keeps their comments",
       {{"direct", "# d\na.com\n a.com\nb.com\n"}, {"block", "a.com\n! b\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().RemoveSplitRule(bg, " a.com ")); },
       R"({"pattern":"a.com","changed":true,"count":3})",
       {{"direct", "# d\nb.com\n"}, {"block", "! b\n"}}},
      {"removing an absent rule changes nothing",
       {{"block", "b.com\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().RemoveSplitRule(bg, "a.com")); },
       R"({"pattern":"a.com","changed":false})",
       {{"block", "b.com\n"}}},
      {"removal edits the legacy file too and deletes neither",
       {{"proxy", "a.com\nb.com\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().RemoveSplitRule(bg, "a.com")); },
       R"({"pattern":"a.com","changed":true,"count":1})",
       {{"proxy", "b.com\n"}, {"tunnel", "<none>"}}},
      {"a CRLF import is written with LF and replaces the legacy file",
       {{"proxy", "old.com\n"}},
       [&](SplitRulesTest& t) {
         // Four lines come in, but "count" is 2: the comment and the blank line are kept in the
         // file and not counted as rules.
         return t.Show(t.split().ImportSplitRules(bg, "tunnel", "# c\r\na.com\r\n\r\nb.com\r\n"));
       },
       R"({"kind":"tunnel","changed":true,"count":2,"file":"<rules>/tunnel.txt"})",
       {{"tunnel", "# c\na.com\n\nb.com\n"}, {"proxy", "<none>"}}},
      {"an invalid third rule line is reported as line 3",
       {{"block", "keep.com\n"}},
       [&](SplitRulesTest& t) {
         // The bad pattern stands on the fifth line of the text but is reported as 3, because the
         // compile error's number counts rule lines and passes over the two comments.
         return t.Show(t.split().ImportSplitRules(bg, "block", "# one\n# two\na.com\nb.com\nc[\n"));
       },
       "error: velto invalid input: block.txt:3: compile regexp: error parsing regexp: missing ]: "
       "[",
       {{"block", "keep.com\n"}}},
      {"a line with a control byte refuses the import, as add refuses it",
       {{"direct", "keep.com\n"}},
       [&](SplitRulesTest& t) {
         // The length is given explicitly because a plain literal would end at the NUL byte and
         // import just "a.com". The 12 bytes are "a.com" and its line break (6), the NUL (1) and
         // "b.com" (5).
         return t.Show(t.split().ImportSplitRules(bg, "direct", std::string("a.com\n\0b.com", 12)));
       },
       "error: velto invalid input: split rule line 2 holds a control character",
       {{"direct", "keep.com\n"}}},
      {"a control byte in a comment is refused too; white space around a rule is not",
       {{"block", "keep.com\n"}},
       [&](SplitRulesTest& t) {
         return t.Show(t.split().ImportSplitRules(bg, "block", "\ta.com \n# x\x1b[2Jy\n"));
       },
       "error: velto invalid input: split rule line 2 holds a control character",
       {{"block", "keep.com\n"}}},
      {"an empty import leaves an empty file",
       {{"direct", "a.com\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().ImportSplitRules(bg, "direct", "")); },
       R"({"kind":"direct","changed":true,"file":"<rules>/direct.txt"})",
       {{"direct", ""}}},
      {"a kind outside the three",
       {},
       [&](SplitRulesTest& t) { return t.Show(t.split().AddSplitRule(bg, "web", "a.com")); },
       "error: velto invalid input: split rule kind must be tunnel, direct, or block",
       {{"tunnel", "<none>"}}},
      {"an empty pattern",
       {},
       [&](SplitRulesTest& t) { return t.Show(t.split().AddSplitRule(bg, "block", " \t")); },
       "error: velto invalid input: split rule pattern must not be empty",
       {{"block", "<none>"}}},
      {"a pattern with a line break would write a second, unchecked line",
       {{"tunnel", "x.com\n"}},
       [&](SplitRulesTest& t) {
         // Trimming cannot remove a line break in the middle, so the pattern has to be refused as
         // a whole; the file must still hold only x.com.
         return t.Show(t.split().AddSplitRule(bg, "tunnel", "a.com\ngeoip:cn"));
       },
       "error: velto invalid input: split rule pattern must be a single line",
       {{"tunnel", "x.com\n"}}},
      {"a pattern that does not compile",
       {},
       [&](SplitRulesTest& t) { return t.Show(t.split().AddSplitRule(bg, "direct", "geoip:cn")); },
       "error: velto invalid input: direct.txt:1: geoip directive is not supported yet",
       {{"direct", "<none>"}}},
      {"a comment pattern would add no rule",
       {},
       [&](SplitRulesTest& t) { return t.Show(t.split().AddSplitRule(bg, "direct", "#a.com")); },
       "error: velto invalid input: split rule pattern must not be a comment",
       {{"direct", "<none>"}}},
      {"listing with the proxy filter lists the tunnel rules",
       {{"tunnel", "# c\na.com\n"}, {"direct", "d.com\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().ListSplitRules(" Proxy")); },
       R"({"dir":"<rules>","files":{"block":"<rules>/block.txt","direct":"<rules>/direct.txt","tunnel":"<rules>/tunnel.txt"},"rules":{"tunnel":["a.com"]}})",
       {}},
      {"an empty filter lists all three kinds, a missing file as an empty list",
       {{"proxy", "p.com\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().ListSplitRules("")); },
       R"({"dir":"<rules>","files":{"block":"<rules>/block.txt","direct":"<rules>/direct.txt","tunnel":"<rules>/tunnel.txt"},"rules":{"block":[],"direct":[],"tunnel":["p.com"]}})",
       {}},
      {"a filter that names no kind",
       {},
       [&](SplitRulesTest& t) { return t.Show(t.split().ListSplitRules("web")); },
       "error: velto invalid input: split rule kind must be tunnel, direct, or block",
       {}},
      {"a broken direct file fails a later tunnel add after the tunnel file was written",
       {{"direct", "geoip:cn\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().AddSplitRule(bg, "tunnel", "a.com")); },
       "error: split rules changed but runtime reload failed: " + RulesDir() +
           "/direct.txt:1: geoip directive is not supported yet",
       {{"tunnel", "a.com\n"}, {"direct", "geoip:cn\n"}}},
      {"the reload counts the clean lines of each file",
       {{"tunnel", "a.com\n# c\n\nb.com\n"}, {"block", "10.0.0.0/8\n"}},
       [&](SplitRulesTest& t) { return t.Show(t.split().ReloadSplitRules(bg)); },
       R"({"result":"validated","total_rules":3,"files":{"block":1,"direct":0,"tunnel":2}})",
       {}},
  };
  for (const Case& c : cases) {
    // Removing a folder that does not exist is no error, so the first case needs no special
    // treatment.
    fs::remove_all(RulesDir());
    for (const auto& [kind, content] : c.before) Write(kind, content);
    EXPECT_EQ(c.op(*this), c.want) << c.name;
    for (const auto& [kind, content] : c.after) EXPECT_EQ(Read(kind), content) << c.name;
    ExpectCleanFolder(c.name);
  }
}

// Rules the classifier would read: a byte-order mark and lone CRs as its reader takes them.
TEST_F(SplitRulesTest, FilesAreReadAsTheClassifierReadsThem) {
  // The literal is split because a hex escape takes in every hex digit that follows it: joined up,
  // the a of a.com would become part of the last byte. The content ends its first line with a lone
  // CR and its second with CRLF, and must yield exactly two rules.
  Write("direct",
        "\xEF\xBB\xBF"
        "a.com\rb.com\r\n");
  EXPECT_EQ(
      Show(split().ListSplitRules("direct")),
      R"({"dir":"<rules>","files":{"block":"<rules>/block.txt","direct":"<rules>/direct.txt","tunnel":"<rules>/tunnel.txt"},"rules":{"direct":["a.com","b.com"]}})");
  ASSERT_TRUE(split().AddSplitRule(Context::Background(), "direct", "c.com"));
  // An add rewrites the whole file, not just its end: the byte-order mark is gone and each line
  // now ends in LF.
  EXPECT_EQ(Read("direct"), "a.com\nb.com\nc.com\n");
}

TEST_F(SplitRulesTest, ConcurrentAddsKeepEveryRule) {
  std::vector<std::thread> threads;
  // Each add has to read the file, append a line and write it back. Without serialisation two of
  // them could start from the same content, and the later write would lose the other's rule.
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([this, i] {
      auto r = split().AddSplitRule(Context::Background(), "tunnel", Sprintf("host%d.com", i));
      EXPECT_TRUE(r) << Msg(r ? Error() : r.error());
    });
  }
  for (std::thread& t : threads) t.join();
  Result<api::SplitRulesListResult> list = split().ListSplitRules("tunnel");
  ASSERT_TRUE(list);
  // Indexing adds an empty entry when the kind is missing, so the entry itself is tested before it
  // is dereferenced on the next line.
  ASSERT_TRUE(list->Rules["tunnel"]);
  // The sixteen names are all different, so a lost rule would show as a smaller size.
  EXPECT_EQ(list->Rules["tunnel"]->size(), 16u);
  ExpectCleanFolder("after the adds");
}

}  // namespace
}  // namespace velto::control
