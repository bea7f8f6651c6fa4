// Unicode-aware text helpers with the semantics of Go's strings and unicode/utf8 packages, so
// that word parsers and JSON key matching behave as the peers written in Go expect.
//
// Texts are UTF-8. A byte that does not start a valid UTF-8 sequence is read as U+FFFD with a
// width of one byte (Go's RuneError). The case functions copy such bytes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace velto::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int width;  // bytes consumed; 0 only for an empty input
};

// Go's utf8.DecodeRuneInString: the first rune of s. Overlong forms, surrogates and values above
// U+10FFFF are invalid and give {kRuneError, 1}; an empty text gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Unicode White_Space, as Go's unicode.IsSpace.
bool IsSpace(char32_t r);

// Go's strings.TrimSpace: s without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);
// The same, as a view into s.
std::string_view TrimSpaceView(std::string_view s);

// Go's strings.ToLower / strings.ToUpper: each rune mapped by its simple (one-to-one) case
// mapping, so "ß" stays "ß" and "İ" lowers to "i".
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Go's strings.EqualFold: equal under simple Unicode case folding ("K" matches the Kelvin sign,
// "ß" does not match "ss").
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace velto::unicode
