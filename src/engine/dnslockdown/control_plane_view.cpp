/*
 * Turns the DNS servers recorded in a lock-down's snapshot, or read live from the current primary
 * link, into a list of endpoints. Both paths end in dnsLockdownPrimaryLinkServerEndpoints, which
 * filters the links and parses each server text. The recorded path goes from the registry to the
 * lock-down's snapshot file and its plan; the live path goes from a network monitor to a backend
 * snapshot of a probe plan. No state is kept here, and a step that fails ends its path with an
 * empty list.
 */
#include "engine/dnslockdown/control_plane_view.h"

#include <algorithm>
#include <charconv>

#include "base/unicode.h"
#include "netaddr/netaddr.h"
#include "netaddr/text.h"

namespace velto::dnslockdown {

namespace {

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return netaddr::Unmap(a);
}

}  // namespace

std::optional<dnsServerEndpoint> dnsLockdownServerEndpoint(std::string_view text) {
  const std::string t(unicode::TrimSpace(text));
  if (t.empty()) return std::nullopt;
  // The whole text is tried as an address first, so a bare IPv6 address such as fd00::1 is not cut
  // at a colon by SplitHostPort.
  if (std::optional<boost::asio::ip::address> a = parseIP(t)) return dnsServerEndpoint{*a, 53};
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(t);
  if (!hp || hp->second.empty()) return std::nullopt;
  std::optional<boost::asio::ip::address> a = parseIP(hp->first);
  if (!a) return std::nullopt;
  unsigned port = 0;
  const std::string& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars may stop early without an error, so the end is checked too: "53x" and "65536" are
  // both refused, while "0" passes and becomes 53.
  if (ec != std::errc() || end != p.data() + p.size() || port > 65535) return std::nullopt;
  return dnsServerEndpoint{*a, static_cast<uint16_t>(port == 0 ? 53 : port)};
}

std::vector<dnsServerEndpoint> dnsLockdownPrimaryLinkServerEndpoints(
    const std::string& name, const std::string& layer, const DNSLockdownSnapshot& snapshot) {
  std::vector<dnsServerEndpoint> out;
  for (const DNSLockdownLinkState& l : snapshot.Links) {
    if (!l.WasPrimary || l.Owner == "velto") continue;
    // An empty name lets every remaining link through, and the layer is then ignored.
    if (!name.empty() && (l.Name != name || (!layer.empty() && l.Layer != layer))) continue;
    for (const std::string& s : l.Servers) {
      std::optional<dnsServerEndpoint> e = dnsLockdownServerEndpoint(s);
      if (!e || std::find(out.begin(), out.end(), *e) != out.end()) continue;
      out.push_back(*e);
    }
  }
  return out;
}

bool ControlPlaneDNSLockdownActive(const controlPlaneDNSRegistry& registry) {
  return registry.active();
}

std::vector<dnsServerEndpoint> ControlPlaneSystemDNSEndpoints(
    const controlPlaneDNSRegistry& registry) {
  std::shared_ptr<appliedLockdown> l = registry.current();  // the read is outside the lock
  if (!l) return {};
  return PrimaryLinkOriginalServers(*l);
}

std::vector<dnsServerEndpoint> PrimaryLinkOriginalServers(appliedLockdown& lockdown) {
  if (lockdown.snapshotPath().empty()) return {};
  Result<DNSLockdownSnapshot> s = readDNSLockdownSnapshot(lockdown.snapshotPath());
  if (!s) return {};
  DNSLockdownPlan p = lockdown.plan();
  return dnsLockdownPrimaryLinkServerEndpoints(p.PrimaryLink.Name, p.PrimaryLink.Layer, *s);
}

std::vector<dnsServerEndpoint> ObservePrimaryLinkDNSEndpoints(
    const Context& ctx, const primaryLinkProbeOptions& opts) {
  if (!opts.newNetworkMonitor) return {};
  Result<std::unique_ptr<netmon::Monitor>> mon = opts.newNetworkMonitor();
  if (!mon || !*mon) return {};
  std::unique_ptr<netmon::Monitor> monitor = std::move(*mon);
  Result<netmon::Primary> primary = monitor->Snapshot(ctx);
  (void)monitor->Close();
  if (!primary) return {};
  std::string link = primary->IPv4   ? primary->IPv4->IfName
                     : primary->IPv6 ? primary->IPv6->IfName
                                     : std::string();
  if (link.empty()) return {};
  Result<std::shared_ptr<DNSLockdownBackend>> backend = makeDNSLockdownBackend(opts.newBackend);
  if (!backend) return {};
  // The probe names the same link as tunnel and primary: the tunnel role makes the Linux backend
  // read it, and the primary role gets it recorded with WasPrimary, without which the filter below
  // would drop it.
  DNSLockdownPlan probe{.TunnelLink = {link, ""},
                        .PrimaryLink = {link, ""},
                        .IPv6Mode = std::string(kIPv6ModeTunnel)};
  Result<DNSLockdownSnapshot> snap = (*backend)->Snapshot(ctx, probe);
  if (!snap) return {};
  return dnsLockdownPrimaryLinkServerEndpoints(link, "", *snap);
}

}  // namespace velto::dnslockdown
