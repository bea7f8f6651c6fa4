/*
 * Pins the text produced by Quote, Sprintf and Errorf, mostly as tables of expected output.
 * Mistakes in a format call are part of the contract: they appear as markers in the text instead
 * of failing. Errorf is also checked for the causes it records, which the text alone cannot show.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace velto {
namespace {

// Expected texts are what Go's strconv.Quote prints for the same input.
TEST(FormatTest, QuoteFollowsGoRules) {
  // Expected texts with escapes are raw strings, so a backslash there is a real character: the
  // single byte ff must come out as six characters, quotes included. Printable text must pass
  // through with its bytes unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xc2\xa0", R"("\u00a0")"},                 // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},             // line separator
      {"\xe2\x80\x8b", R"("\u200b")"},             // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},     // language tag (format, astral)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"e\xcc\x80", "\"e\xcc\x80\""},              // combining mark is printable
      {"\xff", R"("\xff")"},                       // invalid byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // encoded surrogate is invalid
      {"\xe6\x97", R"("\xe6\x97")"},               // truncated sequence
      {"", R"("")"},
  };
  // The wanted text is printed on failure because it names the case.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatTest, VerbsMatchGo) {
  Error nil;
  Error named = Error::New("boom");
  // Sprintf runs while the table is built, so each row holds finished text. Width counts sign and
  // prefix: %05d of -42 gives -0042, and %#08x of 255 gives 0x0000ff. Infinity is padded with
  // spaces even when zeros are asked for. A char under %d prints as its number, so 'x' gives 120.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d", -5, 42, 42, -42), "-5|   42|42   |-0042"},
      {Sprintf("%x %X %#x %+d % d", 255, 255, 255, 5, 5), "ff FF 0xff +5  5"},
      {Sprintf("%s=%q", "key", "a b"), "key=\"a b\""},
      {Sprintf("%v %v %v %t", true, int64_t(-7), uint16_t(65535), false), "true -7 65535 false"},
      {Sprintf("%v %v %v %v", 1.5, 1e6, 100000.0, -0.0), "1.5 1e+06 100000 -0"},
      {Sprintf("%v %v", 0.0001, 0.00001), "0.0001 1e-05"},
      {Sprintf("%.2f|%6.2f|%e|%g", 3.14159, 3.14159, 1234.5678, 0.00001234),
       "3.14|  3.14|1.234568e+03|1.234e-05"},
      {Sprintf("%.3s|%8s|%-4s|", "abcdef", "right", "l"), "abc|   right|l   |"},
      {Sprintf("%c%c %q", 65, 0x65e5, 65), "A\xe6\x97\xa5 'A'"},
      {Sprintf("%x %X", "hi", "\xff"), "6869 FF"},
      {Sprintf("%v %s", named, named), "boom boom"},
      {Sprintf("%v", nil), "<nil>"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%s", "a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%w", named), "%!w(error=boom)"},  // %w outside Errorf
      {Sprintf("%d", 'x'), "120"},
      {Sprintf("candidate=%d/%d", 0 + 1, 3), "candidate=1/3"},
      {Sprintf("%#08x|%05.1f|%05d", 255, 1.0 / 0.0, 7), "0x0000ff|  Inf|00007"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  (void)nil;
}

TEST(FormatTest, ErrorfWrapsEveryW) {
  Error a = Error::Sentinel("a");
  Error b = Error::Sentinel("b");
  Error e = errors::Errorf("%w and %w then %v", a, b, Error::New("c"));
  EXPECT_EQ(e.Message(), "a and b then c");
  // Three errors are printed but only the two under %w become causes; the one under %v leaves just
  // its text.
  ASSERT_EQ(e.Causes().size(), 2u);
  EXPECT_TRUE(errors::Is(e, a));
  EXPECT_TRUE(errors::Is(e, b));
  // A nil %w prints Go's marker and wraps nothing.
  Error n = errors::Errorf("x: %w", Error());
  EXPECT_EQ(n.Message(), "x: %!w(<nil>)");
  // The marker is text only, so a caller that walks the causes never meets an empty one.
  EXPECT_TRUE(n.Causes().empty());
}

}  // namespace
}  // namespace velto
