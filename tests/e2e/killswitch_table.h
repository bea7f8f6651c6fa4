// The kill-switch table of the harness's namespace as `nft -j` lists it: the number of its keyed
// rules (the ones the guard installs and names in a comment key), and its text for a failure
// message.
#pragma once

#include <string>

#include "daemon_harness.h"
#include "engine/firewall/nft_text.h"

namespace velto::e2e {

// Keyed rules of the kill-switch table in the namespace; -1 when there is no such table.
inline int KillSwitchKeyedRules(DaemonHarness& h) {
  RunOutcome r = h.InNamespace({"nft", "-j", "list", "table", "inet", "velto_killswitch"});
  if (r.code != 0) return -1;
  Result<firewall::nft::Listing> l = firewall::nft::ParseListing(r.out);
  if (!l) return -1;
  int n = 0;
  for (const auto& rule : l->rules) n += !firewall::nft::CommentKey(rule.comment).empty();
  return n;
}

// `nft list table inet velto_killswitch` in the namespace, or what nft said instead.
inline std::string KillSwitchTableText(DaemonHarness& h) {
  RunOutcome r = h.InNamespace({"nft", "list", "table", "inet", "velto_killswitch"});
  return r.out + r.err;
}

}  // namespace velto::e2e
