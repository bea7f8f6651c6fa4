// The split DNS runtime of a veltovpn process: the DNS plan, the tunnel DNS target and server
// endpoints, the older protocol's DNS sealing, the tunnel's address families, the fake-IP store
// with its filter, and the split policy status.
#include <filesystem>

#include "base/format.h"
#include "base/unicode.h"
#include "cipher/udp_codec.h"
#include "engine/dnsrouter/internal.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/split/builder.h"
#include "engine/split/compile.h"
#include "engine/split/fakeip_status.h"
#include "engine/veltosocks/config.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "netaddr/text.h"

namespace velto::veltovpn {

namespace {

// The automatic CN resolvers, in this order.
constexpr std::string_view kAutoCNResolvers[] = {"114.114.114.114", "119.29.29.29", "223.5.5.5"};

bool splitPolicyWord(std::string_view p) {
  return p == "split" || p == "gfwlist" || p == "proxy-region" || p == "bypass-region" ||
         p == "direct-region";
}

// An IPv4-mapped address as IPv4; any other as it is.
netaddr::IPText unmapped(netaddr::IPText ip) {
  if (!ip.Mapped()) return ip;
  netaddr::IPText v4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  return v4;
}

std::string dualWord(const packet::VeltoVPNSpec& spec) {
  return unicode::TrimSpace(spec.DNSPolicy) == "dual-auto" ? "dual-auto" : "dual-explicit";
}

// The address of an "address/length" or bare address text.
std::optional<netaddr::IPText> interfaceAddress(std::string_view text, bool* prefix = nullptr) {
  std::string t = unicode::TrimSpace(text);
  if (Result<netaddr::Prefix> p = netaddr::ParsePrefix(t)) {
    if (prefix) *prefix = true;
    return p->addr;
  }
  if (prefix) *prefix = false;
  if (Result<netaddr::IPText> a = netaddr::ParseAddr(t)) return *a;
  return std::nullopt;
}

class veltoVPNDNSComposer final : public dnsrouter::EncryptedDNSComposer {
 public:
  veltoVPNDNSComposer(std::vector<uint8_t> target, cipher::UDPPacketCodec codec)
      : target_(std::move(target)), codec_(std::move(codec)) {}
  Result<std::vector<uint8_t>> EncodeDNSQuery(std::span<const uint8_t> message) override {
    std::span<const uint8_t> parts[] = {target_, message};
    return codec_.EncryptParts(parts);
  }
  Result<std::vector<uint8_t>> DecodeDNSResponse(std::span<const uint8_t> datagram) override {
    Result<std::vector<uint8_t>> plain = codec_.Decrypt(datagram);
    if (!plain) return Fail(plain.error());
    Result<protocol::ParsedTargetAddr> t = protocol::ParseTargetAddr(*plain);
    if (!t) return Fail(t.error());
    return std::vector<uint8_t>(plain->begin() + t->consumed, plain->end());
  }

 private:
  std::vector<uint8_t> target_;
  cipher::UDPPacketCodec codec_;
};

}  // namespace

std::vector<dnsrouter::Endpoint> veltoVPNDNSRouterEndpoints(const std::vector<std::string>& texts) {
  std::vector<dnsrouter::Endpoint> out;
  for (const std::string& entry : texts) {
    std::string t = unicode::TrimSpace(entry);
    if (t.empty()) continue;
    if (std::optional<netaddr::IPText> ip = netaddr::ParseIP(t)) {
      out.push_back({unmapped(*ip), 53});
      continue;
    }
    Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(t);
    if (!hp) continue;
    std::optional<netaddr::IPText> ip = netaddr::ParseIP(hp->first, true);
    if (!ip) continue;
    int port = 0;
    if (hp->second.empty() || hp->second.size() > 5) continue;
    bool digits = true;
    for (char c : hp->second) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    port = std::stoi(hp->second);
    if (port > 65535) continue;
    out.push_back({*ip, static_cast<uint16_t>(port)});
  }
  return out;
}

bool veltoVPNAutoCNDefaultEnabled(const packet::VeltoVPNSpec* spec) {
  if (!spec) return false;
  for (const std::string& e : spec->LocalDNS) {
    if (!unicode::TrimSpace(e).empty()) return false;
  }
  std::string dns = unicode::TrimSpace(spec->DNSPolicy);
  if (!dns.empty() && dns != "dual-auto") return false;
  std::string policy = unicode::TrimSpace(spec->Policy);
  if ((policy == "bypass-region" || policy == "direct-region") &&
      split::veltoVPNRegionIsCN(spec->Region)) {
    return true;
  }
  packet::SplitProfileSpec p = spec->SplitProfile.Normalized();
  if (p.DefaultRoute != "proxy") return false;
  for (const std::string& r : p.DirectRegions) {
    if (split::veltoVPNRegionIsCN(r)) return true;
  }
  return false;
}

veltoVPNDNSPlan veltoVPNDNSRuntimePlanForSpec(const packet::VeltoVPNSpec* spec) {
  if (!spec || !splitPolicyWord(unicode::TrimSpace(spec->Policy))) {
    return {{}, "tunnel-only", false};
  }
  if (unicode::TrimSpace(spec->DNSPolicy) == "tunnel-only") return {{}, "tunnel-only", false};
  std::vector<dnsrouter::Endpoint> local = veltoVPNDNSRouterEndpoints(spec->LocalDNS);
  if (!local.empty()) return {std::move(local), dualWord(*spec), true};
  if (veltoVPNAutoCNDefaultEnabled(spec)) {
    std::vector<std::string> builtin(std::begin(kAutoCNResolvers), std::end(kAutoCNResolvers));
    return {veltoVPNDNSRouterEndpoints(builtin), "dual-auto", true};
  }
  return {{}, dualWord(*spec), false};
}

Result<protocol::TargetAddr> VeltoVPNTunnelDNSTarget(const std::vector<std::string>& servers) {
  for (const std::string& s : servers) {
    std::optional<netaddr::IPText> ip = netaddr::ParseIP(unicode::TrimSpace(s));
    if (!ip) continue;
    netaddr::IPText a = unmapped(*ip);
    if (!a.v6) return protocol::TargetAddr{1, netaddr::FormatIPv4(a.V4()), 53};
    return protocol::TargetAddr{4, netaddr::FormatIPv6(a.V6()), 53};
  }
  return Fail(Error::New("veltovpn split DNS router requires tunnel DNS server"));
}

Result<std::vector<dnsrouter::Endpoint>> veltoVPNTunnelEndpoints(const packet::VeltoVPNSpec* spec) {
  packet::VeltoVPNEndpointSpec ep;
  if (spec && spec->Endpoint) ep = *spec->Endpoint;
  std::vector<std::string> list = veltosocks::ServerCandidateList(
      ep.Server, ep.ServerCandidates.value_or(std::vector<std::string>{}));
  Result<netaddr::IPText> first =
      netaddr::ParseAddr(list.empty() ? std::string_view() : std::string_view(list.front()));
  if (!first) {
    return Fail(errors::Errorf("veltovpn split DNS router requires numeric server endpoint: %w",
                               first.error()));
  }
  if (ep.ServerPort < 1 || ep.ServerPort > 65535) {
    return Fail(errors::Errorf("invalid veltovpn server port %d", ep.ServerPort));
  }
  std::vector<dnsrouter::Endpoint> out;
  out.reserve(list.size());
  for (const std::string& c : list) {
    Result<netaddr::IPText> ip = netaddr::ParseAddr(c);
    if (!ip) {
      out.push_back({});
      continue;
    }
    out.push_back({unmapped(*ip), static_cast<uint16_t>(ep.ServerPort)});
  }
  return out;
}

Result<std::shared_ptr<dnsrouter::EncryptedDNSComposer>> newVeltoVPNDNSComposer(
    std::string_view method, std::span<const uint8_t> key, const protocol::TargetAddr& target) {
  Result<std::vector<uint8_t>> packed = protocol::PackTargetAddr(target);
  if (!packed) return Fail(packed.error());
  Result<cipher::UDPPacketCodec> codec = cipher::UDPPacketCodec::New(method, key);
  if (!codec) return Fail(codec.error());
  return std::make_shared<veltoVPNDNSComposer>(std::move(*packed), std::move(*codec));
}

bool veltoVPNAddrFamilySupport::SupportsAddr(const netaddr::IPText& addr) const {
  netaddr::IPText a = unmapped(addr);
  return a.v6 ? ipv6 : ipv4;
}

std::shared_ptr<const veltoVPNAddrFamilySupport> veltoVPNTunnelAddrSupporter(
    const packet::VeltoVPNSpec* spec) {
  if (!spec || !spec->Netconfig) return nullptr;
  bool v4 = false, v6 = false;
  for (const std::string& e : spec->Netconfig->InterfaceAddresses) {
    std::optional<netaddr::IPText> ip = interfaceAddress(e);
    if (!ip) continue;
    if (unmapped(*ip).v6) {
      v6 = true;
    } else {
      v4 = true;
    }
  }
  if (!v4 && !v6) return nullptr;
  return std::make_shared<const veltoVPNAddrFamilySupport>(v4, v6);
}

std::optional<netaddr::Prefix> veltoVPNFakeIPV6PoolForSpec(const packet::VeltoVPNSpec* spec) {
  if (!spec || !spec->Netconfig) return std::nullopt;
  for (const std::string& e : spec->Netconfig->InterfaceAddresses) {
    Result<netaddr::Prefix> p = netaddr::ParsePrefix(unicode::TrimSpace(e));
    if (p && p->addr.v6 && !p->addr.Mapped()) {
      return *netaddr::ParsePrefix(kVeltoVPNFakeIPv6Pool);
    }
  }
  return std::nullopt;
}

Result<dnsrouter::DomainMatcherRef> veltoVPNFakeIPFilterForSpec(const packet::VeltoVPNSpec* spec,
                                                                bool required) {
  Result<std::vector<std::string>> lines =
      split::readVeltoVPNBuiltinRuleLines(spec, "fakeip-filter.list", required);
  if (!lines) return Fail(lines.error());
  if (lines->empty()) return dnsrouter::DomainMatcherRef{};
  Result<split::CompiledDomainList> m = split::CompileDomainMatcher("fakeip-filter.list", *lines);
  if (!m) return Fail(m.error());
  return dnsrouter::DomainMatcherRef(m->Domain);
}

Result<veltoVPNFakeIPRuntime> veltoVPNFakeIPRuntimeForSpec(const packet::VeltoVPNSpec* spec,
                                                           Clock& clock) {
  if (!spec) return veltoVPNFakeIPRuntime{};
  Result<dnsrouter::DomainMatcherRef> filter =
      veltoVPNFakeIPFilterForSpec(spec, veltoVPNSplitPolicyEnabled(spec));
  if (!filter) return Fail(filter.error());
  const bool enabled = spec->FakeIPEnabled.value_or(true);
  std::optional<netaddr::Prefix> v6 = veltoVPNFakeIPV6PoolForSpec(spec);
  if (spec->FakeIPOwner) {
    Result<std::shared_ptr<split::FakeIPStore>> st =
        spec->FakeIPOwner->AttachRuntime(enabled, v6.has_value());
    if (!st) return Fail(st.error());
    return veltoVPNFakeIPRuntime{**st, *filter};
  }
  netaddr::Prefix v4 = *netaddr::ParsePrefix(kVeltoVPNFakeIPv4Pool);
  split::FakeIPStoreConfig cfg{.V4Pool = v4,
                               .V6Pool = v6,
                               .ReservedPools = {v4, *netaddr::ParsePrefix(kVeltoVPNFakeIPv6Pool)},
                               .Now = &clock,
                               .Enabled = enabled};
  Result<split::FakeIPStore> st = split::NewFakeIPStore(cfg);
  if (!st) return Fail(st.error());
  return veltoVPNFakeIPRuntime{std::move(*st), *filter};
}

bool veltoVPNSplitPolicyEnabled(const packet::VeltoVPNSpec* spec) {
  if (!spec) return false;
  if (!spec->SplitProfile.IsZero()) return true;
  std::string p = unicode::TrimSpace(spec->Policy);
  return !p.empty() && p != "global";
}

std::optional<engine::SplitPolicyStatus> veltoVPNSplitPolicyStatus(
    const packet::VeltoVPNSpec* spec, const split::Classifier* classifier,
    const split::FakeIPStore& fakeip, const veltoVPNFakeIPCounters& counters, Time now) {
  if (!spec || !classifier || !veltoVPNSplitPolicyEnabled(spec)) return std::nullopt;
  engine::SplitPolicyStatus st;
  st.Enabled = true;
  st.Policy = unicode::TrimSpace(spec->Policy);
  st.Region = unicode::TrimSpace(spec->Region);
  st.SourceRegion = unicode::TrimSpace(spec->SourceRegion);
  veltoVPNDNSPlan plan = veltoVPNDNSRuntimePlanForSpec(spec);
  st.DNSPolicy = plan.policy;
  st.AutoCNDefault = veltoVPNAutoCNDefaultEnabled(spec);
  for (const dnsrouter::Endpoint& e : plan.local) {
    if (e.ip) st.LocalDNS.push_back(e.String());
  }
  if (plan.local.empty()) {
    st.LocalDNSSource = "none";
  } else if (!veltoVPNDNSRouterEndpoints(spec->LocalDNS).empty()) {
    st.LocalDNSSource = "user-config";
  } else if (st.AutoCNDefault) {
    st.LocalDNSSource = "public-fallback";
  } else {
    st.LocalDNSSource = "unknown";
  }

  engine::SplitRulesStatus& rules = st.Rules;
  rules.Dir = unicode::TrimSpace(spec->CustomRulesDir);
  if (!rules.Dir.empty()) {
    std::filesystem::path dir(rules.Dir);
    rules.CustomProxyFile = (dir / "tunnel.txt").string();
    rules.CustomDirectFile = (dir / "direct.txt").string();
    rules.CustomBlockFile = (dir / "block.txt").string();
  }
  for (const split::Rule& r : classifier->Builtin) {
    if (!unicode::TrimSpace(r.Name).empty()) rules.Builtin.push_back(r.Name);
  }
  rules.CustomRules = int64_t(classifier->Custom.size());
  rules.BuiltinRules = int64_t(classifier->Builtin.size());
  rules.HardBlockRules = int64_t(classifier->HardBlock.size());
  rules.SoftBlockRules = int64_t(classifier->SoftBlock.size());

  Result<split::NormalizedSplitProfile> profile =
      split::veltoVPNNormalizedSplitProfileForSpec(spec);
  if (profile && profile->enabled) {
    const packet::SplitProfileSpec& p = profile->profile;
    st.DefaultRoute = p.DefaultRoute;
    st.DirectRegions = p.DirectRegions;
    st.ProxyRegions = p.ProxyRegions;
    st.GFWList = p.GFWList;
    st.LANRouting = p.LANRouting;
    st.CustomRules = p.CustomRules;
    st.ShortCommand = p.ShortCommand();
    st.FullCommand = p.FullCommand();
    auto empty = [&](std::string_view kind, const std::vector<std::string>& regions) {
      for (const std::string& r : regions) {
        if (split::veltoVPNIPZoneRegion(r).empty()) continue;
        if (split::readVeltoVPNRegionalIPZoneLines(*spec, r).empty()) {
          rules.EmptyZones.push_back(std::string(kind) + ":" + r);
        }
      }
    };
    empty("direct", p.DirectRegions);
    empty("proxy", p.ProxyRegions);
  }
  if (classifier->Hints) st.RouteHints = classifier->Hints->Stats(now);

  if (fakeip.Exists()) {
    engine::SplitFakeIPStatus f = split::SplitFakeIPStatusFromStats(fakeip.Stats());
    f.Source = spec->FakeIPEnabled ? "user" : "default";
    f.CacheHitCount = counters.cacheHits;
    f.ProjectedCount = counters.projected;
    f.CapacityFallbackCount = counters.capacityFallback;
    f.FilterHitCount = counters.filterHits;
    f.DNSSECSkipCount = counters.dnssecSkips;
    f.MissingPoolCount = counters.missingPool;
    f.ResolutionRefreshCount = counters.refreshes;
    f.ResolutionRefreshFailedCount = counters.refreshesFailed;
    st.FakeIP = f;
  }
  return st;
}

Result<veltoVPNSplitDNSRuntime> newVeltoVPNSplitDNSRuntime(const packet::VeltoVPNSpec& spec,
                                                           veltoVPNSplitDNSParts parts) {
  Clock& clock = *parts.clock;
  Result<std::shared_ptr<split::Classifier>> classifier =
      split::veltoVPNRuntimeSplitClassifierForSpec(&spec, nullptr, clock);
  if (!classifier) return Fail(classifier.error());
  Result<veltoVPNFakeIPRuntime> fake = veltoVPNFakeIPRuntimeForSpec(&spec, clock);
  if (!fake) return Fail(fake.error());
  // Until the router owns the store, a failure hands the store back to its owner.
  auto detach = [&](Error err) -> Result<veltoVPNSplitDNSRuntime> {
    fake->store.DetachRuntime();
    return Fail(std::move(err));
  };
  Result<std::vector<dnsrouter::Endpoint>> endpoints = veltoVPNTunnelEndpoints(&spec);
  if (!endpoints) return detach(endpoints.error());
  Result<protocol::TargetAddr> target =
      VeltoVPNTunnelDNSTarget(spec.Netconfig ? spec.Netconfig->DNS : std::vector<std::string>{});
  if (!target) return detach(target.error());
  const packet::VeltoVPNEndpointSpec ep = spec.Endpoint.value_or(packet::VeltoVPNEndpointSpec{});
  std::shared_ptr<dnsrouter::EncryptedDNSComposer> composer;
  if (ep.SSVersion == 36) {
    if (!parts.proxyDatagrams) {
      return detach(Error::New("v36 DNS requires an authenticated datagram dialer"));
    }
  } else {
    std::vector<uint8_t> key =
        spec.Secrets ? spec.Secrets->UDPSessionKey.bytes() : std::vector<uint8_t>{};
    Result<std::shared_ptr<dnsrouter::EncryptedDNSComposer>> c =
        newVeltoVPNDNSComposer(ep.Method, key, *target);
    if (!c) return detach(c.error());
    composer = *c;
  }
  veltoVPNDNSPlan plan = veltoVPNDNSRuntimePlanForSpec(&spec);
  std::shared_ptr<const dnsrouter::AddrSupporter> support = veltoVPNTunnelAddrSupporter(&spec);
  Result<std::shared_ptr<dnsrouter::PacketDNSRouter>> router = dnsrouter::NewDNSRouter({
      .dialer = parts.directPackets,
      .directStream = parts.directStreams,
      .proxyStream = parts.proxyStreams,
      .proxyDatagrams = ep.SSVersion == 36 ? parts.proxyDatagrams : nullptr,
      .tunnelTarget = *target,
      .proxySupport = support,
      .local = plan.local,
      .classifier = *classifier,
      .policy = {.Policy = plan.policy, .LocalDNSAvailable = plan.localAvailable},
      .fakeIP = fake->store,
      .fakeIPFilter = fake->filter,
      .onRouteHint = parts.onRouteHint,
      .clock = clock,
      .tunnelEndpoints = *endpoints,
      .tunnelComposer = composer,
      .tunnelSelector = parts.selector,
  });
  if (!router) return detach(router.error());
  return veltoVPNSplitDNSRuntime{*classifier, *router, fake->store};
}

}  // namespace velto::veltovpn
