#include "base/unicode.h"

#include <gtest/gtest.h>

namespace velto::unicode {
namespace {

TEST(UnicodeTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0word\xC2\xA0", "word"},                      // U+00A0
      {"\xE3\x80\x80word\xE3\x80\x80", "word"},              // U+3000
      {"\xC2\x85word\xC2\x85", "word"},                      // U+0085
      {"\xE2\x80\xA8\xE2\x80\x83word\xE1\x9A\x80", "word"},  // U+2028, U+2003, U+1680
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},              // U+200B is not white space
      {" \xff ", "\xff"},                                    // an invalid byte stops trimming
      {" \x80\xC2\xA0", "\x80"},                             // a stray continuation byte too
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(UnicodeTest, CaseMapping) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"MiXeD 09", "mixed 09", "MIXED 09"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\x84\xC3\x96\xC3\x9C"},  // ÄÖÜ
      {"\xCE\xA3\xCE\xB9\xCF\x82", "\xCF\x83\xCE\xB9\xCF\x82", "\xCE\xA3\xCE\x99\xCE\xA3"},  // Σις
      // Turkish dotted capital I lowers to plain i; dotless i uppers to plain I.
      {"\xC4\xB0", "i", "\xC4\xB0"},
      {"\xC4\xB1", "\xC4\xB1", "I"},
      // Sharp s has no one-rune capital mapping; the capital sharp s lowers to it.
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E"},
      {"\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E"},
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},  // titlecase Dž
      {"a\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},  // invalid bytes pass through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(UnicodeTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "", false},
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", false},                  // simple folding only
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß and ẞ
      {"k", "\xE2\x84\xAA", true},         // Kelvin sign
      {"K", "\xE2\x84\xAA", true},
      {"\xCF\x82", "\xCE\xA3", true},  // final sigma and capital sigma
      {"\xC4\xB0", "i", false},        // dotted capital I has no simple fold
      {"\xC4\xB1", "I", false},
      {"\xC3\x84pfel", "\xC3\xA4PFEL", true},
      {"\xff", "\xEF\xBF\xBD", true},  // an invalid byte reads as U+FFFD, as in Go
      {"ab", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    int width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // truncated
      {"\xEF\xBF\xBD", kRuneError, 3},      // a real U+FFFD
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
  EXPECT_TRUE(ValidUTF8("a\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("a\xC3"));
}

}  // namespace
}  // namespace velto::unicode
