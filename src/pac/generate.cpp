// Script generation. Five templates (embedded, overridable from the ACL assets directory):
//
//   template-global.pac            everything by proxy but plain names, loopback, LAN, direct
//                                  domains; names are never resolved
//   template-global-proxy-lan.pac  the same with the LAN through the proxy
//   template-gfwlist.pac           rule-matched URLs, unresolvable names and the proxy zone by
//                                  proxy; the rest direct
//   template-bypass-lan.pac        rule-matched URLs, unresolvable names by proxy; the direct zone
//                                  (loopback, LAN) direct; the rest by proxy
//   template-proxy-lan.pac         as bypass-lan with only the loopback in the direct zone
//
// Each holds "__PROXY__" and the lists that the generator may refill, each a literal between "["
// and "];" after its marker: "var rules =", "var directIpZone =", "var proxyIpZone =". A list
// keeps its shipped entries only while nothing is injected into it.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/unicode.h"
#include "embeddata/embeddata.h"
#include "pac/internal.h"
#include "platform/file/atomic_file.h"

namespace velto::pac {

namespace {

constexpr std::string_view kRulesMarker = "var rules =";
constexpr std::string_view kDirectZoneMarker = "var directIpZone =";
constexpr std::string_view kProxyZoneMarker = "var proxyIpZone =";

constexpr std::string_view kAllDirect =
    "function FindProxyForURL(url, host) {\n    return \"DIRECT\";\n}\n";

// What one script is made of.
struct Plan {
  std::string template_name;
  std::string rules;
  std::string zone;
  std::string_view zone_marker;
  bool skip_zone = false;
};

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The template override in the ACL assets directory, its older name there, then the embedded one.
Result<std::string> readPACTemplate(const std::string& name) {
  const std::string dir = config::ACLAssetsDir() + "/pac/";
  std::vector<std::string> candidates = {dir + name};
  if (name == "template-global.pac") candidates.push_back(dir + "whitepac_copy");
  if (name == "template-gfwlist.pac") candidates.push_back(dir + "template-gfwlist.txt");
  if (name == "template-bypass-lan.pac") candidates.push_back(dir + "template.txt");
  for (const std::string& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream all;
    all << in.rdbuf();
    if (!in.bad()) return all.str();
  }
  if (std::optional<std::string_view> embedded = embeddata::Read("pac/" + name)) {
    return std::string(*embedded);
  }
  return Fail(errors::Errorf("read pac template %s: %w", name,
                             Error::New("open embeddata/pac/" + name + ": file does not exist")));
}

Plan GlobalPlan(bool lan_through_proxy) {
  return Plan{lan_through_proxy ? "template-global-proxy-lan.pac" : "template-global.pac"};
}

Result<std::string> RegionZones(const std::vector<std::string>& regions, const config::Paths& paths,
                                const BuildOptions& opts) {
  std::string out;
  for (const std::string& code : state::normalizeSplitRegions(regions)) {
    auto zone = detail::renderRegionZone(code, paths, opts);
    if (!zone) return Fail(zone.error());
    out += zone->first;
  }
  return out;
}

// The script of a stored (or preset) proxy split profile; nullopt for the fixed all-direct one.
Result<std::optional<Plan>> SplitProfilePlan(const state::ProxySplitProfileState& stored,
                                             const config::Paths& paths, const BuildOptions& opts) {
  const state::ProxySplitProfileState p = stored.Normalized();
  const bool lan_proxy = p.LANRouting == "proxy";
  auto rules = [&]() -> Result<std::string> {
    if (!p.GFWList) return std::string();
    return detail::readGFWListRules(paths, opts);
  };
  if (p.DefaultRoute == "proxy") {
    if (p.DirectRegions.empty() && !p.GFWList) return std::optional<Plan>(GlobalPlan(lan_proxy));
    Plan plan{lan_proxy ? "template-proxy-lan.pac" : "template-bypass-lan.pac"};
    auto r = rules();
    if (!r) return Fail(r.error());
    plan.rules = std::move(*r);
    auto zones = RegionZones(p.DirectRegions, paths, opts);
    if (!zones) return Fail(zones.error());
    plan.zone = (lan_proxy ? detail::LoopbackZone() : detail::DirectLANZone()) + *zones;
    plan.zone_marker = kDirectZoneMarker;
    return std::optional<Plan>(std::move(plan));
  }
  if (p.DefaultRoute == "direct") {
    Plan plan{"template-gfwlist.pac"};
    auto r = rules();
    if (!r) return Fail(r.error());
    plan.rules = std::move(*r);
    auto zones = RegionZones(p.ProxyRegions, paths, opts);
    if (!zones) return Fail(zones.error());
    plan.zone = (lan_proxy ? detail::LANZone() : std::string()) + *zones;
    plan.zone_marker = kProxyZoneMarker;
    if (unicode::TrimSpace(plan.rules).empty() && unicode::TrimSpace(plan.zone).empty()) {
      return std::optional<Plan>();
    }
    return std::optional<Plan>(std::move(plan));
  }
  return std::optional<Plan>(GlobalPlan(false));
}

Result<std::optional<Plan>> PlanFor(const config::Paths& paths, const state::ModeState& mode,
                                    const BuildOptions& opts) {
  if (mode.Transport == "proxy") {
    state::ProxySplitProfileState profile = mode.EffectiveProxySplitProfile();
    if (!profile.IsZero()) return SplitProfilePlan(profile, paths, opts);
  }
  const bool lan = mode.ProxyLAN;
  if (mode.Policy == "proxy-region" || mode.Policy == "bypass-region") {
    const bool proxy_region = mode.Policy == "proxy-region";
    Plan plan;
    auto rules = detail::readGFWListRules(paths, opts);
    if (!rules) return Fail(rules.error());
    plan.rules = std::move(*rules);
    auto zone = detail::renderRegionZone(mode.Region, paths, opts);
    if (!zone) return Fail(zone.error());
    auto& [text, missing] = *zone;
    if (proxy_region) {
      plan.template_name = "template-gfwlist.pac";
      plan.zone = text + (lan ? detail::LANZone() : std::string());
      plan.zone_marker = kProxyZoneMarker;
      plan.skip_zone = missing && unicode::TrimSpace(plan.zone).empty();
    } else {
      plan.template_name = lan ? "template-proxy-lan.pac" : "template-bypass-lan.pac";
      plan.zone = text;
      plan.zone_marker = kDirectZoneMarker;
      plan.skip_zone = missing;
    }
    return std::optional<Plan>(std::move(plan));
  }
  if (mode.Policy == "gfwlist") {
    Plan plan{"template-gfwlist.pac"};
    auto rules = detail::readGFWListRules(paths, opts);
    if (!rules) return Fail(rules.error());
    plan.rules = std::move(*rules);
    plan.zone = lan ? detail::LANZone() : std::string();
    plan.zone_marker = kProxyZoneMarker;
    return std::optional<Plan>(std::move(plan));
  }
  return std::optional<Plan>(GlobalPlan(lan));
}

Result<std::string> renderPAC(const Plan& plan, const ProxyEndpoint& ep) {
  Result<std::string> tmpl = readPACTemplate(plan.template_name);
  if (!tmpl) return Fail(tmpl.error());
  // The values go into string literals of templates that may be overridden with any quoting:
  // escaped whatever the endpoint holds.
  const std::string address = ep.PACAddress();
  std::string text =
      ReplaceAll(std::move(*tmpl), "__PROXY__",
                 detail::EscapeJSString(Sprintf("PROXY %s; SOCKS %s;", address, address)));
  text = ReplaceAll(std::move(text), "__HOST__", detail::EscapeJSString(ep.Host));
  text = ReplaceAll(std::move(text), "__PORT__", std::to_string(ep.Port));
  text = ReplaceAll(std::move(text), "__REPLACE__WITH__URL__", "");
  // The zone goes in before the rules: rule texts come from the network, and a rule that holds
  // a zone marker must not be where the zone's marker is looked for.
  if (!plan.skip_zone && !plan.zone_marker.empty()) {
    auto zoned = detail::InjectSection(std::move(text), plan.zone_marker, plan.zone);
    if (!zoned) return Fail(zoned.error());
    text = std::move(*zoned);
  }
  return detail::InjectSection(std::move(text), kRulesMarker, plan.rules);
}

}  // namespace

namespace detail {

Result<std::string> InjectSection(std::string text, std::string_view marker,
                                  std::string_view section) {
  if (unicode::TrimSpace(section).empty()) return text;
  size_t at = text.find(marker);
  if (at == std::string::npos) {
    return Fail(errors::Errorf("marker %q not found in pac template", marker));
  }
  size_t open = text.find('[', at + marker.size());
  size_t close = text.find("];", at + marker.size());
  if (open == std::string::npos || close == std::string::npos || open > close) {
    return Fail(errors::Errorf("marker %q has invalid list section", marker));
  }
  std::string out;
  out.reserve(open + 2 + section.size() + (text.size() - close));
  out.append(text, 0, open + 1);
  out += '\n';
  out += section;
  out.append(text, close, std::string::npos);
  return out;
}

}  // namespace detail

Result<std::string> buildPACContent(std::string_view proxy_host, int proxy_port,
                                    const config::Paths& paths, const state::ModeState& mode,
                                    const BuildOptions& opts) {
  auto plan = PlanFor(paths, mode, opts);
  if (!plan) return Fail(plan.error());
  if (!*plan) return std::string(kAllDirect);
  return renderPAC(**plan, ProxyEndpoint{std::string(proxy_host), proxy_port});
}

Result<std::string> BuildCurrentWithOptions(const config::Paths& paths,
                                            const state::ModeState& mode,
                                            const std::vector<state::Listener>& listeners,
                                            const BuildOptions& opts) {
  auto ep = proxyEndpointFromListeners(listeners, std::nullopt);
  if (!ep) return Fail(ep.error());
  return buildPACContent(ep->Host, ep->Port, paths, mode, opts);
}

Status WriteCurrent(const config::Paths& paths, std::string_view script) {
  if (Status s = config::EnsurePaths(paths); !s) return s;
  platform::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.what = "pac file";
  return platform::WriteFileAtomic(config::ProxyPACFile(paths), script, opts);
}

Status GenerateCurrentWithOptions(const config::Paths& paths, const state::ModeState& mode,
                                  const std::vector<state::Listener>& listeners,
                                  const BuildOptions& opts) {
  auto script = BuildCurrentWithOptions(paths, mode, listeners, opts);
  if (!script) return Fail(script.error());
  return WriteCurrent(paths, *script);
}

}  // namespace velto::pac
