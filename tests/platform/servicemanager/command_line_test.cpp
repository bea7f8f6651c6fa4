/*
 * Checks quoting and splitting as inverse operations for two syntaxes, Windows command lines and
 * systemd's ExecStart. Each table row is quoted, compared with the expected text and split back
 * into the original word; then all the words are joined and split as one line, which shows that
 * they stay apart and in order.
 */
#include <gtest/gtest.h>

#include "platform/servicemanager/servicemanager.h"

namespace velto::platform {
namespace {

TEST(WindowsArgsTest, QuotingAndSplitting) {
  struct Row {
    std::string arg, quoted;
  };
  // Backslashes count only before a quote. The one ending "a\b\" stays single, but after "with
  // space\" comes the closing quote, so it is doubled. In x\"y the backslash is doubled and the
  // quote gets its own, three in all.
  const std::vector<Row> rows = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\Program Files\\VeltoCLI\\velto.exe", "\"C:\\Program Files\\VeltoCLI\\velto.exe\""},
      {"a\\b\\", "a\\b\\"},
      {"with space\\", "\"with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\\\"y", "x\\\\\\\"y"},
      {"tab\there", "\"tab\there\""},
  };
  std::vector<std::string> args;
  for (const auto& r : rows) {
    EXPECT_EQ(EscapeWindowsArg(r.arg), r.quoted) << r.arg;
    EXPECT_EQ(SplitWindowsCommandLine(r.quoted), std::vector<std::string>{r.arg}) << r.quoted;
    args.push_back(r.arg);
  }
  EXPECT_EQ(SplitWindowsCommandLine(JoinWindowsArgs(args)), args);
  // Quotes may start inside a word, and a doubled quote within quotes is a literal one: """x"
  // gives "x with the leading quote kept.
  EXPECT_EQ(SplitWindowsCommandLine("  a\t\"b c\"d  \"\"\"x\" "),
            (std::vector<std::string>{"a", "b cd", "\"x"}));
}

TEST(ExecStartTest, QuotingAndSplitting) {
  struct Row {
    std::string word, quoted;
  };
  // systemd expands % and $ itself, so a literal one is doubled.
  const std::vector<Row> rows = {
      {"/opt/VeltoCLI/velto", "/opt/VeltoCLI/velto"},
      {"", "\"\""},
      {"/opt/My Apps/velto", "\"/opt/My Apps/velto\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"semi;colon", "\"semi;colon\""},
  };
  std::vector<std::string> words;
  for (const auto& r : rows) {
    EXPECT_EQ(QuoteExecStartWord(r.word), r.quoted) << r.word;
    auto split = SplitExecStart(r.quoted);
    ASSERT_TRUE(split) << r.quoted << ": " << split.error().Message();
    EXPECT_EQ(*split, std::vector<std::string>{r.word}) << r.quoted;
    words.push_back(r.word);
  }
  auto all = SplitExecStart(JoinExecStart(words));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, words);
  // A program whose name starts like a command prefix is quoted, so it reads as itself.
  EXPECT_EQ(JoinExecStart({"-x", "-y"}), "\"-x\" -y");
  EXPECT_EQ(*SplitExecStart(JoinExecStart({"-x", "-y"})), (std::vector<std::string>{"-x", "-y"}));
  // Adjacent pieces form one word: a, 'b c', "d", \x41 (A) and \s (a space) give "ab cdA ".
  auto mixed = SplitExecStart("  a'b c'\"d\"\\x41\\s %% $$ ");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<std::string>{"ab cdA ", "%", "$"}));
}

TEST(ExecStartTest, WhatItCannotReadExactlyFails) {
  // Refused are command prefixes, specifiers and variables to expand, open quotes, unknown or
  // cut-off escapes, a null byte and a second command.
  for (const char* line : {"-/bin/velto", "@/bin/velto x", "+/bin/velto", "!/bin/velto",
                           ":/bin/velto", "/bin/velto %h", "/bin/velto $HOME", "/bin/velto ${X}",
                           "/bin/velto \"open", "/bin/velto 'open", "/bin/velto \\q",
                           "/bin/velto ; /bin/rm", "/bin/velto \\x00", "/bin/velto \\"}) {
    EXPECT_FALSE(SplitExecStart(line)) << line;
  }
}

}  // namespace
}  // namespace velto::platform
