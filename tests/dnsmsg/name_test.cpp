#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/error.h"
#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/name.h"

namespace velto::dnsmsg {
namespace {

TEST(NameTest, PresentationRoundTrip) {
  struct Case {
    std::string in;
    std::string out;
    size_t labels;
  };
  const Case cases[] = {
      {"", ".", 0},
      {".", ".", 0},
      {"example.com", "example.com.", 2},
      {"Example.COM.", "Example.COM.", 2},
      {"a\\.b.c", "a\\.b.c.", 2},              // a dot inside a label
      {"back\\\\slash", "back\\\\slash.", 1},  // a backslash inside a label
      {"sp\\032ace.x", "sp\\032ace.x.", 2},    // odd bytes print as \DDD
      {"\\000\\255\\127", "\\000\\255\\127.", 1},
      {"\\a\\b", "ab.", 1},  // \X is just X
      {std::string(63, 'x') + ".y", std::string(63, 'x') + ".y.", 2},
  };
  for (const auto& c : cases) {
    auto n = Name::Parse(c.in);
    ASSERT_TRUE(n) << c.in << ": " << n.error().Message();
    EXPECT_EQ(n->String(), c.out) << c.in;
    EXPECT_EQ(n->LabelCount(), c.labels) << c.in;
    auto again = Name::Parse(n->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *n) << c.in;
    auto from_wire = Name::FromWire(n->Wire());
    ASSERT_TRUE(from_wire);
    EXPECT_EQ(*from_wire, *n);
  }
}

// Names are held inline up to a size and on the heap beyond it: copies and moves across that
// size keep the bytes, and a moved-from name is the root.
TEST(NameTest, CopiesAndMovesAcrossTheInlineSize) {
  for (size_t len : {1, 46, 47, 48, 63, 200}) {
    // len letters in labels of at most 63.
    std::string text;
    for (size_t left = len; left > 0;) {
      const size_t l = std::min<size_t>(left, 63);
      text += std::string(l, 'a') + ".";
      left -= l;
    }
    Result<Name> parsed = Name::Parse(text);
    ASSERT_TRUE(parsed) << len;
    const Name n = *parsed;
    Name copy = n;
    EXPECT_EQ(copy, n) << len;
    Name moved = std::move(copy);
    EXPECT_EQ(moved, n) << len;
    EXPECT_TRUE(copy.IsRoot()) << len;  // NOLINT(bugprone-use-after-move): moved-from is root
    Name short_name = *Name::Parse("x.y");
    short_name = n;
    EXPECT_EQ(short_name, n) << len;
    moved = *Name::Parse("x.y");
    EXPECT_EQ(moved.String(), "x.y.") << len;
    EXPECT_EQ(Name::Parse(n.String())->Wire().size(), n.Wire().size()) << len;
  }
}

TEST(NameTest, RejectsInvalidNames) {
  // 127 one-byte labels make a 255-byte wire name, the most RFC 1035 allows; one more is too
  // long, as is a 64-byte label.
  std::string longest;
  for (int i = 0; i < 127; ++i) longest += "a.";
  ASSERT_TRUE(Name::Parse(longest));
  EXPECT_EQ(Name::Parse(longest)->Wire().size(), 255u);
  const std::string bad[] = {
      "a..b",  ".a",     "..",     std::string(64, 'x') + ".y", longest + "b", "a\\",
      "a\\25", "a\\2x5", "a\\256",
  };
  for (const auto& text : bad) {
    auto n = Name::Parse(text);
    ASSERT_FALSE(n) << text;
    EXPECT_TRUE(errors::Is(n.error(), ErrInvalid)) << text;
  }
  const std::vector<uint8_t> bad_wire[] = {{}, {1, 'a'}, {1, 'a', 0, 0}, {64}, {0x41, 'a', 0}};
  for (const auto& w : bad_wire) EXPECT_FALSE(Name::FromWire(w));
}

TEST(NameTest, ComparisonIgnoresCaseAndTrailingDot) {
  EXPECT_TRUE(EqualNames("WWW.Example.com", "www.example.COM."));
  EXPECT_TRUE(EqualNames("", "."));
  EXPECT_TRUE(EqualNames("a\\065", "aa"));  // \065 is 'A'
  EXPECT_FALSE(EqualNames("example.com", "example.co"));
  EXPECT_FALSE(EqualNames("a.b", "ab"));
  EXPECT_FALSE(EqualNames("a..b", "a..b"));  // not names at all
  // Only ASCII letters fold: bytes above 0x7f are compared as they are.
  EXPECT_FALSE(EqualNames("\\196", "\\228"));
  EXPECT_FALSE(Name::Parse("Ab")->EqualFold(*Name::Parse("Ab.c")));
  EXPECT_NE(*Name::Parse("Ab"), *Name::Parse("ab"));

  EXPECT_EQ(NormalName("WWW.Example.COM."), "www.example.com");
  EXPECT_EQ(NormalName("Example.COM"), "example.com");
  EXPECT_EQ(NormalName("."), "");
  EXPECT_EQ(NormalName("a.."), "a.");  // only one dot is removed
}

// The normal form made straight from the wire and the comparison with it agree with
// NormalName(String()) for escapes, case, the root, and lengths around a string's inline room.
TEST(NameTest, NormalTextIsTheNormalNameOfTheText) {
  // The escaped dot is a byte of its label, not a separator, and stays escaped in the normal form.
  ASSERT_EQ(Name::Parse("a\\.B.c")->LabelCount(), 2u);
  EXPECT_EQ(Name::Parse("a\\.B.c")->NormalText(), "a\\.b.c");
  for (const char* text :
       {".", "A", "WWW.Example.COM", "q1.bench.test", "q10.bench.test", "q100.bench.test", "a\\.B.c",
        "back\\slash", "\\000\\255\\032.X", "ABCDEFGHIJKLMNOPQRSTUVWXYZ.example"}) {
    SCOPED_TRACE(text);
    const Name n = *Name::Parse(text);
    const std::string want = NormalName(n.String());
    EXPECT_EQ(n.NormalText(), want);
    EXPECT_TRUE(n.IsNormalText(want));
    // One character more or less, a dot kept, a letter in upper case or changed: all differ.
    EXPECT_FALSE(n.IsNormalText(want + "."));
    EXPECT_FALSE(n.IsNormalText(want + "x"));
    if (!want.empty()) {
      EXPECT_FALSE(n.IsNormalText(want.substr(0, want.size() - 1)));
      std::string other = want;
      other.back() = other.back() == 'z' ? 'y' : 'z';
      EXPECT_FALSE(n.IsNormalText(other));
    }
    if (std::string upper = want; std::any_of(upper.begin(), upper.end(), ::islower)) {
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      EXPECT_FALSE(n.IsNormalText(upper));
    }
  }
}

}  // namespace
}  // namespace velto::dnsmsg
