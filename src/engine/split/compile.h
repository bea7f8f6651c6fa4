// The three compilers of rule lists, one per kind of list:
//
//   CompileDomainMatcher  domain lists (built-in, downloaded, the fake-IP filter): domain lines
//   CompileIPMatcher      address lists ("lan.list", regional zones): prefix lines
//   CompileRuleMatchers   custom rule files: domain, address and prefix lines mixed
//
// Lines come split (rule_text.h); each is trimmed of Unicode white space, and blank lines and
// comments ("#" or "!" first) are skipped but counted, also towards line numbers. Domain lines,
// first form that applies wins (prefixes are case-sensitive):
//   "domain:"/"full:" N        exact N                      Exact
//   "suffix:"/"domain-suffix:" N, "||" N                   suffix N     Suffixes
//   "keyword:"/"domain-keyword:" T   substring T, lower-cased          Keywords
//   "regexp:" E                expression E as written      Regexps
//   "(?:^|\.)" or "\." + a literal domain + "$"   suffix   Suffixes
//   a plain domain (a dot, labels of a-z 0-9 - _)   suffix   Suffixes
//   anything else              the whole line as an expression          Regexps
// Names are normalised (trimmed, lower-cased, one leading and one trailing dot removed); a
// counter counts a line of its form even when its value comes out empty.
//
// Errors, the first bad line ending the compile with no matcher:
//   "<list>:<line>: compile regexp: <cause>"   (cause: RegexpError, found by errors::As)
//   "<list>:<line>: parse CIDR: <cause>"       (cause: netaddr::ParsePrefixError)
//   "<list>:<line>: geoip directive is not supported yet"
// Compiling uses no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/split/domain_matcher.h"
#include "engine/split/ip_matcher.h"

namespace velto::split {

// What the expression engine said of a line it cannot compile.
struct RegexpError {
  std::string expr;
  std::string message;
  std::string Error() const;
};

struct DomainMatcherStats {
  int64_t Exact = 0, Suffixes = 0, Keywords = 0, Regexps = 0, Skipped = 0;
};
struct IPMatcherStats {
  int64_t Prefixes = 0, Skipped = 0;
};
struct RuleMatcherStats {
  int64_t Exact = 0, Suffixes = 0, Keywords = 0, Regexps = 0, IPPrefixes = 0, Skipped = 0;
  // Every rule line, the lines that only add nothing included.
  int64_t Rules() const { return Exact + Suffixes + Keywords + Regexps + IPPrefixes; }
};

struct CompiledDomainList {
  std::shared_ptr<const DomainMatcher> Domain;
  DomainMatcherStats Stats;
};
struct CompiledIPList {
  std::shared_ptr<const IPMatcher> IP;
  IPMatcherStats Stats;
};
struct CompiledRules {
  std::shared_ptr<const DomainMatcher> Domain;  // both present on success, either may be empty
  std::shared_ptr<const IPMatcher> IP;
  RuleMatcherStats Stats;
};

// `list` names the list in error texts only (a list name or a file path).
Result<CompiledDomainList> CompileDomainMatcher(std::string_view list,
                                                const std::vector<std::string>& lines);
Result<CompiledIPList> CompileIPMatcher(std::string_view list,
                                        const std::vector<std::string>& lines);
Result<CompiledRules> CompileRuleMatchers(std::string_view list,
                                          const std::vector<std::string>& lines);

}  // namespace velto::split
