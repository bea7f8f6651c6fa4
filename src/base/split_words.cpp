/*
 * Cleans the words of the split settings and turns a profile into command text. Route and Regions
 * accept raw input and drop what they do not recognise. The command functions take a ProfileWords
 * already in that cleaned form and copy its words as they stand. Both full commands are built from
 * one shared word list and differ in the route and region keywords passed to it. No state is kept
 * between calls.
 */
#include "base/split_words.h"

#include <unordered_set>

#include "base/join.h"
#include "base/unicode.h"

namespace velto::splitwords {
namespace {

// The words both kinds of full command share; `route` and `tunnel_regions` differ per kind.
std::vector<std::string> FullCommandWords(const ProfileWords& p, std::string_view transport,
                                          std::string route, std::string_view tunnel_regions) {
  std::vector<std::string> words = {"mode", std::string(transport), "split", "default",
                                    std::move(route)};
  if (!p.directRegions.empty()) {
    words.push_back("direct-region");
    words.push_back(JoinStrings(p.directRegions, ","));
  }
  if (!p.proxyRegions.empty()) {
    words.push_back(std::string(tunnel_regions));
    words.push_back(JoinStrings(p.proxyRegions, ","));
  }
  if (p.gfwlist) words.push_back("gfwlist");
  return words;
}

}  // namespace

std::string Route(std::string_view route) {
  std::string r = unicode::ToLower(unicode::TrimSpace(route));
  if (r == "proxy" || r == "direct") return r;
  return {};
}

std::vector<std::string> Regions(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  std::unordered_set<std::string> seen;
  for (const std::string& entry : entries) {
    size_t start = 0;
    // The bound includes entry.size(), so an entry without a comma still gives its one piece. In
    // "CN, us" the pieces start at 0 and 3; the next start is 7, past the size of 6, and the loop
    // ends.
    while (start <= entry.size()) {
      size_t comma = entry.find(',', start);
      if (comma == std::string::npos) comma = entry.size();
      std::string code = unicode::ToLower(
          unicode::TrimSpace(std::string_view(entry).substr(start, comma - start)));
      start = comma + 1;
      bool letters =
          code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
      // The letter test comes first, so empty or malformed pieces never reach seen. That set spans
      // all entries: "CN" in one and "cn" in another give one code.
      if (!letters || !seen.insert(code).second) continue;
      out.push_back(std::move(code));
    }
  }
  return out;
}

}  // namespace velto::splitwords

namespace velto::splitwords {

std::string VeltoVPNFullCommand(const ProfileWords& p) {
  if (p.defaultRoute.empty()) return "";
  // A profile says "proxy" where this command says "tunnel", and the region keyword follows suit.
  const std::string route = p.defaultRoute == "proxy" ? "tunnel" : p.defaultRoute;
  std::vector<std::string> words = FullCommandWords(p, "veltovpn", route, "tunnel-region");
  words.push_back(p.customRules ? "custom-rules" : "exclude-custom-rules");
  return JoinStrings(words, " ");
}

std::string VeltoVPNShortCommand(const ProfileWords& p) {
  // Each preset fixes every field, so one differing field gives an empty result. Default "proxy"
  // with direct region cn, gfwlist and custom rules gives "mode veltovpn direct-region cn"; add a
  // proxy region and only the full command can express the profile.
  bool direct = !p.directRegions.empty(), tunnel = !p.proxyRegions.empty();
  if (p.defaultRoute == "direct" && !direct && !tunnel && p.gfwlist && p.customRules) {
    return "mode veltovpn gfwlist";
  }
  if (p.defaultRoute == "proxy" && direct && !tunnel && p.gfwlist && p.customRules) {
    return "mode veltovpn direct-region " + JoinStrings(p.directRegions, ",");
  }
  if (p.defaultRoute == "direct" && !direct && tunnel && !p.gfwlist && p.customRules) {
    return "mode veltovpn tunnel-region " + JoinStrings(p.proxyRegions, ",");
  }
  return "";
}

std::string ProxyFullCommand(const ProfileWords& p) {
  if (p.defaultRoute.empty()) return "";
  return JoinStrings(FullCommandWords(p, "proxy", p.defaultRoute, "proxy-region"), " ");
}

}  // namespace velto::splitwords
