// A mode request's words checked and turned into the canonical values a mode switch stores.
// Transport and policy words are compared as received; region, local-network and route words
// are trimmed and lower-cased first. Every refusal wraps ErrInvalidInput.
#include <algorithm>

#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/connect/mode_policy.h"
#include "control/connect/mode_words.h"

namespace velto::control {

namespace {

Error invalid(const std::string& text) { return errors::Errorf("%w: %s", ErrInvalidInput, text); }

bool isRegionCode(std::string_view s) {
  return s.size() == 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] >= 'a' && s[1] <= 'z';
}

bool isProxyOrVPN(Transport t) { return t == Transport::kProxy || t == Transport::kVeltoVPN; }

// The checks both profile kinds share; `kind` is "" or "proxy " in the messages.
template <typename P>
Result<P> validateProfile(P p, std::string_view kind) {
  Result<std::vector<std::string>> direct =
      normalizeSplitProfileRegions("direct_regions", p.DirectRegions);
  if (!direct) return Fail(direct.error());
  Result<std::vector<std::string>> proxy =
      normalizeSplitProfileRegions("proxy_regions", p.ProxyRegions);
  if (!proxy) return Fail(proxy.error());
  p.DirectRegions = std::move(*direct);
  p.ProxyRegions = std::move(*proxy);
  p = p.Normalized();
  const Route route = routeOf(p.DefaultRoute);
  if (route != Route::kDirect && route != Route::kProxy) {
    return Fail(invalid(Sprintf("%ssplit default route must be direct or proxy", kind)));
  }
  if (route == Route::kDirect && !p.DirectRegions.empty()) {
    return Fail(
        invalid(Sprintf("%ssplit default direct accepts proxy-region, not direct-region", kind)));
  }
  if (route == Route::kProxy && !p.ProxyRegions.empty()) {
    return Fail(
        invalid(Sprintf("%ssplit default proxy accepts direct-region, not proxy-region", kind)));
  }
  return p;
}

// An explicit profile of its transport: validated, policy "split", and its LAN routing moved into
// the local network (an explicit local network still wins).
template <typename P>
Result<normalizedModeInput> explicitProfile(const P& profile, P normalizedModeInput::*slot,
                                            Result<P> (*validate)(const P&),
                                            std::string_view local_network,
                                            std::string_view current_lan) {
  Result<P> p = validate(profile);
  if (!p) return Fail(p.error());
  Result<state::LocalNetworkMode> lan =
      normalizeModeLocalNetwork(local_network, p->LANRouting.str(), current_lan);
  if (!lan) return Fail(lan.error());
  normalizedModeInput out;
  out.policy = "split";
  out.localNetwork = *lan;
  out.*slot = std::move(*p);
  (out.*slot).LANRouting = {};
  return out;
}

}  // namespace

Result<std::vector<std::string>> normalizeSplitProfileRegions(std::string_view field,
                                                              const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& value : in) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      const std::string_view piece = std::string_view(value).substr(start, comma - start);
      start = comma + 1;
      const std::string code = unicode::ToLower(unicode::TrimSpace(piece));
      if (code.empty()) continue;
      if (!isRegionCode(code)) {
        return Fail(errors::Errorf("%w: split %s contains invalid region %q", ErrInvalidInput,
                                   field, piece));
      }
      if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
    }
  }
  return out;
}

Result<state::SplitProfileState> validateVeltoVPNSplitProfile(const state::SplitProfileState& p) {
  return validateProfile(p, "");
}

Result<state::ProxySplitProfileState> validateProxySplitProfile(
    const state::ProxySplitProfileState& p) {
  return validateProfile(p, "proxy ");
}

Result<state::LocalNetworkMode> normalizeModeLocalNetwork(std::string_view requested,
                                                          std::string_view lan_routing,
                                                          std::string_view current) {
  if (!unicode::TrimSpace(requested).empty()) {
    auto [mode, ok] = state::NormalizeLocalNetworkMode(requested);
    if (!ok) return Fail(invalid("local_network value must be direct or protected"));
    return mode;
  }
  const Route route = routeOf(unicode::ToLower(unicode::TrimSpace(lan_routing)));
  if (route == Route::kProxy) return state::LocalNetworkMode(wordOf(LocalNetwork::kProtected));
  if (route == Route::kDirect) return state::LocalNetworkMode(wordOf(LocalNetwork::kDirect));
  if (auto [mode, ok] = state::NormalizeLocalNetworkMode(current); ok) return mode;
  return state::LocalNetworkMode("direct");
}

Result<std::pair<state::ModePolicy, std::string>> normalizeModePolicyInput(
    const state::ModeTransport& transport, const state::ModePolicy& policy,
    std::string_view region_in) {
  const std::string region = unicode::ToLower(unicode::TrimSpace(region_in));
  const std::string& t = transport.str();
  const std::string& p = policy.str();
  const Transport tr = transportOf(transport);
  const Policy po = policyOf(policy);
  if (tr == Transport::kAuto || tr == Transport::kWireGuard || tr == Transport::kOpenVPN) {
    if (!p.empty() || !region.empty()) {
      return Fail(invalid(Sprintf("mode %s does not accept proxy policy arguments", t)));
    }
    return std::pair{state::ModePolicy(wordOf(Policy::kGlobal)), std::string()};
  }
  if (!isProxyOrVPN(tr)) {
    return Fail(errors::Errorf("%w: unsupported mode transport %q", ErrInvalidInput, t));
  }
  if (po == Policy::kNone || po == Policy::kGlobal || po == Policy::kGFWList) {
    const std::string word = p.empty() ? std::string(wordOf(Policy::kGlobal)) : p;
    if (!region.empty()) {
      return Fail(invalid(Sprintf("mode %s policy %s does not accept region", t, word)));
    }
    return std::pair{state::ModePolicy(word), std::string()};
  }
  if (po == Policy::kProxyRegion || po == Policy::kBypassRegion) {
    if (region.empty()) return Fail(invalid(Sprintf("mode %s policy %s requires region", t, p)));
    return std::pair{policy, region};
  }
  return Fail(errors::Errorf("%w: unsupported mode %s policy %q", ErrInvalidInput, t, p));
}

Result<normalizedModeInput> normalizeModeInput(
    const state::ModeTransport& transport, const state::ModePolicy& policy, std::string_view region,
    std::string_view local_network, const state::SplitProfileState& split,
    const state::ProxySplitProfileState& proxy_split, const state::SplitProfileState& last_split,
    const state::ProxySplitProfileState& last_proxy_split, std::string_view current_lan) {
  Result<state::LocalNetworkMode> lan0 = normalizeModeLocalNetwork(local_network, "", current_lan);
  if (!lan0) return Fail(lan0.error());
  const Transport tr = transportOf(transport);
  if (!proxy_split.IsZero()) {
    if (tr != Transport::kProxy) {
      return Fail(invalid(Sprintf("mode %s does not accept proxy split profile", transport.str())));
    }
    return explicitProfile(proxy_split, &normalizedModeInput::proxySplitProfile,
                           validateProxySplitProfile, local_network, current_lan);
  }
  if (!split.IsZero()) {
    if (tr != Transport::kVeltoVPN) {
      return Fail(invalid(Sprintf("mode %s does not accept split profile", transport.str())));
    }
    return explicitProfile(split, &normalizedModeInput::splitProfile, validateVeltoVPNSplitProfile,
                           local_network, current_lan);
  }
  normalizedModeInput out;
  out.localNetwork = *lan0;
  if (isProxyOrVPN(tr) && policyOf(policy) == Policy::kSplit) {
    if (!unicode::TrimSpace(region).empty()) {
      return Fail(invalid(
          Sprintf("mode %s policy %s does not accept region", transport.str(), policy.str())));
    }
    out.policy = wordOf(Policy::kSplit);
    if (tr == Transport::kProxy) {
      state::ProxySplitProfileState p = last_proxy_split.Normalized();
      if (p.IsZero()) p = state::DefaultProxySplitProfile();
      Result<state::ProxySplitProfileState> v = validateProxySplitProfile(p);
      if (!v) return Fail(v.error());
      out.proxySplitProfile = std::move(*v);
      out.proxySplitProfile.LANRouting = {};
    } else {
      state::SplitProfileState p = last_split.Normalized();
      if (p.IsZero()) p = state::DefaultVeltoVPNSplitProfile();
      Result<state::SplitProfileState> v = validateVeltoVPNSplitProfile(p);
      if (!v) return Fail(v.error());
      out.splitProfile = std::move(*v);
      out.splitProfile.LANRouting = {};
    }
    return out;
  }
  Result<std::pair<state::ModePolicy, std::string>> pr =
      normalizeModePolicyInput(transport, policy, region);
  if (!pr) return Fail(pr.error());
  auto& [p, r] = *pr;
  if (tr == Transport::kProxy) {
    Result<state::ProxySplitProfileState> v =
        validateProxySplitProfile(state::ProxySplitProfileForPolicy(p, r).Normalized());
    if (!v) return Fail(v.error());
    out.policy = wordOf(Policy::kSplit);
    out.proxySplitProfile = std::move(*v);
    out.proxySplitProfile.LANRouting = {};
    return out;
  }
  out.policy = p;
  if (tr == Transport::kVeltoVPN) {
    out.region = r;
    out.splitProfile = state::SplitProfileForPolicy(p, r).Normalized();
  }
  return out;
}

bool proxySplitProfilesEqual(const state::ProxySplitProfileState& a,
                             const state::ProxySplitProfileState& b) {
  state::ProxySplitProfileState x = a.Normalized(), y = b.Normalized();
  return x.DefaultRoute == y.DefaultRoute && x.DirectRegions == y.DirectRegions &&
         x.ProxyRegions == y.ProxyRegions && x.GFWList == y.GFWList;
}

}  // namespace velto::control
