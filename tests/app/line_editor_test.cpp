// The line editor, the prompt line and the chooser on the in-memory terminal: keys, history,
// completion with its two-press rule, hints, and what is drawn with and without VT output.
#include "app/line_editor.h"

#include <gtest/gtest.h>

#include "memory_terminal.h"

namespace velto::app {
namespace {

const std::string kPrompt = "velto> ";

// The line the editor returns for the input, or "!" and the error's text.
std::string edit(std::vector<std::string> in, const std::vector<std::string>& history = {},
                 std::string* out = nullptr, bool vt = false) {
  memoryTerminal t(std::move(in), vt, 80);
  auto r = editInteractiveLine(t.term, kPrompt, history);
  if (out != nullptr) *out = t.out;
  return r ? *r : "!" + r.error().Message();
}

TEST(LineEditor, Keys) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"status\r", "status"},
      {"status\n", "status"},
      {"abc", "abc"},    // end of input after text returns it
      {"", "!EOF"},      // end of input on an empty line
      {"\x04", "!EOF"},  // Ctrl-D on an empty line
      {"abc\x03", "!command selection cancelled"},
      {"abc\x1b", "!command selection cancelled"},
      {"a  b\r", "a b"},  // no two blanks side by side
      {" a\r", " a"},     // one leading blank is fine
      {"ab\x1b[D \r", "a b"},
      {"ab\x1b[D \x1b[D \r", "a b"},  // nor before one
      {"bc\x01"
       "a\r",
       "abc"},
      {"bc\x1b[Ha\x1b[Fd\r", "abcd"},
      {"ab\x01\x05"
       "c\r",
       "abc"},  // Ctrl-E at the start moves to the end
      {"abc\x7f\r", "ab"},
      {"\x7f\x7f"
       "a\r",
       "a"},
      {"abc\x1b[D\x1b[D\x04\r", "ac"},  // Ctrl-D deletes under the cursor
      {"abc\x04\r", "abc"},             // and does nothing at the end
      {"abc\x15"
       "d\r",
       "d"},  // Ctrl-U clears what is before the cursor, as readline does
      {"abcd\x1b[D\x1b[D\x15\r", "cd"},  // and keeps what is after it
      {"\x15\r", ""},
      {"abc\x1b[D\x1b[3~\r", "ab"},
      {"\x1b[3~"
       "a\r",
       "a"},
      {"abc\x1b[2~\x1b[5~\x1b[6~\x1b[1;5C\r", "abc"},  // keys without a meaning type nothing
      {"\xc3\xa9t\xc3\xa9\r", "\xc3\xa9t\xc3\xa9"},
      {"a\xff"
       "b\r",
       "ab"},
      {"conn\t\r", "connect "},
      {"CONN\t\r", "connect "},
      {"/stat\tx\r", "/status x"},  // completes at the end: one blank, then typing goes on
      {"proxy sy\t\r", "proxy system-proxy "},
      {"lo\t\t\r", "lo"},                       // a list, nothing inserted
      {"conn x\x1b[D\x1b[D\t\r", "connect x"},  // not at the end: no blank added
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit({c.in}), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(LineEditor, History) {
  const std::vector<std::string> h{"one", "two"};
  EXPECT_EQ(edit({"x\x1b[A\r"}, h), "two");
  EXPECT_EQ(edit({"x\x1b[A\x1b[A\x1b[A\r"}, h), "one");      // Up on the oldest keeps it
  EXPECT_EQ(edit({"x\x1b[A\x1b[A\x1b[B\x1b[B\r"}, h), "x");  // Down from the newest: pending
  EXPECT_EQ(edit({"x\x1b[B\r"}, h), "x");
  EXPECT_EQ(edit({"\x1b[A\r"}, {}), "");
  // Editing a recalled entry leaves the history alone: Up shows the newest, Down the edit.
  std::vector<std::string> hist = h;
  EXPECT_EQ(edit({"\x1b[A\x1b[A\x7f\x1b[A\r"}, hist), "two");
  EXPECT_EQ(edit({"\x1b[A\x1b[A\x7f\x1b[A\x1b[B\r"}, hist), "on");
  EXPECT_EQ(hist, h);
}

TEST(LineEditor, TwoPressRuleWithoutVT) {
  std::string out;
  // First Tab: nothing shown. Second: the list below, then the prompt and the line again.
  EXPECT_EQ(edit({"lo\t"}, {}, &out), "lo");
  EXPECT_EQ(out, kPrompt);
  EXPECT_EQ(edit({"lo\t\t"}, {}, &out), "lo");
  EXPECT_EQ(out, kPrompt + "\n  local-network\n  login\n  logout\n  log\n" + kPrompt + "lo");
  // A key between the presses forgets the first one.
  EXPECT_EQ(edit({"lo\t\x1b[2~\t"}, {}, &out), "lo");
  EXPECT_EQ(out, kPrompt);
  // A complete word with following words: the second press lists them.
  EXPECT_EQ(edit({"status\t\t"}, {}, &out), "status");
  EXPECT_EQ(out, kPrompt + "\n  --json\n" + kPrompt + "status");
  // Two names sharing a longer prefix: the first press inserts it, the second lists both.
  EXPECT_EQ(edit({"log level debug c\t\t"}, {}, &out), "log level debug control");
  EXPECT_EQ(out, kPrompt + "\n  control\n  controldns\n" + kPrompt + "log level debug control");
  // On an empty word after a command the candidates show at once... on the second press.
  EXPECT_EQ(edit({"mode proxy d\t\t\t"}, {}, &out), "mode proxy direct-region ");
  EXPECT_EQ(out, kPrompt +
                     "\n  <country-code>  two-letter country code, e.g. us or in\n  --json\n" +
                     kPrompt + "mode proxy direct-region ");
}

TEST(LineEditor, HintWhenNothingCompletes) {
  const wordList hint = interactiveUsageHintForLineContext("help proxy ");
  ASSERT_FALSE(hint.empty());
  std::string want = "\n";
  for (const auto& l : hint) want += "  " + l + "\n";
  std::string out;
  EXPECT_EQ(edit({"help proxy zz\t"}, {}, &out), "help proxy zz");
  EXPECT_EQ(out, kPrompt);
  EXPECT_EQ(edit({"help proxy zz\t\t"}, {}, &out), "help proxy zz");
  EXPECT_EQ(out, kPrompt + want + kPrompt + "help proxy zz");
}

TEST(LineEditor, VTRedrawAndCursor) {
  std::string out;
  EXPECT_EQ(edit({"ab\x1b[D\r"}, {}, &out, true), "ab");
  EXPECT_EQ(out,
            "\r\x1b[2Kvelto> \x1b[J"
            "\r\x1b[2Kvelto> a\x1b[J"
            "\r\x1b[2Kvelto> ab\x1b[J"
            "\r\x1b[2Kvelto> ab\x1b[J\x1b[1D"
            "\r\n");
  // A list below the line: back up to the prompt row, then right to the cursor.
  EXPECT_EQ(edit({"lo\t\t\r"}, {}, &out, true), "lo");
  EXPECT_NE(out.find("\r\n  local-network\r\n  login\r\n  logout\r\n  log\r\n\x1b[5A\r\x1b[9C"),
            std::string::npos)
      << ::testing::PrintToString(out);
  // Enter hides it again: the erase to the end of the screen goes last.
  EXPECT_TRUE(out.ends_with("\r\x1b[2Kvelto> lo\x1b[J\r\n")) << ::testing::PrintToString(out);
}

TEST(CursorPosition, Moves) {
  std::string out;
  auto w = [&](std::string_view s) { out += s; };
  writeInteractiveCursorPosition(w, 7, 5, 2, false);
  EXPECT_EQ(out, "\x1b[3D");
  out.clear();
  writeInteractiveCursorPosition(w, 7, 5, 5, false);
  EXPECT_EQ(out, "");
  writeInteractiveCursorPosition(w, 7, 5, 9, true);  // clamped to the line
  EXPECT_EQ(out, "\x1b[12C");
  out.clear();
  writeInteractiveCursorPosition(w, 0, 0, 0, true);
  EXPECT_EQ(out, "");
}

TEST(Completion, ApplyAtCursor) {
  struct Case {
    std::string line;
    long cursor;
    std::string want;  // the new line, or "=" for unchanged
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"conn", 4, "connect ", {"connect"}},
      {"/mo", 3, "/mode ", {"mode"}},
      {"status", 6, "=", {"--json"}},
      {"status ", 7, "=", {"--json"}},
      {"lo", 2, "=", {"local-network", "login", "logout", "log"}},
      {"", 0, "=", {}},
      {"   ", 1, "=", {}},
      {"zzz", 3, "=", {}},
      {"conn", 9, "=", {}},
      {"conn", -1, "=", {}},
      // A placeholder is offered: the whole list comes back for the typed value.
      {"node select ab", 14, "=", {"--json"}},
  };
  for (const auto& c : cases) {
    auto r = applyInteractiveCompletion(fromUTF8(c.line), c.cursor);
    std::string where = c.line + "@" + std::to_string(c.cursor);
    if (c.want == "=") {
      EXPECT_FALSE(r.Changed) << where;
    } else {
      EXPECT_TRUE(r.Changed) << where;
      EXPECT_EQ(toUTF8(r.Line), c.want) << where;
      EXPECT_EQ(r.Cursor, fromUTF8(c.want).size()) << where;
    }
    EXPECT_EQ(r.Candidates, c.candidates) << where;
  }
  EXPECT_EQ(interactiveTokenAtCursor(fromUTF8("node sel x"), 7), "sel");
  EXPECT_EQ(interactiveTokenAtCursor(fromUTF8("node sel x"), 99), "x");
}

TEST(RawPromptLine, EchoBackspaceAndEndings) {
  struct Case {
    std::string in, want, echo;
  };
  const Case cases[] = {
      {"ab\r", "ab", "> ab\r\n"},
      {"ab\x7f"
       "c\n",
       "ac", "> ab\b \bc\r\n"},
      {"\x7f"
       "a\x1b[3~\r",
       "", "> a\b \b\r\n"},
      {"a\x1b[D\x1b[Hb\r", "ab", "> ab\r\n"},  // no cursor movement
      {"ab\x03", "!command selection cancelled", "> ab\r\n"},
      {"ab\x04", "!EOF", "> ab\r\n"},  // Ctrl-D discards typed text
      {"ab\x15"
       "c\r",
       "c", "> ab\b \b\b \bc\r\n"},  // Ctrl-U clears the line
      {"ab", "ab", "> ab\r\n"},
      {"", "!EOF", "> "},
  };
  for (const auto& c : cases) {
    memoryTerminal t({c.in});
    auto r = readRawPromptLine(t.term.Write, "> ", t.term.Read, t.term.ReadTimed);
    std::string got = r ? *r : "!" + r.error().Message();
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(t.out, c.echo) << ::testing::PrintToString(c.in);
  }
}

TEST(Chooser, MovesStopAtTheEnds) {
  const std::vector<std::string> cands{"start", "status", "stop"};
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  const Case cases[] = {
      {{"\r"}, "start"},
      {{"j\r"}, "status"},
      {{"k\r"}, "start"},    // k on the first changes nothing
      {{"jjjj\r"}, "stop"},  // j on the last changes nothing
      {{"jjk\r"}, "status"},
      {{"\x1b[B\x1b[B\x1b[A\n"}, "status"},
      {{"j\x1b"}, "!command selection cancelled"},
      {{"\x03"}, "!command selection cancelled"},
      {{}, "!EOF"},
  };
  for (const auto& c : cases) {
    memoryTerminal t(c.in);
    auto r = chooseCommand(t.term, "command", "st", cands);
    EXPECT_EQ(r ? *r : "!" + r.error().Message(), c.want) << ::testing::PrintToString(c.in);
  }
  memoryTerminal none({});
  auto r = chooseCommand(none.term, "command", "x\"y", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no candidates available for command \"x\\\"y\"");
}

TEST(Chooser, BlocksWithAndWithoutVT) {
  const std::string head =
      "Ambiguous command \"st\". Use ↑/↓ or j/k to choose, Enter to confirm, Esc/Ctrl+C to "
      "cancel.\r\n";
  memoryTerminal plain({"jk\r"});
  ASSERT_TRUE(chooseCommand(plain.term, "command", "st", {"start", "stop"}));
  EXPECT_EQ(plain.out, head + "> start\r\n  stop\r\n" + head + "  start\r\n> stop\r\n" + head +
                           "> start\r\n  stop\r\n");
  memoryTerminal vt({"j\r"}, true);
  ASSERT_TRUE(chooseCommand(vt.term, "command", "st", {"start", "stop"}));
  EXPECT_EQ(vt.out, head + "> start\r\n  stop\r\n" +
                        "\x1b[1A\x1b[2K\r\x1b[1A\x1b[2K\r\x1b[1A\x1b[2K\r" + head +
                        "  start\r\n> stop\r\n");
}

}  // namespace
}  // namespace velto::app
