#include "engine/split/classifier.h"

namespace velto::split {

namespace {

RouteAction orProxy(RouteAction a) { return a == RouteAction::Unknown ? RouteAction::Proxy : a; }

template <bool Reverse>
const Rule* firstDomainRule(const std::vector<Rule>& rules, std::string_view domain) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[Reverse ? rules.size() - 1 - i : i];
    if (r.Domain && r.Domain->Match(domain)) return &r;
  }
  return nullptr;
}

template <bool Reverse>
const Rule* firstIPRule(const std::vector<Rule>& rules, const std::optional<netaddr::IPText>& a) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[Reverse ? rules.size() - 1 - i : i];
    if (r.IP && r.IP->Match(a)) return &r;
  }
  return nullptr;
}

Decision ruleDecision(const Rule& r, DecisionSource source) {
  return Decision{r.Action, source, r.Name};
}

Decision hintDecision(const RouteHint& h) {
  return Decision{h.Action, kSourceDNSHint, h.SourceDomains.empty() ? "" : h.SourceDomains.front()};
}

// 127.0.0.0/8 (also IPv4-mapped) and ::1; 169.254.0.0/16 (also IPv4-mapped) and fe80::/10.
bool isLoopback(const netaddr::IPText& a) {
  if (!a.v6) return a.bytes[0] == 127;
  if (a.Mapped()) return a.bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool isLinkLocalUnicast(const netaddr::IPText& a) {
  if (!a.v6) return a.bytes[0] == 169 && a.bytes[1] == 254;
  if (a.Mapped()) return a.bytes[12] == 169 && a.bytes[13] == 254;
  return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

void countList(const std::vector<Rule>& rules, int64_t& count, int64_t& domains, int64_t& ips) {
  count = static_cast<int64_t>(rules.size());
  for (const Rule& r : rules) {
    if (r.Domain) domains += r.Domain->EntryCount();
    if (r.IP) ips += static_cast<int64_t>(r.IP->Prefixes().size());
  }
}

bool sameList(const std::vector<Rule>& a, const std::vector<Rule>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Action != b[i].Action ||
        !DomainMatcher::Same(a[i].Domain.get(), b[i].Domain.get()) ||
        !IPMatcher::Same(a[i].IP.get(), b[i].IP.get())) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view String(RouteAction a) {
  switch (a) {
    case RouteAction::Proxy:
      return "proxy";
    case RouteAction::Direct:
      return "direct";
    case RouteAction::Block:
      return "block";
    default:
      return "unknown";
  }
}

Decision Classifier::classifyDomain(std::string_view domain, bool hints) const {
  if (const Rule* r = firstDomainRule<false>(HardBlock, domain)) {
    return ruleDecision(*r, kSourceHardBlock);
  }
  if (const Rule* r = firstDomainRule<true>(Custom, domain)) return ruleDecision(*r, kSourceCustom);
  if (const Rule* r = firstDomainRule<false>(SoftBlock, domain)) {
    return ruleDecision(*r, kSourceSoftBlock);
  }
  if (const Rule* r = firstDomainRule<false>(Builtin, domain)) {
    return ruleDecision(*r, kSourceBuiltin);
  }
  if (hints && Hints) {
    if (std::optional<RouteHint> h = Hints->LookupDomain(domain, Hints->Now())) {
      return hintDecision(*h);
    }
  }
  return Decision{orProxy(Default), kSourceDefault, ""};
}

Decision Classifier::classifyIP(const std::optional<netaddr::IPText>& addr, bool hints) const {
  if (addr) {
    if (isLoopback(*addr)) return Decision{RouteAction::Direct, kSourceLoopback, ""};
    if (isLinkLocalUnicast(*addr)) return Decision{RouteAction::Direct, kSourceLinkLocal, ""};
  }
  if (const Rule* r = firstIPRule<false>(HardBlock, addr))
    return ruleDecision(*r, kSourceHardBlock);
  if (const Rule* r = firstIPRule<true>(Custom, addr)) return ruleDecision(*r, kSourceCustom);
  if (hints && Hints && addr) {
    if (std::optional<RouteHint> h = Hints->Lookup(addr, Hints->Now())) return hintDecision(*h);
  }
  if (const Rule* r = firstIPRule<false>(SoftBlock, addr))
    return ruleDecision(*r, kSourceSoftBlock);
  if (const Rule* r = firstIPRule<false>(Builtin, addr)) return ruleDecision(*r, kSourceBuiltin);
  return Decision{orProxy(Default), kSourceDefault, ""};
}

Decision Classifier::ClassifyDomain(std::string_view domain) const {
  return classifyDomain(domain, true);
}

Decision Classifier::ClassifyIP(const std::optional<netaddr::IPText>& addr) const {
  return classifyIP(addr, true);
}

Decision Classifier::ClassifyIPRulesOnly(const std::optional<netaddr::IPText>& addr) const {
  return classifyIP(addr, false);
}

Decision Classifier::ClassifyFakeIPDomain(std::string_view domain) const {
  Decision own = classifyDomain(domain, false);
  if (own.Source != kSourceDefault || !Hints) return own;
  std::optional<RouteHint> h = Hints->LookupDomain(domain, Hints->Now());
  if (!h || h->OverflowCount > 0 || h->SourceDomains.empty()) return own;
  std::optional<Decision> chosen;
  for (const std::string& source : h->SourceDomains) {
    Decision d = classifyDomain(source, false);
    if (d.Source == kSourceDefault) return own;
    if (chosen && d.Action != chosen->Action) return own;
    if (!chosen) {
      chosen = std::move(d);
    } else if (d.Source == kSourceHardBlock ||
               (d.Source == kSourceCustom && chosen->Source != kSourceHardBlock)) {
      chosen = std::move(d);
    }
  }
  return *chosen;
}

Decision Classifier::ClassifyFakeIP(std::string_view domain,
                                    const std::optional<netaddr::IPText>& real) const {
  Decision d = ClassifyFakeIPDomain(domain);
  Decision i = classifyIP(real, false);
  const Decision* chosen = &i;
  if (d.Source == kSourceHardBlock) {
    chosen = &d;
  } else if (i.Source == kSourceHardBlock || i.Source == kSourceLoopback ||
             i.Source == kSourceLinkLocal) {
    chosen = &i;
  } else if (d.Source == kSourceCustom && d.Action == RouteAction::Block) {
    chosen = &d;
  } else if (i.Source == kSourceCustom) {
    chosen = &i;
  } else if (d.Source != kSourceDefault) {
    chosen = &d;
  }
  return Decision{chosen->Action, kSourceFakeIP, std::string(domain)};
}

engine::SplitRuntimeDiagnostics Classifier::Stats() const {
  engine::SplitRuntimeDiagnostics s;
  countList(HardBlock, s.HardBlockRules, s.HardBlockDomains, s.HardBlockIPPrefixes);
  countList(Custom, s.CustomRules, s.CustomDomains, s.CustomIPPrefixes);
  countList(SoftBlock, s.SoftBlockRules, s.SoftBlockDomains, s.SoftBlockIPPrefixes);
  countList(Builtin, s.BuiltinRules, s.BuiltinDomains, s.BuiltinIPPrefixes);
  return s;
}

bool SameRules(const Classifier* a, const Classifier* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->Default != b->Default) return false;
  return sameList(a->HardBlock, b->HardBlock) && sameList(a->Custom, b->Custom) &&
         sameList(a->SoftBlock, b->SoftBlock) && sameList(a->Builtin, b->Builtin);
}

}  // namespace velto::split
