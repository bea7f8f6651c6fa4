// Reads arbitrary bytes as a rule text, as the builder, the control service and the download
// checks do, and compiles its lines with all three compilers. Whatever the bytes: a list that
// compiles counts every line once (its counters plus Skipped), compiles again to equal matchers,
// and matches any name cut from the input without crashing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/split/split.h"

using namespace velto;
using namespace velto::split;

namespace {

// Names: each line, and the input cut at every dot-free run of up to 64 bytes.
template <typename F>
void EachName(std::string_view in, const std::vector<std::string>& lines, F f) {
  for (const std::string& l : lines) f(l);
  for (size_t i = 0; i < in.size(); i += 17) f(in.substr(i, 64));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitRuleText(in);
  const int64_t n = static_cast<int64_t>(lines.size());
  if (Result<CompiledDomainList> a = CompileDomainMatcher("fuzz.list", lines)) {
    const DomainMatcherStats& s = a->Stats;
    if (s.Exact + s.Suffixes + s.Keywords + s.Regexps + s.Skipped != n) abort();
    Result<CompiledDomainList> b = CompileDomainMatcher("fuzz.list", lines);
    if (!b) abort();
    Classifier ca, cb;
    ca.Builtin.push_back(Rule{"fuzz.list", RouteAction::Proxy, a->Domain, nullptr});
    cb.Builtin.push_back(Rule{"fuzz.list", RouteAction::Proxy, b->Domain, nullptr});
    if (!SameRules(&ca, &cb)) abort();
    EachName(in, lines, [&](std::string_view name) {
      if (a->Domain->Match(name) != b->Domain->Match(name)) abort();
      (void)ca.ClassifyDomain(name);
    });
  }
  if (Result<CompiledIPList> a = CompileIPMatcher("fuzz.zone", lines)) {
    if (a->Stats.Prefixes + a->Stats.Skipped != n) abort();
    Result<CompiledIPList> b = CompileIPMatcher("fuzz.zone", lines);
    if (!b || !IPMatcher::Same(a->IP.get(), b->IP.get())) abort();
    for (const netaddr::Prefix& p : a->IP->Prefixes()) {
      if (!a->IP->Match(p.addr)) abort();  // a prefix holds its own network address
    }
  }
  if (Result<CompiledRules> a = CompileRuleMatchers("fuzz.txt", lines)) {
    const RuleMatcherStats& s = a->Stats;
    if (s.Rules() + s.Skipped != n) abort();
    Result<CompiledRules> b = CompileRuleMatchers("fuzz.txt", lines);
    if (!b) abort();
    Classifier ca, cb;
    ca.Custom.push_back(Rule{"custom-block", RouteAction::Block, a->Domain, a->IP});
    cb.Custom.push_back(Rule{"custom-block", RouteAction::Block, b->Domain, b->IP});
    if (!SameRules(&ca, &cb)) abort();
    EachName(in, lines, [&](std::string_view name) {
      (void)ca.ClassifyDomain(name);
      if (std::optional<netaddr::IPText> ip = netaddr::ParseIP(name, true)) (void)ca.ClassifyIP(ip);
    });
  }
  return 0;
}
