// The decision trace: how the split rules of a running veltovpn process would route a host name
// or an address right now, and what its DNS router would do with the name.
#include "base/unicode.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "netaddr/text.h"

namespace velto::veltovpn {

namespace {

std::string_view routeName(split::RouteAction a) {
  switch (a) {
    case split::RouteAction::Proxy:
      return "proxy";
    case split::RouteAction::Direct:
      return "direct";
    case split::RouteAction::Block:
      return "block";
    default:
      return "unknown";
  }
}

netaddr::IPText unmappedAddr(netaddr::IPText ip) {
  if (!ip.Mapped()) return ip;
  netaddr::IPText v4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  return v4;
}

}  // namespace

std::string traceTargetHost(std::string_view target) {
  std::string host = unicode::TrimSpace(target);
  if (Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(host)) {
    host = hp->first;
  }
  size_t b = 0, e = host.size();
  while (b < e && (host[b] == '[' || host[b] == ']')) b++;
  while (e > b && (host[e - 1] == '[' || host[e - 1] == ']')) e--;
  return host.substr(b, e - b);
}

std::optional<netaddr::IPText> traceTargetAddr(std::string_view host) {
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(unicode::TrimSpace(host), true);
  if (!ip) return std::nullopt;
  return unmappedAddr(*ip);
}

std::string traceDNSAction(split::RouteAction action, std::string_view source,
                           std::string_view /*rule*/, const packet::VeltoVPNSpec* spec) {
  if (source == split::kSourceDefault && action != split::RouteAction::Block) {
    action = split::RouteAction::Unknown;
  }
  veltoVPNDNSPlan plan = veltoVPNDNSRuntimePlanForSpec(spec);
  const bool local = plan.policy != "tunnel-only" && !plan.local.empty();
  switch (action) {
    case split::RouteAction::Proxy:
      return "dns-proxy";
    case split::RouteAction::Direct:
      return local ? "dns-direct" : "dns-proxy";
    case split::RouteAction::Block:
      return "dns-block";
    default:
      return local ? "dns-dual" : "dns-proxy";
  }
}

std::pair<engine::TraceDecision, bool> traceVeltoVPNDecision(const std::string& target,
                                                             const traceDecisionParts& parts) {
  if (!parts.classifier) return {engine::TraceDecision{}, false};
  const std::string host = traceTargetHost(target);
  split::Decision decision;
  std::optional<netaddr::IPText> addr;
  std::string input, dns;
  if (std::optional<netaddr::IPText> ip = traceTargetAddr(host)) {
    split::FakeIPResolution r = parts.fakeip.ResolveWithClassifier(*ip, parts.classifier.get());
    if (r.IsFake && r.Record.Real) {
      decision = r.Route;
      addr = unmappedAddr(r.Record.Real->Text());
      input = "fake-ip";
    } else {
      decision = parts.classifier->ClassifyIP(*ip);
      addr = *ip;
      input = "ip";
    }
  } else {
    decision = parts.classifier->ClassifyDomain(host);
    input = "domain";
    dns = traceDNSAction(decision.Action, decision.Source, decision.Rule, parts.spec.get());
  }
  engine::TraceDecision d;
  const bool fallback = decision.Action == split::RouteAction::Direct && addr &&
                        parts.directAddrSupported && !parts.directAddrSupported(*addr);
  if (fallback) {
    d.Route = "proxy";
    d.MatchedRoute = "direct";
    d.RouteFallback = "direct-primary-family-unsupported";
  } else {
    d.Route = std::string(routeName(decision.Action));
  }
  d.Target = target;
  d.RouteSource = std::string(decision.Source);
  d.RouteRule = decision.Rule;
  d.RouteInput = std::move(input);
  d.DNSAction = std::move(dns);
  return {std::move(d), true};
}

}  // namespace velto::veltovpn
