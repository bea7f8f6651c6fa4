/*
 * Drives the option parser with tables of word lists and checks the values stored, the words left
 * over and the exact error texts. Most tests go through one helper, which registers a fixed set of
 * options on a fresh FlagSet and returns everything as a plain struct to compare. Durations are
 * also tested directly through ParseDuration. The last test uses its own FlagSet, because it must
 * parse twice with the same one and ask which options were given.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "base/sentinels.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using namespace std::chrono_literals;

struct Parsed {
  bool json = false;
  std::string user;
  int64_t lines = 0;
  velto::Duration interval{};
  Words rest;
  std::string err;  // empty when Parse succeeded
};

// "username" and "u" write to the same variable, as a long and a short name do. The words after
// the options are copied only on success, so rest stays empty beside an error.
Parsed parse(const Words& words) {
  Parsed p;
  FlagSet fs;
  fs.Bool("json", &p.json);
  fs.String("username", &p.user);
  fs.String("u", &p.user);
  fs.Int("lines", &p.lines);
  fs.Duration("interval", &p.interval);
  if (auto st = fs.Parse(words); !st) {
    p.err = st.error().Message();
  } else {
    p.rest = fs.Args();
  }
  return p;
}

// Numbers follow their prefix, so 0x10 is stored as 16. In "--username=b=c" only the first "="
// separates the name from the value.
TEST(FlagSet, Rules) {
  struct Case {
    Words words;
    bool json;
    std::string user;
    int64_t lines;
    Words rest;
  } cases[] = {
      {{"-json", "--username", "a", "x"}, true, "a", 0, {"x"}},
      {{"--username=b=c", "-lines=0x10"}, false, "b=c", 16, {}},
      {{"-u", "one", "--username", "two"}, false, "two", 0, {}},  // a repeat overrides
      {{"--json=false", "--lines", "-3"}, false, "", -3, {}},     // a value may start with "-"
      {{"-json=T"}, true, "", 0, {}},
      {{"--json", "true"}, true, "", 0, {"true"}},  // a boolean never takes the next word
      {{"stop", "--json"}, false, "", 0, {"stop", "--json"}},             // stops at the first word
      {{"-", "--json"}, false, "", 0, {"-", "--json"}},                   // a lone dash is a word
      {{"--json", "--", "--lines", "5"}, true, "", 0, {"--lines", "5"}},  // "--" is dropped
      {{"--username="}, false, "", 0, {}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.words);
    std::string text;
    // The words are joined in brackets, so a failed case shows where each word begins and ends,
    // even an empty one.
    for (const auto& w : c.words) text += "[" + w + "]";
    ASSERT_EQ(p.err, "") << text;
    EXPECT_EQ(p.json, c.json) << text;
    EXPECT_EQ(p.user, c.user) << text;
    EXPECT_EQ(p.lines, c.lines) << text;
    EXPECT_EQ(p.rest, c.rest) << text;
  }
}

// Messages about a known or unknown option name it with a single dash, however it was typed:
// "--nosuch=1" is reported as "-nosuch" without its value. Syntax errors repeat the word as given.
TEST(FlagSet, Failures) {
  struct Case {
    Words words;
    const char* err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"--lines"}, "flag needs an argument: -lines"},
      {{"-u"}, "flag needs an argument: -u"},
      {{"--lines", "ten"}, "invalid value \"ten\" for flag -lines: parse error"},
      {{"--lines=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -lines: value out of range"},
      {{"--interval", "2"}, "invalid value \"2\" for flag -interval: parse error"},
      {{"--interval=1x"}, "invalid value \"1x\" for flag -interval: parse error"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.words).err, c.err) << c.words[0];
  }
}

// A number needs a unit, with "0" as the one exception here. Fractions may lack digits on one side
// of the point, so "1.s" is 1s and ".5m" is 30s. The bytes C2 B5 are the micro sign in UTF-8.
TEST(FlagSet, Durations) {
  struct Case {
    const char* text;
    velto::Duration want;  // -1ns: refused
  } cases[] = {
      {"1m30s", 90s}, {"1.5h", 90min}, {"250ms", 250ms}, {"10us", 10us},  {"3ns", 3ns},
      {"0", 0ns},     {"-2s", -2s},    {"+1h1m", 61min}, {"0.5s", 500ms}, {"1\xC2\xB5s", 1us},
      {"2", -1ns},    {"", -1ns},      {"s", -1ns},      {"1d", -1ns},    {"1.s", 1s},
      {".5m", 30s},   {"1s ", -1ns},   {"-", -1ns},
  };
  for (const auto& c : cases) {
    velto::Duration got{};
    bool ok = ParseDuration(c.text, &got);
    // Since -1ns marks a refusal, a row cannot use it as a real expected value.
    EXPECT_EQ(ok, c.want != -1ns) << c.text;
    if (ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // The option is given in both forms, and the later 2s replaces the 1m30s.
  Parsed p = parse({"--interval", "1m30s", "--interval=2s"});
  EXPECT_EQ(p.interval, 2s);
}

// Visited tells an option given with its default value from one not given at all, and of two
// names sharing a target only the one given counts.
TEST(FlagSet, Visited) {
  // json starts out true and is then given as true, so its value cannot show that the option was
  // used; only Visited can.
  std::string user;
  bool json = true;
  FlagSet fs;
  fs.String("username", &user);
  fs.String("u", &user);
  fs.Bool("json", &json);
  ASSERT_TRUE(fs.Parse({"-u", "", "--json=true", "rest", "--username", "x"}));
  EXPECT_TRUE(fs.Visited("u"));
  EXPECT_FALSE(fs.Visited("username"));  // after the first word: not an option
  EXPECT_TRUE(fs.Visited("json"));
  EXPECT_FALSE(fs.Visited("lines"));
  ASSERT_TRUE(fs.Parse({"--username=y"}));
  EXPECT_TRUE(fs.Visited("username"));
  EXPECT_FALSE(fs.Visited("u"));  // a new parse starts afresh
}

}  // namespace
}  // namespace velto::app
