// A connect's packet runtime settings: the node's endpoint, secrets, tunnel addressing, DNS and
// tunings on top of the mode's half.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/unicode.h"
#include "control/connect/runtime_settings.h"
#include "netaddr/text.h"

namespace velto::control {

namespace {

constexpr int kVeltoVPNMTU = 1420;
constexpr std::string_view kTunnelIPv4 = "198.19.0.1/30";
constexpr std::string_view kTunnelIPv6 = "fdfe:dcba:9876::ac13:1/126";
// The tunnel resolver moved from 172.19.0.2 to 198.19.0.2; node replies may still name the old.
constexpr std::string_view kOldTunnelDNS = "172.19.0.2";
constexpr std::string_view kTunnelDNS = "198.19.0.2";
const std::vector<std::string> kDefaultDNS = {"1.1.1.1", "8.8.8.8"};

enum class addrKind { None, IPv4, IPv6 };

// How text reads as an IP address: an IPv4-mapped IPv6 address reads as IPv6 (its form), with
// its IPv4 address in `mapped`.
addrKind readAddr(const std::string& text, std::string* mapped = nullptr) {
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(text);
  if (!ip) return addrKind::None;
  if (!ip->v6) {
    if (mapped) *mapped = text;
    return addrKind::IPv4;
  }
  if (mapped && ip->Mapped()) *mapped = netaddr::FormatIPv4(ip->V6().subspan<12, 4>());
  return addrKind::IPv6;
}

int64_t wholeSeconds(Duration d) {
  if (d <= Duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::vector<std::string> veltoVPNDNS(const connectconfig::VeltosocksLocalConfig& cfg) {
  std::vector<std::string> dns = cfg.DNS;
  if (dns.empty()) dns = kDefaultDNS;
  for (std::string& entry : dns) {
    std::string v4;
    if (readAddr(unicode::TrimSpace(entry), &v4) != addrKind::None && v4 == kOldTunnelDNS) {
      entry = std::string(kTunnelDNS);
    }
  }
  if (cfg.IPv6) return dns;
  std::vector<std::string> out;
  bool any_ipv4 = false;
  for (const std::string& entry : dns) {
    std::string e = unicode::TrimSpace(entry);
    switch (readAddr(e)) {
      case addrKind::IPv6:
        break;
      case addrKind::IPv4:
        any_ipv4 = true;
        out.push_back(e);
        break;
      case addrKind::None:
        out.push_back(e);
        break;
    }
  }
  if (any_ipv4) return out;
  std::vector<std::string> with_defaults = kDefaultDNS;
  with_defaults.insert(with_defaults.end(), out.begin(), out.end());
  return with_defaults;
}

std::vector<std::string> veltoVPNBypassEndpoints(std::string_view server, int port) {
  if (server.empty() || port <= 0) return {};
  return {netaddr::JoinHostPort(server, port)};
}

std::vector<std::string> wireGuardProxyBypassEndpoints(
    const connectconfig::VeltosocksLocalConfig* cfg) {
  if (!cfg || unicode::TrimSpace(cfg->Endpoint.Server).empty() || cfg->Endpoint.ServerPort <= 0) {
    return {};
  }
  return {netaddr::JoinHostPort(cfg->Endpoint.Server, cfg->Endpoint.ServerPort)};
}

packet::PacketRuntimeSpec packetRuntimeSpecForVeltoVPN(const specEnv& env,
                                                       const state::ModeState& mode,
                                                       connectconfig::VeltosocksLocalConfig cfg) {
  packet::PacketRuntimeSpec spec;
  spec.Backend = packetBackend(env.controller);
  spec.Kind = "veltovpn";
  spec.DisplayName = std::string(kPacketDisplayName);
  spec.GenerationID = modeFingerprint(mode);

  packet::VeltoVPNSpec v = baseVeltoVPNSpec(env, mode);
  v.FakeIPOwner = env.fakeIPOwner;
  v.SourceRegion = unicode::ToLower(unicode::TrimSpace(cfg.Source));
  const veltosocks::EndpointConfig& e = cfg.Endpoint;
  packet::VeltoVPNEndpointSpec ep;
  ep.Server = unicode::TrimSpace(e.Server);
  if (!e.ServerCandidates.empty()) ep.ServerCandidates = e.ServerCandidates;
  ep.ServerPort = e.ServerPort;
  ep.PublicKey = e.ServerPublicKeyText;
  ep.Method = e.Method;
  ep.SSVersion = e.SSVersion;
  ep.AuthUID = e.AuthUID;
  ep.AuthReserved = e.AuthReserved;
  ep.UDPTimeoutSeconds = wholeSeconds(e.UDPTimeout);
  ep.TCPConnectTimeoutSeconds = wholeSeconds(e.TCPConnectTimeout);
  ep.TCPReusePoolSize = e.TCPReusePoolSize;
  ep.TCPReuseIdleTimeoutSeconds = wholeSeconds(e.TCPReuseIdleTimeout);
  ep.TCPReuseClientKeepaliveCap = e.TCPReuseClientKeepaliveCap;
  ep.TCPReuseClientKeepaliveIntervalSeconds = wholeSeconds(e.TCPReuseClientKeepaliveIntervalMin);
  ep.TCPReuseClientKeepaliveJitterSeconds = wholeSeconds(e.TCPReuseClientKeepaliveJitter);
  ep.TCPReuseClientPongTimeoutSeconds = wholeSeconds(e.TCPReuseClientPongTimeout);
  ep.TCPFastOpen = e.TCPFastOpenMode;
  ep.Options = packet::VeltoVPNEndpointOptions{
      .TCPDisableEarlyData = e.TCPDisableEarlyData,
      .V36RecvBudget = e.V36RecvBudget,
      .TCPReuseClientKeepaliveIntervalMin = e.TCPReuseClientKeepaliveIntervalMin,
      .TCPReuseClientKeepaliveJitter = e.TCPReuseClientKeepaliveJitter,
      .TCPReuseClientPongTimeout = e.TCPReuseClientPongTimeout};
  v.Endpoint = std::move(ep);
  v.Secrets = packet::VeltoVPNSecretsSpec{.AuthKey = e.AuthKey, .UDPSessionKey = e.UDPSessionKey};
  packet::VeltoVPNNetconfigSpec net;
  net.MTU = kVeltoVPNMTU;
  net.InterfaceAddresses = {std::string(kTunnelIPv4)};
  if (cfg.IPv6) net.InterfaceAddresses.push_back(std::string(kTunnelIPv6));
  net.DNS = veltoVPNDNS(cfg);
  net.BypassEndpoints = veltoVPNBypassEndpoints(unicode::TrimSpace(e.Server), e.ServerPort);
  v.Netconfig = std::move(net);
  int64_t ttl = wholeSeconds(e.UDPTimeout);
  v.Runtime = packet::VeltoVPNRuntimeTuningSpec{
      .UDPSendQueueDepth = 64, .UDPSessionTTL = ttl < 1 ? 60 : ttl, .UDPSessionHardCap = 4096};
  spec.VeltoVPN = std::move(v);
  return spec;
}

packet::PacketRuntimeSpec packetRuntimeSpecForWireGuard(
    const specEnv& env, const connectconfig::VeltosocksLocalConfig* companion,
    const state::ModeState& mode, connectconfig::WireGuardLocalConfig cfg) {
  packet::PacketRuntimeSpec spec;
  spec.Backend = packetBackend(env.controller);
  spec.Kind = "wireguard";
  spec.DisplayName = std::string(kPacketDisplayName);
  spec.GenerationID = modeFingerprint(mode);
  packet::WireGuardSpec wg;
  wg.ConfigFile = cfg.ConfigPath;
  wg.UAPIConfig = std::move(cfg.UAPIConfig);
  wg.MTU = cfg.MTU;
  wg.InterfaceAddresses = std::move(cfg.InterfaceAddresses);
  wg.DNS = std::move(cfg.DNS);
  wg.DNSSearchDomains = std::move(cfg.DNSSearchDomains);
  wg.PeerEndpoints = std::move(cfg.PeerEndpoints);
  wg.ServerCandidates = std::move(cfg.ServerCandidates);
  wg.AllowedIPs = std::move(cfg.AllowedIPs);
  wg.BypassEndpoints = wireGuardProxyBypassEndpoints(companion);
  wg.WorkingDir = packetRuntimePath(env.paths, {"wireguard"});
  wg.DisplayName = std::string(kPacketDisplayName);
  wg.LocalNetwork = mode.EffectiveLocalNetwork().str();
  spec.WireGuard = std::move(wg);
  return spec;
}

}  // namespace velto::control
