// The nftables form of the filter model: a table rendered as nft's file syntax, and the JSON
// listing read back into keyed filters. Kept apart from the engine so that the golden batch and
// the listing parser can be tested (and fuzzed) without a kernel.
//
// Layout of a rendered table (inet family):
//   chain output: hook output, priority 0, policy accept; the outbound filters by weight.
//   chain input: hook input, priority 0, policy accept; first, without a key, the replies and
//     errors of permitted flows (ct state established,related) and the inbound half of address
//     acquisition (router and neighbour discovery, MLD, DHCP and DHCPv6 replies), which a
//     per-packet filter would otherwise drop; then the inbound filters by weight.
//   chain forward (only in a table with forward filters): hook forward, priority 0, policy
//     accept; first, without a key, the replies of permitted flows; then the forward filters by
//     weight, matched on the outgoing interface and the destination; a block drops.
//   chain block_reject: an outbound block answers at once (TCP reset, else ICMP
//     admin-prohibited) instead of leaving connect to time out.
// A keyed filter's comment is its key, one blank and its display name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/firewall/firewall.h"

namespace velto::firewall::nft {

inline constexpr std::string_view kRejectChain = "block_reject";

// "add table; delete table; table { ... }": replaces whatever table of that name exists, in
// one batch. Fails for a name or display name nft cannot carry.
Result<std::string> RenderTable(const std::string& table, bool owner,
                                const std::vector<Filter>& filters);

struct ListedChain {
  std::string table, name, type, hook, policy;
  int prio = 0;
  bool base = false;
};
struct ListedRule {
  std::string table, chain, comment;
  int64_t handle = 0;
  std::string verdict;  // "accept", "drop", "jump <target>", "reject", or empty
  std::string family;   // "ipv4", "ipv6" or empty when the rule does not say
};
struct Listing {
  std::vector<std::string> tables;
  std::vector<ListedChain> chains;
  std::vector<ListedRule> rules;  // in listing (evaluation) order
};

// nft's JSON listing ("nft -j list ruleset"); rejects what is not such a document.
Result<Listing> ParseListing(std::string_view json);
// The same listing in text form with handles and numbers ("nft -a -p -y list ruleset inet"),
// read into what ParseListing reads from its JSON: the tables, the chains and the rules that
// carry a key, each as the JSON would give it; rules without a key are left out, and so are owner
// tables (the JSON form cannot print another socket's). nullopt wherever the text holds what this
// reader does not know to the letter (then the JSON decides): in a keyed rule any statement but a
// plain match on a meta, socket, interface, address, port, type or conntrack field and the
// verdict; a base chain declared other than "type T hook H priority N; policy P;"; a chain
// comment; an unknown line.
std::optional<Listing> ParseTextListing(std::string_view text);
// The table names of "list tables inet" in text form ("table inet NAME" lines).
std::vector<std::string> TableNames(std::string_view text);
// The keyed filters of a listing, each judged against what RenderTable writes.
std::vector<FilterInfo> KeyedFilters(const Listing& listing);
// The key of a comment ("ks-1a2b3c4d Name" gives "ks-1a2b3c4d"), empty when it carries none.
std::string CommentKey(std::string_view comment);

}  // namespace velto::firewall::nft
