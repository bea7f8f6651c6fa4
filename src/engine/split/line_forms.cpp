/*
 * Brings domain names to one normal form and recognises rule lines that amount to a plain domain
 * suffix. NormalizedName does the normalising, and normalizeDomain copies its view into an owned
 * string. Both suffix parsers end in that same form, so their results can be compared directly
 * with normalised query names.
 */
#include "engine/split/line_forms.h"

#include "base/unicode.h"

namespace velto::split::detail {

namespace {

// Removes at most one dot from each end, so "..a" becomes ".a" and a lone "." becomes empty.
std::string_view stripDots(std::string_view s) {
  if (s.starts_with('.')) s.remove_prefix(1);
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool allASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string normalizeDomain(std::string_view name) {
  return std::string(NormalizedName(name).view());
}

// The view may point into the caller's name, so that text must outlive this object. It may also
// point into the object's own buffer, which a copy would leave behind; hence the deleted copy
// operations.
NormalizedName::NormalizedName(std::string_view name) {
  if (!allASCII(name)) {
    spill_ = unicode::ToLower(unicode::TrimSpaceView(name));
    view_ = stripDots(spill_);
    return;
  }
  while (!name.empty() && isASCIISpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && isASCIISpace(name.back())) name.remove_suffix(1);
  name = stripDots(name);
  bool upper = false;
  for (char c : name) upper |= (c >= 'A' && c <= 'Z');
  // Already lower-case names need no copy at all.
  if (!upper) {
    view_ = name;
    return;
  }
  char* out = buf_;
  // Names over 256 bytes do not fit the buffer and go to the heap string instead.
  if (name.size() > sizeof(buf_)) {
    spill_.resize(name.size());
    out = spill_.data();
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  view_ = std::string_view(out, name.size());
}

LineKind cleanRuleLine(std::string_view line, std::string_view& cleaned) {
  cleaned = unicode::TrimSpaceView(line);
  if (cleaned.empty()) return LineKind::kBlank;
  if (cleaned.front() == '#' || cleaned.front() == '!') return LineKind::kComment;
  return LineKind::kRule;
}

std::optional<std::string> mobileRegexSuffix(std::string_view line) {
  constexpr std::string_view kEither = "(?:^|\\.)", kDot = "\\.";
  std::string_view rest;
  // The size test keeps the "$" apart from the prefix, so the length taken below cannot underflow.
  // For "\.ads\.example$" rest is "ads\.example" and the result "ads.example".
  if (line.starts_with(kEither) && line.size() > kEither.size() && line.ends_with('$')) {
    rest = line.substr(kEither.size(), line.size() - kEither.size() - 1);
  } else if (line.starts_with(kDot) && line.size() > kDot.size() && line.ends_with('$')) {
    rest = line.substr(kDot.size(), line.size() - kDot.size() - 1);
  } else {
    return std::nullopt;
  }
  std::string domain;
  domain.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      domain.push_back(c);
      continue;
    }
    if (c == '\\' && i + 1 < rest.size() &&
        (rest[i + 1] == '-' || rest[i + 1] == '.' || rest[i + 1] == '_')) {
      // The pre-increment steps over the backslash, so only the escaped character is kept.
      domain.push_back(rest[++i]);
      continue;
    }
    return std::nullopt;
  }
  return normalizeDomain(domain);
}

std::optional<std::string> plainDomainSuffix(std::string_view line) {
  std::string name = normalizeDomain(line);
  // Normalising comes first, so ".Example.com." passes as "example.com", while "localhost" fails
  // for want of a dot.
  if (name.empty() || name.find('.') == std::string::npos) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = std::string_view(name).substr(
        start, (dot == std::string::npos ? name.size() : dot) - start);
    // The empty test must come first, since front and back need a character. It also rejects
    // "a..b".
    if (label.empty() || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
        return std::nullopt;
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return name;
}

}  // namespace velto::split::detail
