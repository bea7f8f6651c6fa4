// The tunnel client's configuration of a veltovpn runtime's settings.
#include <chrono>

#include "cipher/kx.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"
#include "engine/veltovpn/veltovpn_process.h"

namespace velto::veltovpn {

namespace {

// Seconds of the settings as a duration; below one second the client's default (zero).
Duration wholeSeconds(int64_t s) {
  if (s < 1) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(s));
}

}  // namespace

Result<veltosocks::EndpointConfig> veltoVPNEndpointConfigFromSpec(
    const packet::VeltoVPNSpec* spec, socketopt::SocketControlFunc dial) {
  if (!spec) return Fail(Error::New("veltovpn spec is required"));
  const packet::VeltoVPNEndpointSpec ep = spec->Endpoint.value_or(packet::VeltoVPNEndpointSpec{});
  const packet::VeltoVPNSecretsSpec secrets = spec->Secrets.value_or(packet::VeltoVPNSecretsSpec{});
  Result<std::vector<uint8_t>> key = cipher::DecodeHexKey("public_key", ep.PublicKey, 32);
  if (!key) return Fail(key.error());

  veltosocks::EndpointConfig cfg;
  cfg.Server = ep.Server;
  if (ep.ServerCandidates) cfg.ServerCandidates = *ep.ServerCandidates;
  cfg.ServerPort = ep.ServerPort;
  cfg.Method = ep.Method;
  cfg.SSVersion = ep.SSVersion;
  cfg.AuthUID = ep.AuthUID;
  cfg.AuthReserved = ep.AuthReserved;
  cfg.TCPReusePoolSize = ep.TCPReusePoolSize;
  cfg.TCPReuseClientKeepaliveCap = ep.TCPReuseClientKeepaliveCap;
  cfg.ServerPublicKeyText = ep.PublicKey;
  cfg.ServerPublicKey = std::move(*key);
  cfg.AuthKey = secrets.AuthKey.bytes();
  cfg.UDPSessionKey = secrets.UDPSessionKey.bytes();
  cfg.UDPTimeout = wholeSeconds(ep.UDPTimeoutSeconds);
  cfg.TCPConnectTimeout = wholeSeconds(ep.TCPConnectTimeoutSeconds);
  cfg.TCPReuseIdleTimeout = wholeSeconds(ep.TCPReuseIdleTimeoutSeconds);
  cfg.TCPReuseClientKeepaliveIntervalMin = wholeSeconds(ep.TCPReuseClientKeepaliveIntervalSeconds);
  cfg.TCPReuseClientKeepaliveJitter = wholeSeconds(ep.TCPReuseClientKeepaliveJitterSeconds);
  cfg.TCPReuseClientPongTimeout = wholeSeconds(ep.TCPReuseClientPongTimeoutSeconds);
  cfg.TCPStreamInactiveTimeout = Duration::zero();
  cfg.TCPWaitACKTimeout = Duration::zero();
  cfg.TCPFastOpenMode = socketopt::TCPFastOpenMode(ep.TCPFastOpen);
  if (spec->Netconfig) {
    if (Result<protocol::TargetAddr> t = VeltoVPNTunnelDNSTarget(spec->Netconfig->DNS)) {
      cfg.UDPProbeTarget = *t;
      cfg.UDPProbeTCPOnly = true;
    }
  }
  cfg.DialControl = std::move(dial);
  if (ep.Options) {
    // The options come from the control service's own configuration and win over the seconds,
    // a zero included.
    cfg.TCPDisableEarlyData = ep.Options->TCPDisableEarlyData;
    cfg.V36RecvBudget = ep.Options->V36RecvBudget;
    cfg.TCPReuseClientKeepaliveIntervalMin = ep.Options->TCPReuseClientKeepaliveIntervalMin;
    cfg.TCPReuseClientKeepaliveJitter = ep.Options->TCPReuseClientKeepaliveJitter;
    cfg.TCPReuseClientPongTimeout = ep.Options->TCPReuseClientPongTimeout;
  }
  return veltosocks::NormalizeEndpointConfig(std::move(cfg));
}

void completeVeltoVPNEndpointConfig(veltosocks::EndpointConfig& cfg, packet::NetworkHandle* network,
                                    const std::shared_ptr<netconfig::Binder>& binder,
                                    const Context& ctx) {
  if (auto* p = packet::As<packet::NetworkDialerProvider>(network)) {
    cfg.NetworkDialer = p->NetworkDialer();
  }
  if (auto* p = packet::As<packet::ClockEgressGenerationProvider>(network)) {
    cfg.V36ClockEgress = [p] { return p->ClockEgressGeneration(); };
    if (binder) cfg.ProbeDialControl = netconfig::BoundDialControl(binder);
  } else {
    cfg.V36ClockEgress = [] {
      return std::pair<uint64_t, std::optional<Context>>{0, std::nullopt};
    };
  }
  cfg.Echo = true;
  cfg = veltosocks::BindRuntimeAuthTime(ctx, std::move(cfg));
}

}  // namespace velto::veltovpn
