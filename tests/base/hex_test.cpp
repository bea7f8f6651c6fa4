/*
 * Checks hex conversion in both directions, from single digits to whole byte strings. Reading
 * accepts either letter case and rejects bad input as a whole, with -1 for numbers and nullopt for
 * bytes; writing uses lower case unless told otherwise.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::hex {
namespace {

using B = std::vector<uint8_t>;

TEST(HexTest, DigitsAndValues) {
  for (char c : std::string_view("0123456789")) EXPECT_EQ(DigitValue(c), c - '0') << c;
  EXPECT_EQ(DigitValue('a'), 10);
  EXPECT_EQ(DigitValue('F'), 15);
  // Mostly the direct neighbours of the digit ranges, where an off-by-one comparison would show.
  // The length 9 is given because the text contains a zero byte.
  for (char c : std::string_view("gG/:@`\0 x", 9)) EXPECT_EQ(DigitValue(c), -1) << int(c);

  struct Case {
    std::string_view digits;
    int want;
  };
  // Seven digits of f are accepted, yet 7fffffff is refused although it would fit an int.
  const Case cases[] = {{"d800", 0xD800},       {"DFFF", 0xDFFF}, {"0", 0},     {"7fffffff", -1},
                        {"fffffff", 0xFFFFFFF}, {"", -1},         {"12g4", -1}, {"-1", -1}};
  for (const Case& c : cases) EXPECT_EQ(Value(c.digits), c.want) << c.digits;
}

TEST(HexTest, EncodeAndDecode) {
  const B all = [] {
    B b;
    for (int i = 0; i < 256; i++) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  const std::string text = Encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(Decode(text), all);

  struct Case {
    std::string_view text;
    // The optional keeps empty input, which decodes to no bytes, apart from failure.
    std::optional<B> want;
  };
  const Case cases[] = {{"", B{}},
                        {"00ff", B{0, 0xff}},
                        {"DeadBEEF", B{0xde, 0xad, 0xbe, 0xef}},
                        {"abc", std::nullopt},
                        {"0g", std::nullopt},
                        {"12 4", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.want) << c.text;

  std::string out;
  AppendByte(out, 0xab, kUpper);
  // The leading zero must stay, so 0x0c adds two characters.
  AppendByte(out, 0x0c);
  EXPECT_EQ(out, "AB0c");
}

}  // namespace
}  // namespace velto::hex
