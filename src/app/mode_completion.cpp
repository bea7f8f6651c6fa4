// Completion of the words after "mode": the transport, its policy, then the country code of a
// region policy or the words of an explicit split profile.
#include "app/app.h"
#include "app/completion.h"
#include "base/unicode.h"

namespace velto::app {
namespace {

using S = commandSpec;

// Works out the words to suggest after "mode" from the words typed so far. modeCompletionSpecs
// settles the transport, then passes what follows to transportCompletionSpecs, which walks policy,
// "default", route and options with the rule set of proxy or veltovpn. The options already typed
// (jsonTail) travel along as a tail that is joined to the suggestions. The tables are constant and
// nothing is kept between calls. The policy tables also serve
// resolveModePolicyArgumentForTransport, which the mode parser calls, so a change to them changes
// accepted input as well as hints.
constexpr S kModeProxyPolicy[] = {
    {"global", {}, "proxy everything"},
    {"gfwlist", {}, "default direct; proxy GFWList"},
    {"direct-region",
     {"bypass-region", "bypass"},
     "default proxy; direct <cc> (two-letter country code)"},
    {"proxy-region", {}, "default direct; proxy <cc> (two-letter country code)"},
    {"split", {}, "explicit PAC split profile"},
};
// "proxy-region" is an alias of "tunnel-region" here, while in the proxy table it is the canonical
// word. Both end as "proxy-region" once resolveModePolicyArgumentForTransport has run.
constexpr S kModeVeltoVPNPolicy[] = {
    {"global",
     {},
     "full tunnel; LAN bypass with local-network=direct (default), protected routes LAN through "
     "tunnel"},
    {"gfwlist", {}, "default direct; tunnel GFWList"},
    {"direct-region",
     {"bypass-region", "bypass"},
     "default tunnel; direct <cc> (two-letter country code)"},
    {"tunnel-region", {"proxy-region"}, "default direct; tunnel <cc> (two-letter country code)"},
    {"split", {}, "explicit split profile"},
};
// The fallback for a transport that is neither "proxy" nor "veltovpn"; it has no "split" entry.
constexpr S kModePolicy[] = {
    {"global", {}, "proxy everything"},
    {"gfwlist", {}, "proxy GFWList; direct the rest"},
    {"direct-region",
     {"bypass-region", "bypass"},
     "default proxy; direct <cc> (two-letter country code)"},
    {"proxy-region", {}, "default direct; proxy <cc> (two-letter country code)"},
};
constexpr S kSplitDefault[] = {{"default", {}, "choose the fallback route"}};
constexpr S kProxySplitRoute[] = {
    {"direct", {}, "fallback direct; proxy explicit sources"},
    {"proxy", {}, "fallback proxy; direct explicit sources"},
};
constexpr S kVeltoVPNSplitRoute[] = {
    {"direct", {}, "fallback direct; tunnel explicit sources"},
    {"tunnel", {"proxy"}, "fallback tunnel; direct explicit sources"},
};
constexpr S kProxySplitDirectOption[] = {
    {"proxy-region", {}, "proxy <cc> (two-letter country code)"},
    {"gfwlist", {}, "proxy GFWList domains"},
};
constexpr S kProxySplitProxyOption[] = {
    {"direct-region", {"bypass-region", "bypass"}, "direct <cc> (two-letter country code)"},
    {"gfwlist", {}, "proxy GFWList domains"},
};
// The two custom-rules words exclude each other, so modeVeltoVPNSplitOptionSpecs drops both as
// soon as one is typed.
constexpr S kVeltoVPNSplitDirectOption[] = {
    {"tunnel-region", {"proxy-region"}, "tunnel <cc> (two-letter country code)"},
    {"gfwlist", {}, "route GFWList domains through tunnel"},
    {"custom-rules", {}, "load split/rules/*.txt (default)"},
    {"exclude-custom-rules", {}, "skip split/rules/*.txt"},
};
constexpr S kVeltoVPNSplitTunnelOption[] = {
    {"direct-region", {"bypass-region", "bypass"}, "direct <cc> (two-letter country code)"},
    {"gfwlist", {}, "route GFWList domains through tunnel"},
    {"custom-rules", {}, "load split/rules/*.txt (default)"},
    {"exclude-custom-rules", {}, "skip split/rules/*.txt"},
};
constexpr S kCountryCode[] = {
    {"<country-code>", {}, "two-letter country code, e.g. us or in", true}};
// Used after a split region option, which takes a list, whereas kCountryCode follows a region
// policy, which takes one code.
constexpr S kCountryCodes[] = {
    {"<cc>", {}, "two-letter country code; comma-separated or repeatable", true}};

std::string lowerTrim(std::string_view w) { return unicode::ToLower(unicode::TrimSpace(w)); }
// Compares whole words after trimming and lower-casing the typed one, so the words in set must be
// lower case.
bool anyWord(const wordList& words, std::initializer_list<std::string_view> set) {
  for (const auto& w : words) {
    std::string l = lowerTrim(w);
    for (auto s : set) {
      if (l == s) return true;
    }
  }
  return false;
}

// The shared shape of the proxy and veltovpn rules; they differ only in their tables.
struct modeTransportRules {
  // The canonical transport name; it selects the policy table when checking whether a policy needs
  // a region.
  std::string_view Transport;
  std::string_view Kind;
  CommandTable Policies;
  CommandTable Routes;
  // Whether "tunnel" is accepted as a route word and read as "proxy".
  bool TunnelIsRoute;
  // Tells whether a word is a region option, after which country codes are due.
  bool (*RegionOption)(std::string_view);
  // Gets the route as "proxy" or "direct", never "tunnel", and only the words after the route.
  specList (*Options)(std::string_view, const wordList&);
};

// Here pos starts at the policy, with the transport already removed. For "mode veltovpn split
// default tunnel direct-region" it holds four words: the route becomes "proxy", the last word is a
// region option, and country codes are offered.
specList transportCompletionSpecs(const modeTransportRules& r, const wordList& pos,
                                  const specList& tail) {
  if (pos.empty()) return joinSpecs({specsOf(r.Policies), tail});
  auto policy = resolveCommandToken(r.Kind, pos[0], r.Policies);
  // A blank or unresolvable policy word gets the whole policy table again instead of nothing.
  if (!policy || policy->empty()) return joinSpecs({specsOf(r.Policies), tail});
  if (*policy == "split") {
    if (pos.size() == 1 || !unicode::EqualFold(pos[1], "default")) {
      return joinSpecs({specsOf(kSplitDefault), tail});
    }
    if (pos.size() == 2) return joinSpecs({specsOf(r.Routes), tail});
    const std::string route = splitRouteCompletionToken(pos[2], r.TunnelIsRoute);
    if (route.empty()) return joinSpecs({specsOf(r.Routes), tail});
    // Only the last word counts: after "direct-region us" it is "us", so the options come back,
    // although more codes could still follow.
    if (pos.size() >= 4 && r.RegionOption(pos.back()))
      return joinSpecs({specsOf(kCountryCodes), tail});
    return joinSpecs({r.Options(route, wordList(pos.begin() + 3, pos.end())), tail});
  }
  // Once a second word is there the region is taken as given, and only the tail remains.
  if (pos.size() == 1 && modePolicyTokenRequiresRegionForTransport(r.Transport, pos[0])) {
    return joinSpecs({specsOf(kCountryCode), tail});
  }
  return tail;
}

// The initialisers are positional and must keep the field order of modeTransportRules.
const modeTransportRules kProxyRules{
    "proxy", "mode proxy policy",         kModeProxyPolicy,         kProxySplitRoute,
    false,   proxySplitRegionOptionToken, modeProxySplitOptionSpecs};
const modeTransportRules kVeltoVPNRules{
    "veltovpn", "mode veltovpn policy",         kModeVeltoVPNPolicy,         kVeltoVPNSplitRoute,
    true,       veltoVPNSplitRegionOptionToken, modeVeltoVPNSplitOptionSpecs};

}  // namespace

const CommandTable modeProxyPolicySpecs = kModeProxyPolicy;
const CommandTable modeVeltoVPNPolicySpecs = kModeVeltoVPNPolicy;
const CommandTable modePolicySpecs = kModePolicy;
const CommandTable countryCodePlaceholder = kCountryCode;
const CommandTable countryCodesPlaceholder = kCountryCodes;

// The first word is dropped as the command itself; the check for an empty list keeps begin() + 1
// within range. The tail is computed from rest rather than pos, so that it sees the words before
// positionalCompletionFields has filtered them.
specList modeCompletionSpecs(const wordList& words) {
  const wordList rest = words.empty() ? wordList{} : wordList(words.begin() + 1, words.end());
  const wordList pos = positionalCompletionFields(rest);
  const specList tail = jsonTail(rest);
  if (pos.empty()) return joinSpecs({specsOf(modeTransportSpecs), tail});
  const std::string t = lowerTrim(pos[0]);
  if (pos.size() == 1) {
    // Transports are matched in full here, ignoring case and outer blanks, so a partial word such
    // as "prox" gets the transport table. "auto" and "wireguard" take no policy and leave just the
    // tail.
    if (t == "auto" || t == "wireguard") return tail;
    if (t == "proxy") return joinSpecs({specsOf(kModeProxyPolicy), tail});
    if (t == "veltovpn") return joinSpecs({specsOf(kModeVeltoVPNPolicy), tail});
    return joinSpecs({specsOf(modeTransportSpecs), tail});
  }
  const wordList after(pos.begin() + 1, pos.end());
  if (t == "proxy") return modeProxyCompletionSpecs(after, tail);
  if (t == "veltovpn") return modeVeltoVPNCompletionSpecs(after, tail);
  return tail;
}

specList modeProxyCompletionSpecs(const wordList& positional, const specList& tail) {
  return transportCompletionSpecs(kProxyRules, positional, tail);
}

specList modeVeltoVPNCompletionSpecs(const wordList& positional, const specList& tail) {
  return transportCompletionSpecs(kVeltoVPNRules, positional, tail);
}

// A route other than "proxy" or "direct" gives an empty table and so no suggestions. "gfwlist"
// disappears once typed because repeating it adds nothing, but region options stay, since the
// parser appends the codes of repeated ones.
specList modeProxySplitOptionSpecs(std::string_view route, const wordList& words) {
  CommandTable table = route == "proxy"    ? CommandTable(kProxySplitProxyOption)
                       : route == "direct" ? CommandTable(kProxySplitDirectOption)
                                           : CommandTable();
  const bool gfw = anyWord(words, {"gfwlist"});
  specList out;
  for (const auto& s : table) {
    if (gfw && s.Canonical == "gfwlist") continue;
    out.push_back(s);
  }
  return out;
}

// The route "proxy" selects the tunnel table, because splitRouteCompletionToken has already turned
// "tunnel" into "proxy".
specList modeVeltoVPNSplitOptionSpecs(std::string_view route, const wordList& words) {
  CommandTable table = route == "proxy"    ? CommandTable(kVeltoVPNSplitTunnelOption)
                       : route == "direct" ? CommandTable(kVeltoVPNSplitDirectOption)
                                           : CommandTable();
  const bool gfw = anyWord(words, {"gfwlist"});
  const bool rules = anyWord(words, {"custom-rules", "exclude-custom-rules"});
  specList out;
  for (const auto& s : table) {
    if (gfw && s.Canonical == "gfwlist") continue;
    if (rules && (s.Canonical == "custom-rules" || s.Canonical == "exclude-custom-rules")) continue;
    out.push_back(s);
  }
  return out;
}

// An empty result means the word is no route for this transport: "Tunnel" gives "proxy" for
// veltovpn and "" for proxy.
std::string splitRouteCompletionToken(std::string_view word, bool tunnel_is_route) {
  const std::string w = lowerTrim(word);
  if (w == "proxy" || w == "direct") return w;
  if (w == "tunnel" && tunnel_is_route) return "proxy";
  return "";
}

bool proxySplitRegionOptionToken(std::string_view word) {
  const std::string w = lowerTrim(word);
  return w == "bypass" || w == "proxy-region" || w == "bypass-region" || w == "direct-region";
}

bool veltoVPNSplitRegionOptionToken(std::string_view word) {
  return proxySplitRegionOptionToken(word) || lowerTrim(word) == "tunnel-region";
}

// Compares the resolved names, so "bypass" and "direct-region" both count through "bypass-region".
// A word that does not resolve needs no region.
bool modePolicyTokenRequiresRegionForTransport(std::string_view transport, std::string_view word) {
  auto p = resolveModePolicyArgumentForTransport(transport, word);
  return p && (*p == "bypass-region" || *p == "proxy-region");
}

// Translates from the words of the tables to the policy names the parser works with. Under
// veltovpn, "bypass" resolves to "direct-region" and returns "bypass-region"; "proxy-region"
// resolves to "tunnel-region" and returns as "proxy-region". Callers must therefore test for the
// two returned names, not the canonical table words.
Result<std::string> resolveModePolicyArgumentForTransport(std::string_view transport,
                                                          std::string_view policy) {
  CommandTable table = transport == "proxy"      ? modeProxyPolicySpecs
                       : transport == "veltovpn" ? modeVeltoVPNPolicySpecs
                                                 : modePolicySpecs;
  auto r = resolveCommandToken("mode policy", policy, table);
  if (!r) return Fail(usageError("%v", r.error()));
  if (*r == "direct-region") return std::string("bypass-region");
  if (*r == "tunnel-region") return std::string("proxy-region");
  return r;
}

}  // namespace velto::app
