#include "engine/split/compile.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"
#include "engine/split/line_forms.h"

namespace velto::split {

namespace {

// A downloaded list may hold thousands of expression lines; each gets a small budget for its
// program and automaton cache (a search that outgrows it falls back to a slower matcher, never
// to more memory).
constexpr int64_t kRegexpMaxMem = 512 << 10;

std::shared_ptr<const RE2> compileRegexp(std::string_view expr, Error& err) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  opts.set_log_errors(false);
  opts.set_max_mem(kRegexpMaxMem);
  auto re = std::make_shared<const RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->ok()) {
    err = Error::Typed(RegexpError{std::string(expr), re->error()});
    return nullptr;
  }
  return re;
}

void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.shrink_to_fit();
}

}  // namespace

std::string RegexpError::Error() const { return "error parsing regexp: " + message; }

// Collects the domain lines of one list and finishes the matcher.
class DomainMatcherBuilder {
 public:
  struct Counts {
    int64_t Exact = 0, Suffixes = 0, Keywords = 0, Regexps = 0;
  };

  // One cleaned domain line; the error names the list and line.
  Status Add(std::string_view list, int line_no, std::string_view line) {
    auto afterPrefix = [&](std::string_view prefix, std::string_view& rest) {
      if (!line.starts_with(prefix)) return false;
      rest = line.substr(prefix.size());
      return true;
    };
    std::string_view rest;
    if (afterPrefix("domain:", rest) || afterPrefix("full:", rest)) {
      ++counts.Exact;
      if (std::string n = detail::normalizeDomain(rest); !n.empty()) m_.exact_.insert(std::move(n));
      return {};
    }
    if (afterPrefix("suffix:", rest) || afterPrefix("domain-suffix:", rest) ||
        afterPrefix("||", rest)) {
      addSuffix(detail::normalizeDomain(rest));
      return {};
    }
    if (afterPrefix("keyword:", rest) || afterPrefix("domain-keyword:", rest)) {
      ++counts.Keywords;
      if (std::string k = unicode::ToLower(unicode::TrimSpaceView(rest)); !k.empty()) {
        m_.keywords_.push_back(std::move(k));
      }
      return {};
    }
    if (afterPrefix("regexp:", rest)) return addRegexp(list, line_no, rest);
    if (std::optional<std::string> s = detail::mobileRegexSuffix(line)) {
      addSuffix(std::move(*s));
      return {};
    }
    if (std::optional<std::string> s = detail::plainDomainSuffix(line)) {
      addSuffix(std::move(*s));
      return {};
    }
    return addRegexp(list, line_no, line);
  }

  std::shared_ptr<const DomainMatcher> Finish() {
    sortUnique(m_.suffixes_);
    m_.trie_ = detail::SuffixTrie(m_.suffixes_);
    sortUnique(m_.keywords_);
    m_.regexp_sources_.shrink_to_fit();
    m_.regexps_.shrink_to_fit();
    return std::make_shared<const DomainMatcher>(std::move(m_));
  }

  Counts counts;

 private:
  void addSuffix(std::string s) {
    ++counts.Suffixes;
    if (!s.empty()) m_.suffixes_.push_back(std::move(s));
  }

  Status addRegexp(std::string_view list, int line_no, std::string_view expr) {
    ++counts.Regexps;
    Error cause;
    std::shared_ptr<const RE2> re = compileRegexp(expr, cause);
    if (!re) return Fail(errors::Errorf("%s:%d: compile regexp: %w", list, line_no, cause));
    m_.regexp_sources_.emplace_back(expr);
    m_.regexps_.push_back(std::move(re));
    return {};
  }

  DomainMatcher m_;
};

namespace {

Error parseCIDRError(std::string_view list, int line_no, const Error& cause) {
  return errors::Errorf("%s:%d: parse CIDR: %w", list, line_no, cause);
}

// An address or prefix line of a custom file, masked; nothing when the line is a domain line.
Result<std::optional<netaddr::Prefix>> splitIPRuleLine(std::string_view list, int line_no,
                                                       std::string_view line) {
  constexpr std::string_view kCIDR = "ip-cidr:";
  if (line.starts_with(kCIDR)) {
    Result<netaddr::Prefix> p =
        netaddr::ParsePrefix(unicode::TrimSpaceView(line.substr(kCIDR.size())));
    if (!p) return Fail(parseCIDRError(list, line_no, p.error()));
    return p->Masked();
  }
  if (std::optional<netaddr::IPText> ip = netaddr::ParseIP(line, true)) {
    ip->zone.clear();
    int bits = ip->v6 ? 128 : 32;
    return netaddr::Prefix{std::move(*ip), bits};
  }
  // Only a line that is a prefix goes here; anything else is a domain line, whose expression
  // form reports what is wrong with it.
  if (Result<netaddr::Prefix> p = netaddr::ParsePrefix(line)) return p->Masked();
  return std::optional<netaddr::Prefix>();
}

}  // namespace

namespace {

// Calls rule(line number, cleaned line) for each rule line, counting blank and comment lines in
// `skipped`; the first error ends the walk.
template <typename F>
Status eachRuleLine(const std::vector<std::string>& lines, int64_t& skipped, F rule) {
  int line_no = 0;
  for (const std::string& raw : lines) {
    ++line_no;
    std::string_view line;
    if (detail::cleanRuleLine(raw, line) != detail::LineKind::kRule) {
      ++skipped;
      continue;
    }
    if (Status s = rule(line_no, line); !s) return s;
  }
  return {};
}

template <typename Stats>
void copyDomainCounts(const DomainMatcherBuilder::Counts& c, Stats& s) {
  s.Exact = c.Exact;
  s.Suffixes = c.Suffixes;
  s.Keywords = c.Keywords;
  s.Regexps = c.Regexps;
}

}  // namespace

Result<CompiledDomainList> CompileDomainMatcher(std::string_view list,
                                                const std::vector<std::string>& lines) {
  DomainMatcherBuilder b;
  CompiledDomainList out;
  Status s = eachRuleLine(lines, out.Stats.Skipped, [&](int line_no, std::string_view line) {
    return b.Add(list, line_no, line);
  });
  if (!s) return Fail(s.error());
  out.Domain = b.Finish();
  copyDomainCounts(b.counts, out.Stats);
  return out;
}

Result<CompiledIPList> CompileIPMatcher(std::string_view list,
                                        const std::vector<std::string>& lines) {
  CompiledIPList out;
  std::vector<netaddr::Prefix> prefixes;
  Status s =
      eachRuleLine(lines, out.Stats.Skipped, [&](int line_no, std::string_view line) -> Status {
        if (line.starts_with("ip-cidr:")) line.remove_prefix(8);
        Result<netaddr::Prefix> p = netaddr::ParsePrefix(line);
        if (!p) return Fail(parseCIDRError(list, line_no, p.error()));
        prefixes.push_back(p->Masked());
        ++out.Stats.Prefixes;
        return {};
      });
  if (!s) return Fail(s.error());
  out.IP = std::make_shared<const IPMatcher>(std::move(prefixes));
  return out;
}

Result<CompiledRules> CompileRuleMatchers(std::string_view list,
                                          const std::vector<std::string>& lines) {
  DomainMatcherBuilder b;
  CompiledRules out;
  std::vector<netaddr::Prefix> prefixes;
  Status s =
      eachRuleLine(lines, out.Stats.Skipped, [&](int line_no, std::string_view line) -> Status {
        if (line.starts_with("geoip:")) {
          return Fail(errors::Errorf("%s:%d: geoip directive is not supported yet", list, line_no));
        }
        Result<std::optional<netaddr::Prefix>> ip = splitIPRuleLine(list, line_no, line);
        if (!ip) return Fail(ip.error());
        if (!*ip) return b.Add(list, line_no, line);
        prefixes.push_back(std::move(**ip));
        ++out.Stats.IPPrefixes;
        return {};
      });
  if (!s) return Fail(s.error());
  out.Domain = b.Finish();
  out.IP = std::make_shared<const IPMatcher>(std::move(prefixes));
  copyDomainCounts(b.counts, out.Stats);
  return out;
}

}  // namespace velto::split
