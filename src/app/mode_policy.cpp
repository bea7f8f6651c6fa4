// The mode policy parser: presets through the policy tables of the hints, explicit split profiles
// word by word.
#include "app/mode_policy.h"

#include "app/app.h"
#include "app/completion.h"
#include "base/unicode.h"

namespace velto::app {

namespace {

// Turns the words after the transport into a policy, a region and a split profile.
// parseModePolicyArgs sends an explicit "split" to parseSplitOptions, which reads the route and
// then the options, leaving country codes to parseSplitRegionList. Other words are presets,
// resolved through the completion tables and expanded into a profile by the state functions.
// Nothing is stored here; applyMode takes the result and builds the request from it.
std::string lowerTrimmed(std::string_view w) { return unicode::ToLower(unicode::TrimSpace(w)); }

// Expects a name already resolved by resolveModePolicyArgumentForTransport; "direct-region" or
// "tunnel-region" would not match.
bool isRegionPolicy(std::string_view p) { return p == "proxy-region" || p == "bypass-region"; }

// The walk shared by both split forms; `veltovpn` picks the words and messages of that form.
template <typename Profile>
Result<Profile> parseSplitOptions(const std::vector<std::string>& words, bool veltovpn) {
  const std::string_view transport = veltovpn ? "veltovpn" : "proxy";
  // A bare "split" gives a zero profile, before CustomRules is set. chosenProfile relies on that
  // to fall back to the remembered profile or the default one.
  if (words.empty()) return Profile{};
  if (words.size() < 2 || !unicode::EqualFold(words[0], "default")) {
    return Fail(usageError(veltovpn ? "mode veltovpn split expects default direct or default tunnel"
                                    : "mode proxy split expects default direct or default proxy"));
  }
  Result<std::string> route =
      veltovpn ? parseVeltoVPNSplitRouteToken("split default route", words[1])
               : parseProxySplitRouteToken("proxy split default route", words[1]);
  if (!route) return Fail(route.error());
  Profile p;
  p.DefaultRoute = *route;
  // Custom rules are on unless excluded. The requires test lets the one template also serve a
  // profile type without this field.
  if constexpr (requires { p.CustomRules; }) p.CustomRules = true;
  bool saw_custom = false, saw_exclude = false, saw_tunnel_lan = false, saw_direct_lan = false;
  const std::string_view tunnel_word = veltovpn ? "tunnel" : "proxy";
  const std::string lan_conflict = veltovpn ? "direct-lan and tunnel-lan cannot be used together"
                                            : "direct-lan and proxy-lan cannot be used together";
  // The loop header has no increment because a region option takes a varying number of words and
  // jumps to list->Next; the other options advance by one at the bottom.
  for (size_t i = 2; i < words.size();) {
    const std::string w = lowerTrimmed(words[i]);
    const bool direct_region = w == "direct-region" || w == "bypass-region" || w == "bypass";
    const bool tunnel_region = w == "proxy-region" || (veltovpn && w == "tunnel-region");
    if (direct_region || tunnel_region) {
      // A region option must go against the default route: with "default direct" a direct region
      // would change nothing, so only the proxied kind is accepted, and the reverse holds for
      // "default proxy".
      if (direct_region && *route == "direct") {
        return Fail(usageError("mode %s split default direct accepts %s-region, not direct-region",
                               transport, tunnel_word));
      }
      if (tunnel_region && *route == "proxy") {
        return Fail(usageError("mode %s split default %s accepts direct-region, not %s-region",
                               transport, tunnel_word, tunnel_word));
      }
      Result<splitRegionList> list = parseSplitRegionList(words, i + 1);
      if (!list) return Fail(list.error());
      auto& into = direct_region ? p.DirectRegions : p.ProxyRegions;
      // Appending lets the option be repeated: "direct-region us direct-region in" collects both
      // us and in.
      into.insert(into.end(), list->Regions.begin(), list->Regions.end());
      i = list->Next;
      continue;
    }
    if (w == "gfwlist") {
      p.GFWList = true;
    } else if (veltovpn && (w == "custom-rules" || w == "exclude-custom-rules")) {
      const bool exclude = w == "exclude-custom-rules";
      // Each word checks the flag of its opposite, so repeating the same word is accepted and only
      // the mix fails.
      if (exclude ? saw_custom : saw_exclude) {
        return Fail(usageError("custom-rules and exclude-custom-rules cannot be used together"));
      }
      (exclude ? saw_exclude : saw_custom) = true;
      if constexpr (requires { p.CustomRules; }) p.CustomRules = !exclude;
    } else if (w == "proxy-lan" || (veltovpn && w == "tunnel-lan")) {
      if (saw_direct_lan) return Fail(usageError("%s", lan_conflict));
      saw_tunnel_lan = true;
      // "tunnel-lan" and "proxy-lan" share the value "proxy", which applyMode later turns into the
      // local network "protected".
      p.LANRouting = "proxy";
    } else if (w == "direct-lan" || w == "bypass-lan") {
      if (saw_tunnel_lan) return Fail(usageError("%s", lan_conflict));
      saw_direct_lan = true;
      p.LANRouting = "direct";
    } else {
      return Fail(usageError("unknown %s split option %q", transport, words[i]));
    }
    ++i;
  }
  return p.Normalized();
}

}  // namespace

// Marks where a region list ends, for both transports. An option missing here would be read as a
// country code and rejected after a region option. In the proxy form "tunnel-lan" also ends the
// list, and parseSplitOptions then reports it as unknown.
bool isVeltoVPNSplitOptionToken(std::string_view word) {
  static constexpr std::string_view kOptions[] = {
      "bypass",        "gfwlist",       "proxy-lan",     "bypass-lan",
      "direct-lan",    "tunnel-lan",    "custom-rules",  "proxy-region",
      "bypass-region", "direct-region", "tunnel-region", "exclude-custom-rules"};
  const std::string w = lowerTrimmed(word);
  for (std::string_view o : kOptions) {
    if (w == o) return true;
  }
  return false;
}

// Reads codes from start until a word that cannot belong to the list. With "us,in gb gfwlist" it
// returns us, in and gb, and Next is the index of "gfwlist".
Result<splitRegionList> parseSplitRegionList(const std::vector<std::string>& words, size_t start) {
  splitRegionList out;
  size_t i = start;
  for (; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (unicode::TrimSpace(w).empty() || w.starts_with("-") || isVeltoVPNSplitOptionToken(w)) break;
    size_t from = 0;
    // Splits at commas without skipping empty pieces, so "us," fails on the empty piece after the
    // comma.
    while (true) {
      const size_t comma = w.find(',', from);
      const std::string_view piece =
          w.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
      const std::string code = lowerTrimmed(piece);
      // Checks the form only: two ASCII letters after trimming and lower-casing, not whether such
      // a country exists.
      const bool ok =
          code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
      if (!ok) return Fail(usageError("invalid split region %q", piece));
      out.Regions.push_back(code);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  // Reached with no codes when the option is the last word or another option follows at once, as
  // in "direct-region gfwlist".
  if (out.Regions.empty()) return Fail(usageError("region option requires at least one region"));
  out.Next = i;
  return out;
}

// Both "tunnel" and "proxy" are stored as "proxy", so later code has just two route values to
// compare.
Result<std::string> parseVeltoVPNSplitRouteToken(std::string_view label, std::string_view word) {
  const std::string w = lowerTrimmed(word);
  if (w == "direct") return w;
  if (w == "tunnel" || w == "proxy") return std::string("proxy");
  return Fail(usageError("%s must be direct or tunnel", label));
}

Result<std::string> parseProxySplitRouteToken(std::string_view label, std::string_view word) {
  const std::string w = lowerTrimmed(word);
  if (w == "direct" || w == "proxy") return w;
  return Fail(usageError("%s must be direct or proxy", label));
}

Result<state::SplitProfileState> parseVeltoVPNSplitProfileArgs(
    const std::vector<std::string>& words) {
  return parseSplitOptions<state::SplitProfileState>(words, true);
}

Result<state::ProxySplitProfileState> parseProxySplitProfileArgs(
    const std::vector<std::string>& words) {
  return parseSplitOptions<state::ProxySplitProfileState>(words, false);
}

Result<modePolicyArgs> parseModePolicyArgs(std::string_view transport,
                                           const std::vector<std::string>& words) {
  const bool veltovpn = transport == "veltovpn";
  modePolicyArgs out;
  // Only the full word, in either case, opens an explicit profile.
  if (!words.empty() && unicode::EqualFold(words[0], "split")) {
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    out.Policy = "split";
    if (veltovpn) {
      auto p = parseVeltoVPNSplitProfileArgs(rest);
      if (!p) return Fail(p.error());
      out.SplitProfile = std::move(*p);
    } else {
      auto p = parseProxySplitProfileArgs(rest);
      if (!p) return Fail(p.error());
      out.ProxySplitProfile = std::move(*p);
    }
    return out;
  }
  // No policy word at all means global.
  std::string policy = "global";
  if (words.size() > 2) {
    return Fail(usageError("mode %s accepts at most two policy arguments", transport));
  }
  if (!words.empty()) {
    Result<std::string> resolved = resolveModePolicyArgumentForTransport(transport, words[0]);
    if (!resolved) return Fail(resolved.error());
    if (words.size() == 1) {
      if (isRegionPolicy(*resolved)) {
        return Fail(usageError("mode %s %s requires <region>", transport, *resolved));
      }
      // An abbreviation of "split", or a blank word, is the global policy.
      if (*resolved == "gfwlist") policy = *resolved;
    } else {
      if (!isRegionPolicy(*resolved)) {
        return Fail(usageError("mode %s %s does not accept <region>", transport, *resolved));
      }
      out.Region = lowerTrimmed(words[1]);
      // A blank second word gets the same error as a missing one.
      if (out.Region.empty()) {
        return Fail(usageError("mode %s %s requires <region>", transport, *resolved));
      }
      policy = *resolved;
    }
  }
  if (veltovpn) {
    out.Policy = policy;
    // The preset's name and region stay beside the profile made from them. When that profile is
    // not zero, applyMode still sends "split" with no region.
    out.SplitProfile = state::SplitProfileForPolicy(out.Policy, out.Region).Normalized();
    return out;
  }
  // Global for proxy carries no profile, which keeps applyMode from changing the policy to
  // "split".
  if (policy == "global") {
    out.Policy = "global";
    out.Region.clear();
    return out;
  }
  // For proxy the remaining presets exist only as split profiles: "bypass us" becomes the profile
  // for "bypass-region" and "us" under the policy "split". The region must be passed on before it
  // is cleared.
  out.ProxySplitProfile = state::ProxySplitProfileForPolicy(policy, out.Region).Normalized();
  out.Policy = "split";
  out.Region.clear();
  return out;
}

}  // namespace velto::app
