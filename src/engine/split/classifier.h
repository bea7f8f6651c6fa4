// The split classifier: where traffic for a domain name or an IP address goes (through the
// tunnel, directly, or nowhere), from the user's custom rules, the built-in lists and regional
// zones, and the route hints learned from DNS answers.
//
// A classifier is built whole (builder.h), published behind one atomically replaced reference
// and never changed after: any number of threads classify at once without locking. Only its
// hint store changes (its own lock; a lookup may remove a dead hint). A rebuilt classifier takes
// the old one's hint store over, so hints survive rule reloads.
// Hint lookups read the current time from the store's clock.
//
// Decision order for a domain: HardBlock (first to last), Custom (last to first, so block beats
// direct beats tunnel), SoftBlock, Builtin, the domain's live hint, Default. For an address:
// loopback and link-local (direct), HardBlock, Custom (last to first), the address's live hint,
// SoftBlock, Builtin, Default. Each list scan stops at its first match.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interfaces/records.h"
#include "engine/split/compile.h"
#include "engine/split/route_action.h"
#include "engine/split/route_hints.h"
#include "netaddr/text.h"

namespace velto::split {

struct FakeIPRecord;

struct Rule {
  std::string Name;  // the decision's rule name: "custom-tunnel", "lan.list", "cn-aggregated.zone"
  RouteAction Action = RouteAction::Unknown;
  std::shared_ptr<const DomainMatcher> Domain;  // absent: the rule names no domain
  std::shared_ptr<const IPMatcher> IP;          // absent: the rule names no address
};

struct Classifier {
  RouteAction Default = RouteAction::Unknown;  // Unknown counts as proxy
  std::vector<Rule> HardBlock;
  std::vector<Rule> Custom;  // at most tunnel, direct, block, in that order
  std::vector<Rule> SoftBlock;
  std::vector<Rule> Builtin;
  std::shared_ptr<RouteHintStore> Hints;  // shared with the classifiers built before and after

  Decision ClassifyDomain(std::string_view domain) const;
  // The absent address gets the default decision.
  Decision ClassifyIP(const std::optional<netaddr::IPText>& addr) const;
  // The same decision with the route hints left out: the rules alone.
  Decision ClassifyIPRulesOnly(const std::optional<netaddr::IPText>& addr) const;
  // The domain behind a fake address: its own decision without hints, unless no rule names it;
  // then the decision its hint's source names agree on (a CNAME target inherits the route of
  // the names that led to it, only when all of them agree and each was named by a rule).
  Decision ClassifyFakeIPDomain(std::string_view domain) const;
  // A fake address's record, by its domain and its real address: the action of the first of
  // the domain's hard block, the real address's hard block, loopback or link-local, the domain's
  // custom block, the real address's custom rule, any other rule of the domain, the real
  // address's decision; source "fake_ip", rule name the domain.
  Decision ClassifyFakeIP(std::string_view domain,
                          const std::optional<netaddr::IPText>& real) const;
  // The same for a fake-IP lease's record (its domain and its current real address).
  Decision ClassifyFakeIP(const FakeIPRecord& r) const;

  // Rule, domain entry and prefix counts of the four lists.
  engine::SplitRuntimeDiagnostics Stats() const;

 private:
  Decision classifyDomain(std::string_view domain, bool hints) const;
  Decision classifyIP(const std::optional<netaddr::IPText>& addr, bool hints) const;
};

// Whether two classifiers hold the same rules (default, and each list's names, actions, domain
// and address parts, in order); hint stores are not compared. The same classifier: true; one
// absent: false.
bool SameRules(const Classifier* a, const Classifier* b);

}  // namespace velto::split
