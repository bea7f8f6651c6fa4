// The prompts of the App over piped (in-memory) input: yes-or-no, non-empty answers, the password
// with its blanks, and the node prompt over the cached catalog.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/format.h"
#include "support/temp_store.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

// Runs an App on a string as its input and a temporary file as its output, with the terminal flag
// off and its store in a temporary folder. Each test types its whole input in advance, calls one
// or more prompts and then compares the answer and everything printed. The App is destroyed before
// the streams it uses are closed, and the input string stays in place as long as the stream reads
// from it.
struct PromptApp {
  explicit PromptApp(std::string input) : input_(std::move(input)) {
    in = fmemopen(input_.data(), input_.size(), "r");
    out = std::tmpfile();
    // The same file takes standard output and standard error, so Out shows both in the order
    // written.
    app = std::make_unique<App>("2.5.0-test", testing::StorePathsIn(dir.path()), in, out, false,
                                out, "/usr/bin/velto", TestDeps());
  }
  ~PromptApp() {
    app.reset();
    std::fclose(in);
    std::fclose(out);
  }
  // Returns everything printed since the start, not only what is new since the last call. The
  // flush is needed for text still in the buffer, and reading to the end leaves the position where
  // the next write belongs.
  std::string Out() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }

  testing::TempDir dir;
  std::string input_;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  std::unique_ptr<App> app;
};

// An empty line takes the default, but the end of the input is an error even when there is a
// default. The byte 0x03, Ctrl-C, cancels.
TEST(Prompts, Bool) {
  struct Case {
    std::string in;
    bool def;
    std::string want;  // "true", "false" or "!" and the error
    int retries;
  };
  const Case cases[] = {
      {"\n", true, "true", 0},     {"\n", false, "false", 0},
      {"NO\n", true, "false", 0},  {" Yes \n", false, "true", 0},
      {"y\r\n", false, "true", 0}, {"maybe\nn\n", true, "false", 1},
      {"", true, "!EOF", 0},       {"\x03", true, "!command selection cancelled", 0},
  };
  for (const auto& c : cases) {
    PromptApp p(c.in);
    auto r = p.app->promptBool("ok? ", c.def);
    std::string got = r ? (*r ? "true" : "false") : "!" + r.error().Message();
    EXPECT_EQ(got, c.want) << c.in;
    std::string want_out = "ok? ";
    // Each refused answer prints the complaint and the question again, so "maybe" followed by "n"
    // asks twice.
    for (int i = 0; i < c.retries; ++i) want_out += "Please answer y or n.\nok? ";
    EXPECT_EQ(p.Out(), want_out) << c.in;
  }
}

TEST(Prompts, SharedReaderKeepsWhatOnePromptBuffered) {
  // CR LF arriving together is one line ending; the next prompt reads the next line.
  PromptApp p("yes\r\nno\r\n");
  EXPECT_EQ(*p.app->promptBool("a? ", false), true);
  // The default is the opposite of the answer. If the LF after "yes" counted as a line of its own,
  // this prompt would read it as empty and return true.
  EXPECT_EQ(*p.app->promptBool("b? ", true), false);
}

// Blank lines are refused and the accepted answer loses its outer blanks. Two refusals mean three
// questions.
TEST(Prompts, UntilNonEmpty) {
  PromptApp p("\n   \n  value  \n");
  auto r = p.app->promptUntilNonEmpty("Name: ", "Value cannot be empty.",
                                      [&] { return p.app->readLine(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value");
  EXPECT_EQ(p.Out(), "Name: Value cannot be empty.\nName: Value cannot be empty.\nName: ");
  PromptApp eof("");
  // The end of the input must end the loop with an error, since asking again could never get an
  // answer.
  EXPECT_FALSE(eof.app->promptUntilNonEmpty("Name: ", "x", [&] { return eof.app->readLine(); }));
}

// A password of blanks alone is refused, but the blanks around a real one belong to it, and only
// the line end is removed.
TEST(Prompts, PasswordKeepsItsBlanks) {
  PromptApp p("   \n pw \n");
  auto r = p.app->promptRequiredPassword("Password: ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, " pw ");
  EXPECT_EQ(p.Out(), "Password: Password cannot be empty.\nPassword: ");
}

TEST(Prompts, ReadPromptLineFromPipedInput) {
  // The DEL byte erases the "b", which leaves "ac". The literal is split because "c" is a hex
  // digit and would otherwise become part of the escape.
  PromptApp p(
      "ab\x7f"
      "c\r\n");
  auto r = p.app->readPromptLine("> ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ac");
}

void cacheNodes(App& app, int n) {
  auto st = app.store().Update([&](state::PersistentState& s) {
    for (int i = 1; i <= n; ++i) {
      state::Node node;
      node.ID = "n" + std::to_string(i);
      node.Name = "Node " + std::to_string(i);
      s.Catalog.Nodes.push_back(node);
    }
    return Status{};
  });
  // A failure here returns from this helper only, and the calling test goes on.
  ASSERT_TRUE(st) << st.error().Message();
}

TEST(Prompts, NodeSelectionListsTenCachedNodes) {
  // Ten is the most that is listed, so eleven is the first count with a line for the rest, "...
  // and 1 more".
  for (int n : {10, 11}) {
    PromptApp p("\n n3 \n");
    cacheNodes(*p.app, n);
    auto r = p.app->promptNodeSelection(Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "n3");
    std::string want = "No node specified.\n\nCached nodes:\n";
    for (int i = 1; i <= 10; ++i) want += Sprintf("  n%d  Node %d\n", i, i);
    if (n == 11) want += "  ... and 1 more\n";
    want += "\nEnter node id or name: Value cannot be empty.\nEnter node id or name: ";
    EXPECT_EQ(p.Out(), want) << n;
  }
  PromptApp empty("x\n");
  auto r = empty.app->promptNodeSelection(Context::Background());
  // With nothing cached there is nothing to choose from, and the waiting "x" must not be taken as
  // an answer.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no cached nodes; run `velto nodes refresh` first");
}

}  // namespace
}  // namespace velto::app
