// The line forms of the rule syntax and the normal form of a rule domain, shared by the
// compilers and the matchers of this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::split::detail {

// Trimmed (Unicode white space) and lower-cased (Unicode simple mapping), then one leading and
// one trailing "." removed.
std::string normalizeDomain(std::string_view name);

// The normal form of a queried name, built in `buf` when the name is ASCII (no allocation; the
// view points into buf or into name), else in `spill`. Same result as normalizeDomain.
class NormalizedName {
 public:
  explicit NormalizedName(std::string_view name);
  NormalizedName(const NormalizedName&) = delete;
  NormalizedName& operator=(const NormalizedName&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[256];
  std::string spill_;
  std::string_view view_;
};

enum class LineKind { kBlank, kComment, kRule };

// The line without surrounding white space, and whether it is blank, a comment ("#" or "!"
// first) or a rule.
LineKind cleanRuleLine(std::string_view line, std::string_view& cleaned);

// Form 9: "(?:^|\.)" or "\." first, "$" last, and a literal domain between (letters, digits, "-",
// "_", ".", and "\-", "\.", "\_"). The normalised domain, possibly empty; nothing when the line
// has another shape.
std::optional<std::string> mobileRegexSuffix(std::string_view line);

// Form 10: the normalised name when it is a plain domain (a dot, no empty label, labels of a-z,
// 0-9, "-" and "_" not starting or ending with "-"), else nothing.
std::optional<std::string> plainDomainSuffix(std::string_view line);

}  // namespace velto::split::detail
