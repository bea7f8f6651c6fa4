#include "engine/split/builder.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "base/format.h"
#include "base/split_words.h"
#include "base/unicode.h"
#include "engine/split/compile.h"
#include "engine/split/rule_text.h"
#include "netaddr/prefix.h"
#include "platform/file/atomic_file.h"
#include "protocol/protocol.h"

namespace velto::split {

namespace fs = std::filesystem;

namespace {

const Error& errSpecRequired() {
  static const Error err = Error::New("veltovpn spec is required");
  return err;
}

bool isNotExist(const Error& err) {
  return errors::CodeOf(err) == std::errc::no_such_file_or_directory;
}

bool blank(std::string_view s) { return unicode::TrimSpaceView(s).empty(); }

RouteAction routeAction(const std::string& route) {
  return route == "direct" ? RouteAction::Direct : RouteAction::Proxy;
}

std::string joinPath(std::string_view dir, std::string_view a, std::string_view b = {},
                     std::string_view c = {}) {
  fs::path p(dir);
  for (std::string_view part : {a, b, c}) {
    if (!part.empty()) p /= part;
  }
  return p.native();
}

// The custom file of a kind; "proxy.txt" is the older name of "tunnel.txt".
std::string customRuleFile(std::string_view dir, std::string_view kind) {
  std::string file = joinPath(dir, std::string(kind) + ".txt");
  if (kind != "tunnel") return file;
  std::error_code ec;
  if (fs::exists(file, ec) || ec) return file;
  std::string legacy = joinPath(dir, "proxy.txt");
  if (fs::exists(legacy, ec)) return legacy;
  return file;
}

}  // namespace

std::string veltoVPNIPZoneRegion(std::string_view text) {
  std::string r = unicode::ToLower(unicode::TrimSpaceView(text));
  if (r.size() != 2 || r[0] < 'a' || r[0] > 'z' || r[1] < 'a' || r[1] > 'z') return "";
  return r;
}

bool veltoVPNRegionIsCN(std::string_view region) {
  return unicode::ToLower(unicode::TrimSpaceView(region)) == "cn";
}

packet::SplitProfileSpec veltoVPNSplitProfileWithLocalNetwork(std::string_view local_network,
                                                              packet::SplitProfileSpec profile) {
  const std::string mode = unicode::ToLower(unicode::TrimSpace(local_network));
  if (mode == "protected") {
    profile.LANRouting = "proxy";
  } else if (mode == "direct") {
    profile.LANRouting = "direct";
  } else {
    profile.LANRouting = splitwords::Route(profile.LANRouting) == "proxy" ? "proxy" : "direct";
  }
  return profile;
}

Result<NormalizedSplitProfile> veltoVPNNormalizedSplitProfileForSpec(
    const packet::VeltoVPNSpec* spec) {
  if (spec == nullptr) return Fail(errSpecRequired());
  NormalizedSplitProfile out;
  packet::SplitProfileSpec own = spec->SplitProfile.Normalized();
  if (!own.IsZero()) {
    out.enabled = true;
    out.profile = own;
  } else {
    std::string policy = unicode::TrimSpace(spec->Policy);
    packet::SplitProfileSpec p;
    if (policy.empty() || policy == "global") return out;
    if (policy == "split") {
      p.DefaultRoute = "proxy";
      p.GFWList = true;
      p.CustomRules = true;
    } else if (policy == "gfwlist") {
      p.DefaultRoute = "direct";
      p.GFWList = true;
      p.CustomRules = true;
    } else if (policy == "proxy-region") {
      p.DefaultRoute = "direct";
      p.ProxyRegions = splitwords::Regions({spec->Region});
      p.CustomRules = true;
    } else if (policy == "bypass-region" || policy == "direct-region") {
      p.DefaultRoute = "proxy";
      p.DirectRegions = splitwords::Regions({spec->Region});
      p.GFWList = true;
      p.CustomRules = true;
    } else {
      return Fail(errors::Errorf("unsupported veltovpn split policy %q", policy));
    }
    out.enabled = true;
    out.profile = p.Normalized();
  }
  out.profile = veltoVPNSplitProfileWithLocalNetwork(spec->LocalNetwork, std::move(out.profile));
  return out;
}

void addPrivateRule(Classifier& c, RouteAction action) {
  // The private list is built in and always compiles.
  if (Result<CompiledIPList> m = CompileIPMatcher("lan.list", protocol::PrivateReservedCIDRs())) {
    c.Builtin.push_back(Rule{"lan.list", action, nullptr, m->IP});
  }
}

std::vector<std::string> BuiltinListCandidates(std::string_view lists_dir,
                                               std::string_view assets_dir, std::string_view file) {
  // Joined with "/" and cleaned as a shell reads the path: no "." or ".." steps, no doubled or
  // trailing separator.
  auto clean = [](std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    std::string s = fs::path(joined).lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? std::string(".") : s;
  };
  std::vector<std::string> out;
  if (!blank(lists_dir)) out.push_back(clean({lists_dir, file}));
  if (!blank(assets_dir)) out.push_back(clean({assets_dir, "split", file}));
  return out;
}

Result<std::vector<std::string>> readVeltoVPNBuiltinRuleLines(const packet::VeltoVPNSpec* spec,
                                                              std::string_view list,
                                                              bool required) {
  if (spec == nullptr) return Fail(errSpecRequired());
  Error last;
  for (const std::string& path :
       BuiltinListCandidates(spec->BuiltinListsDir, spec->AssetsDir, list)) {
    Result<std::string> text = platform::ReadFile(path);
    if (text) return SplitRuleText(*text);
    if (!isNotExist(text.error())) last = text.error();
  }
  if (!required) return std::vector<std::string>();
  if (last) return Fail(errors::Errorf("read split built-in rule %q: %w", list, last));
  return Fail(errors::Errorf("read split built-in rule %q: no candidate paths", list));
}

Status addBuiltinDomainRule(Classifier& c, const packet::VeltoVPNSpec& spec, std::string_view list,
                            RouteAction action, bool required) {
  Result<std::vector<std::string>> lines = readVeltoVPNBuiltinRuleLines(&spec, list, required);
  if (!lines) return Fail(lines.error());
  if (lines->empty()) return {};
  Result<CompiledDomainList> m = CompileDomainMatcher(list, *lines);
  if (!m) return Fail(m.error());
  c.Builtin.push_back(Rule{std::string(list), action, m->Domain, nullptr});
  return {};
}

std::vector<std::string> readVeltoVPNRegionalIPZoneLines(const packet::VeltoVPNSpec& spec,
                                                         std::string_view region) {
  std::vector<std::string> out;
  const std::string file = std::string(region) + "-aggregated.zone";
  for (std::string_view family : {"ipv4", "ipv6"}) {
    std::vector<std::string> candidates;
    if (!blank(spec.ZoneCacheDir)) candidates.push_back(joinPath(spec.ZoneCacheDir, family, file));
    if (!blank(spec.AssetsDir))
      candidates.push_back(joinPath(spec.AssetsDir, "zone", family, file));
    for (const std::string& path : candidates) {
      Result<std::string> text = platform::ReadFile(path);
      if (!text) continue;
      size_t before = out.size();
      for (const std::string& raw : SplitRuleText(*text)) {
        std::string_view line = unicode::TrimSpaceView(raw);
        if (line.empty() || line.front() == '#') continue;
        if (Result<netaddr::Prefix> p = netaddr::ParsePrefix(line)) {
          out.push_back(p->Masked().String());
        }
      }
      if (out.size() > before) break;
    }
  }
  return out;
}

Status addBuiltinRegionalIPZoneRule(Classifier& c, const packet::VeltoVPNSpec& spec,
                                    std::string_view region, RouteAction action) {
  std::string code = veltoVPNIPZoneRegion(region);
  if (code.empty()) return {};
  std::vector<std::string> lines = readVeltoVPNRegionalIPZoneLines(spec, code);
  if (lines.empty()) return {};
  const std::string name = code + "-aggregated.zone";
  Result<CompiledIPList> m = CompileIPMatcher(name, lines);
  if (!m) return Fail(m.error());
  if (m->Stats.Prefixes > 0) c.Builtin.push_back(Rule{name, action, nullptr, m->IP});
  return {};
}

Status addCustomSplitRules(Classifier& c, std::string_view dir) {
  if (blank(dir)) return {};
  struct Kind {
    std::string_view name;
    RouteAction action;
  };
  for (Kind kind : {Kind{"tunnel", RouteAction::Proxy}, Kind{"direct", RouteAction::Direct},
                    Kind{"block", RouteAction::Block}}) {
    const std::string path = customRuleFile(dir, kind.name);
    Result<std::string> text = platform::ReadFile(path);
    if (!text) {
      if (isNotExist(text.error())) continue;
      return Fail(errors::Errorf("read split rule file %q: %w", path, text.error()));
    }
    std::vector<std::string> lines = SplitRuleText(*text);
    if (lines.empty()) continue;
    Result<CompiledRules> m = CompileRuleMatchers(path, lines);
    if (!m) return Fail(m.error());
    if (m->Stats.Rules() > 0) {
      c.Custom.push_back(Rule{"custom-" + std::string(kind.name), kind.action, m->Domain, m->IP});
    }
  }
  return {};
}

Result<std::shared_ptr<Classifier>> buildVeltoVPNSplitClassifierFromProfile(
    const packet::VeltoVPNSpec& spec, std::shared_ptr<RouteHintStore> hints, Clock& clock) {
  packet::SplitProfileSpec p = spec.SplitProfile.Normalized();
  if (p.DefaultRoute.empty()) {
    return Fail(Error::New("veltovpn split profile default route is required"));
  }
  auto c = std::make_shared<Classifier>();
  c->Default = routeAction(p.DefaultRoute);
  c->Hints = hints ? std::move(hints) : NewRouteHintStore(clock);
  if (!p.LANRouting.empty() && p.LANRouting != p.DefaultRoute) {
    addPrivateRule(*c, routeAction(p.LANRouting));
  }
  struct Regions {
    const std::vector<std::string>& codes;
    RouteAction action;
  };
  for (Regions regions : {Regions{p.DirectRegions, RouteAction::Direct},
                          Regions{p.ProxyRegions, RouteAction::Proxy}}) {
    for (const std::string& region : regions.codes) {
      if (Status s = addBuiltinRegionalIPZoneRule(*c, spec, region, regions.action); !s) {
        return Fail(s.error());
      }
      if (veltoVPNRegionIsCN(region)) {
        if (Status s = addBuiltinDomainRule(*c, spec, "cn.list", regions.action, true); !s) {
          return Fail(s.error());
        }
      }
    }
  }
  if (p.GFWList) {
    if (Status s = addBuiltinDomainRule(*c, spec, "gfw.list", RouteAction::Proxy, true); !s) {
      return Fail(s.error());
    }
  }
  if (p.CustomRules) {
    if (Status s = addCustomSplitRules(*c, spec.CustomRulesDir); !s) return Fail(s.error());
  }
  return c;
}

Result<std::shared_ptr<Classifier>> buildVeltoVPNSplitClassifierWithHints(
    const packet::VeltoVPNSpec* spec, std::shared_ptr<RouteHintStore> hints, Clock& clock) {
  if (spec == nullptr) return Fail(errSpecRequired());
  Result<NormalizedSplitProfile> profile = veltoVPNNormalizedSplitProfileForSpec(spec);
  if (!profile) return Fail(profile.error());
  if (!profile->enabled) return std::shared_ptr<Classifier>();
  packet::VeltoVPNSpec copy = *spec;
  copy.SplitProfile = std::move(profile->profile);
  return buildVeltoVPNSplitClassifierFromProfile(copy, std::move(hints), clock);
}

Result<std::shared_ptr<Classifier>> veltoVPNRuntimeSplitClassifierForSpec(
    const packet::VeltoVPNSpec* spec, std::shared_ptr<RouteHintStore> hints, Clock& clock) {
  Result<std::shared_ptr<Classifier>> split =
      buildVeltoVPNSplitClassifierWithHints(spec, hints, clock);
  if (!split) return Fail(split.error());
  if (*split) return split;
  auto c = std::make_shared<Classifier>();
  c->Default = RouteAction::Proxy;
  c->Hints = hints ? std::move(hints) : NewRouteHintStore(clock);
  if (spec->LocalNetwork == "direct") addPrivateRule(*c, RouteAction::Direct);
  return c;
}

}  // namespace velto::split
