// The shared writers: aligned blocks, wrapping under a prefix, JSON escapes, the console width
// and the escaping of control characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/output.h"

namespace velto::app {
namespace {

// The text must be empty or end in a line feed, as the writers' output does, since the next line
// starts just after the line feed found. "a\nb\n" gives "a" and "b", with no empty element at the
// end.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(KVWriter, PadsToTheLongestKeyAndEmptiesItself) {
  StringWriter w;
  kvWriter kv;
  kv.add("a:", "one");
  // An empty value still gets the two spaces after its key, and the repeated "a:" below stays a
  // line of its own, in the order added.
  kv.add("long_key:", "");
  kv.add("a:", "two");
  kv.flush(w);
  // 2 and 9 characters: the short key is followed by 7 + 2 spaces.
  EXPECT_EQ(w.str(), "a:         one\nlong_key:  \na:         two\n");
  EXPECT_TRUE(kv.empty());
  kv.flush(w);  // an empty block prints nothing
  // The column is worked out anew for each block: "x:" is followed by two spaces and not padded to
  // the width of long_key.
  kv.add("x:", "y");
  kv.flush(w);
  EXPECT_EQ(w.str(), "a:         one\nlong_key:  \na:         two\nx:  y\n");
}

TEST(WrappedText, FoldsUnderThePrefix) {
  std::string words;
  for (int i = 0; words.size() < 300; ++i)
    words += (i ? " " : "") + std::string("word") + "0123"[i % 4];
  // Words of 5 characters joined by spaces take 5 + 6 * 49 = 299 characters for 50 words. The loop
  // has added a 51st by now, and the cut removes exactly that one with its space, so no broken
  // word is left.
  words.resize(299);
  const std::string prefix(20, 'p');
  // Of the 80 columns the prefix takes 20, which leaves 60 for text: ten words, or 59 characters,
  // to a line, and five lines in all.
  StringWriter w(80);
  writeWrappedText(w, prefix, words, "");
  auto got = lines(w.str());
  ASSERT_GT(got.size(), 4u);
  std::string joined;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string lead = i == 0 ? prefix : std::string(20, ' ');
    ASSERT_EQ(got[i].substr(0, 20), lead) << "line " << i;
    std::string text = got[i].substr(20);
    EXPECT_LE(text.size(), 60u) << "line " << i;
    EXPECT_NE(text.front(), ' ') << "line " << i;
    joined += (i ? " " : "") + text;
  }
  // Joining the lines with single spaces must rebuild the input, so no word is lost, split or
  // repeated at a fold.
  EXPECT_EQ(joined, words);
}

TEST(WrappedText, RulesOfTheRoom) {
  const std::string url = "https://example.test/" + std::string(40, 'a');
  // The room is the width less the prefix, but at least 16: 100 - 90 gives 10, raised to 16, so
  // "aaaa bbbb cccc" (14) fits and a fourth word does not. A kept pair may overrun it: at width 36
  // the room is 32, yet desired=pac and its address stay together at 34. The suffix counts as part
  // of the last word, giving "zz)".
  struct Case {
    const char* where;
    std::string prefix, text, suffix;
    int width;
    std::string want;
  } cases[] = {
      {"a 90-byte prefix at 100 columns still has 16 bytes of room", std::string(90, '>'),
       "aaaa bbbb cccc dddd eeee", "", 100,
       std::string(90, '>') + "aaaa bbbb cccc\n" + std::string(90, ' ') + "dddd eeee\n"},
      {"a word longer than the room stands alone", "k:  ", "short " + url + " tail", "", 30,
       "k:  short\n    " + url + "\n    tail\n"},
      {"desired=pac keeps its address", "a:  ", "state=ok desired=pac http://127.0.0.1:1/pac x", "",
       36, "a:  state=ok\n    desired=pac http://127.0.0.1:1/pac\n    x\n"},
      {"actual=global keeps a host and port", "a:  ", "state=ok actual=global 10.0.0.1:8080", "",
       28, "a:  state=ok\n    actual=global 10.0.0.1:8080\n"},
      {"desired=direct may part from it", "a:  ", "state=ok desired=direct http://127.0.0.1:1/pac",
       "", 36, "a:  state=ok desired=direct\n    http://127.0.0.1:1/pac\n"},
      {"only spaces print the prefix alone", "key:  ", "   ", "", 80, "key:  \n"},
      {"runs of white space become one space", "", "a \t\n b", "", 80, "a b\n"},
      {"the suffix ends the last line", "- x  ok (", std::string(30, 'y') + " zz", ")", 40,
       "- x  ok (" + std::string(30, 'y') + "\n         zz)\n"},
  };
  for (const Case& c : cases) {
    StringWriter w;
    writeWrappedTextWithColumn(w, c.prefix, c.text, c.suffix, c.width);
    EXPECT_EQ(w.str(), c.want) << c.where;
  }
}

TEST(WrappedText, ProxyStateFields) {
  struct Case {
    const char* field;
    // needs_value holds only for the exact lower-case values pac and global. An address is an http
    // or https URL or a host with a port; an IPv6 host needs its brackets, and an empty host or
    // port does not count.
    bool needs_value, address;
  } cases[] = {
      {"desired=pac", true, false},  {"actual=global", true, false},
      {"desired=Pac", false, false}, {"desired=direct", false, false},
      {"wanted=pac", false, false},  {"http://h/pac", false, true},
      {"https://h", false, true},    {"127.0.0.1:1080", false, true},
      {"[::1]:1080", false, true},   {"::1:1080", false, false},
      {":1080", false, false},       {"host:", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusProxyStatePrefixNeedsValue(c.field), c.needs_value) << c.field;
    EXPECT_EQ(statusProxyStateValueLooksLikeAddress(c.field), c.address) << c.field;
  }
  EXPECT_EQ(wrapTextFieldGroups({"desired=pac", "desired=pac", "1.2.3.4:1", "x"}),
            (std::vector<std::string>{"desired=pac", "desired=pac 1.2.3.4:1", "x"}));
  // Empty text gives one empty line, not none, so there is still a line to carry the prefix.
  EXPECT_EQ(wrapTextFields("", 20), std::vector<std::string>{""});
}

TEST(StatusPairs, AlignKeysAndWrapValues) {
  // The values start at column 11: 2 of indent, 7 for "longer:" and 2 spaces. That leaves 29 of
  // the 40, enough for the 27 characters up to "six" but not for "seven".
  StringWriter w(40);
  writeStatusPairs(w, "  ", {{"a:", "one two three four five six seven"}, {"longer:", "v"}});
  EXPECT_EQ(w.str(),
            "  a:       one two three four five six\n"
            "           seven\n"
            "  longer:  v\n");
}

struct JSONProbeRecord {
  std::string s;
  std::vector<std::string> list;
  // json::Always writes a field even when it is empty, which is how the empty list comes out as
  // null below.
  static constexpr auto kFields =
      std::tuple{json::Field{"s", &JSONProbeRecord::s, json::Always},
                 json::Field{"list", &JSONProbeRecord::list, json::Always}};
};

TEST(JSONOutput, IndentedWithEscapesAndALineFeed) {
  StringWriter w;
  ASSERT_TRUE(writeJSON(w, JSONProbeRecord{"<a & b>", {}}));
  EXPECT_EQ(w.str(), "{\n  \"s\": \"\\u003ca \\u0026 b\\u003e\",\n  \"list\": null\n}\n");
}

TEST(ControlText, EscapedInTextKeptInJSON) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain tab\there", "plain tab\there"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"bell\a nl\n cr\r del\x7f", "bell\\x07 nl\\x0a cr\\x0d del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"lone \x9b byte", "lone \\x9b byte"},
      {"Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8c\x8d",
       "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8c\x8d"},
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
      // The edges of the two-byte forms, cut sequences, overlong forms and surrogates; escapes
      // at the start and the end of the text.
      {"\xc2\x80\xc2\x9f\xc2\xa0\xdf\xbf", "\\u0080\\u009f\xc2\xa0\xdf\xbf"},
      {"cut \xc2", "cut \\xc2"},
      {"\xc2"
       "A \xe6\x9d",
       "\\xc2A \\xe6\\x9d"},
      {"over \xc1\x81 \xc0\x80", "over \\xc1\\x81 \\xc0\\x80"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"\x01mid\x02", "\\x01mid\\x02"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControlText(c.in), c.want) << c.want;

  StringWriter w;
  kvWriter kv;
  kv.add("name:", "a\x1b]0;title\a");
  kv.flush(w);
  // The value and the line are escaped before the writer adds its own line feed, which therefore
  // stays a real one.
  writeLine(w, "line \xc2\x9b");
  EXPECT_EQ(w.str(), "name:  a\\x1b]0;title\\x07\nline \\u009b\n");

  StringWriter j;
  ASSERT_TRUE(writeJSON(j, std::string("a\x1b")));
  EXPECT_EQ(j.str(), "\"a\\u001b\"\n");
}

TEST(ConsoleWidth, FallbackWithoutAConsole) {
  EXPECT_EQ(terminalOutputWidth(StringWriter(), 100), 100);
  // A writer that knows its width overrides the fallback; the default StringWriter above does not.
  EXPECT_EQ(terminalOutputWidth(StringWriter(137), 100), 137);
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  FileWriter fw(f);
  EXPECT_EQ(terminalOutputWidth(fw, 100), 100);  // a redirected handle
  ASSERT_TRUE(fw.Write("x"));
  std::fclose(f);
  // A null handle still gives the fallback width, and a write to it reports failure.
  FileWriter none(nullptr);
  EXPECT_EQ(terminalOutputWidth(none, 80), 80);
  EXPECT_FALSE(none.Write("x"));
}

}  // namespace
}  // namespace velto::app
