// The network tests' independent observer of a namespace: what iproute2 reports of its links,
// addresses, routes of every table and policy rules, both families, normalised so that two
// observations of an unchanged namespace compare equal (counters, lifetimes and the kernel's
// own changing fields dropped), and printing what differs when they do not.
//
//   auto before = ipstate::Observe(ns);
//   ... apply and revert something ...
//   auto after = ipstate::Observe(ns);
//   EXPECT_EQ(ipstate::Diff(*before, *after), "");
//
//   auto routes = ipstate::Routes(ns, 4);   // the JSON rows of "ip -j -4 route show table all"
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>

#include "base/error.h"
#include "support/netns.h"

namespace velto::testing::ipstate {

// One normalised JSON text per view: "link", "addr4", "addr6", "route4", "route6", "rule4",
// "rule6".
struct Observation {
  std::map<std::string, std::string> views;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// Waits (at most 10 s) for link-local addresses still in duplicate address detection first.
Result<Observation> Observe(const NetNamespace& ns);
// One line per view that differs: "<view>: -<before> +<after>"; empty when equal.
std::string Diff(const Observation& before, const Observation& after);

// "nft -j list ruleset" in ns with every rule's and object's "handle" dropped (they count up with
// every change, also one that was undone): equal texts for an equal rule set.
Result<std::string> NftRuleset(const NetNamespace& ns);

// The rows iproute2 prints for "ip -j -<family> <args...>" in ns, normalised.
Result<boost::json::array> Rows(const NetNamespace& ns, int family,
                                const std::vector<std::string>& args);
// "ip -j -<family> route show table all".
Result<boost::json::array> Routes(const NetNamespace& ns, int family);
// The default route of the main table that the kernel would use for an unbound socket: among
// the unicast "default" rows with a gateway, the lowest metric (first on equal metric); its
// device and gateway, or empty texts when there is none.
struct DefaultRow {
  std::string dev, gateway;
  int64_t metric = 0;
};
Result<DefaultRow> LowestDefault(const NetNamespace& ns, int family);
// The "flags" list of the address on dev (e.g. "tentative", "dadfailed"), from "ip -j addr".
Result<std::vector<std::string>> AddressFlags(const NetNamespace& ns, int family,
                                              const std::string& dev, const std::string& addr);

}  // namespace velto::testing::ipstate
