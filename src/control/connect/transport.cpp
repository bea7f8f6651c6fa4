// Transport selection and the runtime start.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/sentinels.h"
#include "control/connect/composite_runtime.h"
#include "control/connect/connect.h"
#include "control/connect/local_proxy_runtime.h"
#include "control/connect/mode_words.h"
#include "control/service/connect_host.h"
#include "state/frontend.h"

namespace velto::control {

namespace {

using connectconfig::ResolvedConnectConfig;
using connectconfig::VeltosocksLocalConfig;

// A packet runtime as the egress source of the local proxy started beside it.
class runtimeEgressSource final : public connectconfig::EgressChangeSource {
 public:
  explicit runtimeEgressSource(std::shared_ptr<packet::Runtime> rt) : rt_(std::move(rt)) {}
  std::pair<std::function<void()>, bool> SubscribeEgressChange(
      std::function<void()> callback) override {
    return packet::As<packet::EgressChangeSubscriber>(rt_.get())->SubscribeEgressChange(
        std::move(callback));
  }

 private:
  std::shared_ptr<packet::Runtime> rt_;
};

std::string protocolOf(const ResolvedConnectConfig& cfg) { return cfg.Protocol; }

Error veltosocksInputError(std::string_view transport, const ResolvedConnectConfig& cfg) {
  return errors::Errorf("%w: current mode %s requires veltosocks runtime input, got %q",
                        ErrInvalidInput, transport, protocolOf(cfg));
}
Error wireguardInputError(const ResolvedConnectConfig& cfg) {
  return errors::Errorf("%w: current mode wireguard requires wireguard runtime input, got %q",
                        ErrInvalidInput, protocolOf(cfg));
}
Error openVPNError() {
  return errors::Errorf("%w: openvpn runtime is not implemented yet",
                        ErrControlRouteNotImplemented);
}
Error unsupportedTransportError(const state::ModeState& mode) {
  return errors::Errorf("%w: unsupported mode transport %q", ErrInvalidInput, mode.Transport.str());
}

bool hasVeltosocks(const ResolvedConnectConfig& cfg) {
  return transportOf(cfg.Protocol) == Transport::kVeltoSocks && cfg.Veltosocks != nullptr;
}
bool hasWireGuard(const ResolvedConnectConfig& cfg) {
  return transportOf(cfg.Protocol) == Transport::kWireGuard && cfg.WireGuard != nullptr;
}

}  // namespace

state::ModeState runtimeModeForConfig(const state::ModeState& stored,
                                      const ResolvedConnectConfig& cfg) {
  state::ModeState m = stored;
  auto global = [&m] {
    m.Policy = "global";
    m.Region.clear();
  };
  if (!cfg.TransportOverride.empty()) {
    const Transport o = transportOf(cfg.TransportOverride);
    const bool was_veltovpn = transportOf(m.Transport) == Transport::kVeltoVPN;
    m.Transport = cfg.TransportOverride;
    if (o == Transport::kProxy || o == Transport::kWireGuard ||
        (o == Transport::kVeltoVPN && !was_veltovpn)) {
      global();
    }
    return m;
  }
  const Transport protocol = transportOf(cfg.Protocol);
  const Transport stored_transport = transportOf(m.Transport);
  if (protocol == Transport::kWireGuard) {
    m.Transport = wordOf(Transport::kWireGuard);
    global();
  } else if (protocol == Transport::kVeltoSocks) {
    if (stored_transport == Transport::kAuto) {
      m.Transport = wordOf(Transport::kVeltoVPN);
      global();
    } else if (stored_transport != Transport::kOpenVPN &&
               stored_transport != Transport::kVeltoVPN &&
               stored_transport != Transport::kWireGuard) {
      m.Transport = "proxy";
    }
  }
  return m;
}

Status validateRuntimeInputForMode(const state::ModeState& mode, const ResolvedConnectConfig& cfg) {
  const state::ModeTransport& t = mode.Transport;
  const Transport transport = transportOf(t);
  if (transport == Transport::kProxy || transport == Transport::kVeltoVPN) {
    if (!hasVeltosocks(cfg)) return Fail(veltosocksInputError(t.str(), cfg));
    return {};
  }
  if (transport == Transport::kWireGuard) {
    if (!hasWireGuard(cfg)) return Fail(wireguardInputError(cfg));
    return {};
  }
  if (transport == Transport::kOpenVPN) return Fail(openVPNError());
  return Fail(unsupportedTransportError(mode));
}

ResolvedConnectConfig applyTCPFastOpenPreference(std::string_view stored,
                                                 ResolvedConnectConfig cfg) {
  auto [mode, ok] = state::NormalizeTCPFastOpenMode(stored);
  if (!ok) mode = "auto";
  if (cfg.Veltosocks) {
    auto copy = std::make_shared<VeltosocksLocalConfig>(*cfg.Veltosocks);
    copy->Endpoint.TCPFastOpenMode = socketopt::TCPFastOpenMode(mode.str());
    cfg.Veltosocks = std::move(copy);
  }
  return cfg;
}

std::shared_ptr<VeltosocksLocalConfig> cloneVeltosocksLocalConfig(
    const std::shared_ptr<VeltosocksLocalConfig>& cfg) {
  // The record holds its lists and keys by value, so a copy of it is already deep; the
  // interface and function fields are shared pointers and functions, shared as they should be.
  if (!cfg) return nullptr;
  return std::make_shared<VeltosocksLocalConfig>(*cfg);
}

ResolvedConnectConfig companionProxyConfigForPacketRuntime(
    const std::shared_ptr<packet::Runtime>& packet_rt, const ResolvedConnectConfig& cfg) {
  ResolvedConnectConfig out;
  out.Protocol = "veltosocks";
  out.Veltosocks = cfg.Veltosocks;
  if (!cfg.Veltosocks || !packet_rt) return out;
  auto c = std::make_shared<VeltosocksLocalConfig>(*cfg.Veltosocks);
  packet::Runtime* rt = packet_rt.get();
  if (auto* p = packet::As<packet::VeltoVPNUpstreamDialerProvider>(rt)) {
    c->SharedUpstream = p->VeltoVPNUpstreamDialer();
  }
  if (auto* p = packet::As<packet::ClockEgressGenerationProvider>(rt)) {
    c->Endpoint.V36ClockEgress = [p, keep = packet_rt] { return p->ClockEgressGeneration(); };
  } else {
    c->Endpoint.V36ClockEgress = [] {
      return std::pair<uint64_t, std::optional<Context>>{0, std::nullopt};
    };
  }
  if (packet::As<packet::EgressChangeSubscriber>(rt)) {
    c->EgressChanges = std::make_shared<runtimeEgressSource>(packet_rt);
  }
  out.Veltosocks = c;
  if (auto* p = packet::As<packet::NetworkDialerProvider>(rt)) {
    if (auto d = p->NetworkDialer()) {
      c->Endpoint.NetworkDialer = std::move(d);
      return out;
    }
  }
  if (auto* p = packet::As<packet::DialControlProvider>(rt)) {
    if (auto ctl = p->DialControl()) {
      c->Endpoint.DialControl = std::move(ctl);
      if (auto* q = packet::As<packet::ProbeDialControlProvider>(rt)) {
        c->Endpoint.ProbeDialControl = q->ProbeDialControl();
      }
      return out;
    }
  }
  if (transportOf(cfg.Protocol) == Transport::kWireGuard)
    c->Endpoint.ServerCandidates = {c->Endpoint.Server};
  return out;
}

std::shared_ptr<VeltosocksLocalConfig> activeProxyConfigForRuntime(
    const std::shared_ptr<packet::Runtime>& rt, const ResolvedConnectConfig& cfg) {
  if (!cfg.Veltosocks || !rt || rt->Listeners().empty()) return nullptr;
  if (auto* composite = packet::As<packet::Composite>(rt.get())) {
    return cloneVeltosocksLocalConfig(
        companionProxyConfigForPacketRuntime(composite->PacketPart(), cfg).Veltosocks);
  }
  return cloneVeltosocksLocalConfig(cfg.Veltosocks);
}

Result<proxy::SOCKS5Config> defaultSOCKS5FrontendFromListeners(
    std::vector<state::Listener> listeners) {
  Result<std::pair<std::string, int>> fe = state::defaultSOCKS5Frontend(listeners);
  if (!fe) return Fail(fe.error());
  return proxy::SOCKS5Config{std::move(fe->first), fe->second};
}

Result<proxy::SOCKS5Config> defaultSOCKS5Frontend(ConnectHost& svc) {
  svc.syncStateFromStoreBestEffort();
  return defaultSOCKS5FrontendFromListeners(svc.stateSnapshot()->ProxyListeners);
}

// ---- starts ----

namespace {

// The started coroutine of a packet controller or a proxy, run on the runtimes' executor while
// the launch awaits it.
template <typename T>
boost::asio::awaitable<T> onExecutor(const boost::asio::any_io_executor& ex,
                                     boost::asio::awaitable<T> op) {
  co_return co_await boost::asio::co_spawn(ex, std::move(op), boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Status> runtimeLauncher::waitTeardowns(Context ctx) {
  if (env_.waitLocalRuntimeOwners) co_return co_await env_.waitLocalRuntimeOwners(ctx);
  if (Error err = ctx.Err()) co_return Fail(err);
  co_return Status{};
}

boost::asio::awaitable<Status> runtimeLauncher::closeLocal(std::shared_ptr<packet::Runtime> rt) {
  if (env_.closeRuntimeLocal) co_return co_await env_.closeRuntimeLocal(std::move(rt));
  co_return co_await rt->CloseAsync();
}

boost::asio::awaitable<Result<startedRuntime>> runtimeLauncher::startRuntimeForTransport(
    Context ctx, state::ModeState mode, ResolvedConnectConfig cfg) {
  if (Status st = co_await waitTeardowns(ctx); !st) co_return Fail(st.error());
  const Transport t = transportOf(mode.Transport);
  if (t == Transport::kProxy) co_return co_await startProxyRuntime(ctx, cfg);
  if (t == Transport::kOpenVPN) co_return Fail(openVPNError());
  if (t == Transport::kVeltoVPN) {
    if (!hasVeltosocks(cfg)) co_return Fail(veltosocksInputError("veltovpn", cfg));
    if (!env_.controller) {
      co_return Fail(Error::New("packet runtime controller is not available"));
    }
    packet::PacketRuntimeSpec spec = packetRuntimeSpecForVeltoVPN(env_, mode, *cfg.Veltosocks);
    spec.VeltoVPN->HotUpstream = cfg.HotVeltoVPNUpstream;
    Result<std::shared_ptr<packet::Runtime>> rt =
        co_await onExecutor(env_.executor, env_.controller->Start(ctx, spec));
    if (!rt) co_return Fail(rt.error());
    co_return co_await withCompanion(ctx, *rt, cfg, "veltovpn");
  }
  if (t == Transport::kWireGuard) {
    if (!hasWireGuard(cfg)) co_return Fail(wireguardInputError(cfg));
    if (!env_.controller) {
      co_return Fail(Error::New("packet runtime controller is not available"));
    }
    packet::PacketRuntimeSpec spec =
        packetRuntimeSpecForWireGuard(env_, cfg.Veltosocks.get(), mode, *cfg.WireGuard);
    Result<std::shared_ptr<packet::Runtime>> rt =
        co_await onExecutor(env_.executor, env_.controller->Start(ctx, spec));
    if (!rt) co_return Fail(rt.error());
    if (!cfg.Veltosocks) co_return startedRuntime{*rt, "wireguard"};
    co_return co_await withCompanion(ctx, *rt, cfg, "wireguard");
  }
  co_return Fail(unsupportedTransportError(mode));
}

boost::asio::awaitable<Result<startedRuntime>> runtimeLauncher::withCompanion(
    Context ctx, std::shared_ptr<packet::Runtime> packet_rt, ResolvedConnectConfig cfg,
    std::string protocol) {
  ResolvedConnectConfig companion = companionProxyConfigForPacketRuntime(packet_rt, cfg);
  Result<startedRuntime> px = co_await startProxyRuntime(ctx, companion);
  if (!px) {
    // No runtime survives a failed start: the packet runtime goes again, and the proxy's error
    // stays first.
    Status closed = co_await closeLocal(packet_rt);
    if (!closed) co_return Fail(errors::Join({px.error(), closed.error()}));
    co_return Fail(px.error());
  }
  co_return startedRuntime{std::make_shared<compositeRuntime>(std::move(packet_rt), px->runtime),
                           std::move(protocol)};
}

boost::asio::awaitable<Result<startedRuntime>> runtimeLauncher::startProxyRuntime(
    Context ctx, ResolvedConnectConfig cfg) {
  if (transportOf(cfg.Protocol) != Transport::kVeltoSocks || !cfg.Veltosocks) {
    co_return Fail(errors::Errorf("%w: connect protocol %q is not implemented yet",
                                  ErrControlRouteNotImplemented, cfg.Protocol));
  }
  VeltosocksLocalConfig copy = *cfg.Veltosocks;
  Result<std::shared_ptr<packet::Runtime>> rt = co_await startProxyRuntimeWithConfig(ctx, copy);
  if (!rt) co_return Fail(rt.error());
  co_return startedRuntime{*rt, "veltosocks"};
}

boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>>
runtimeLauncher::startProxyRuntimeWithConfig(Context ctx, VeltosocksLocalConfig cfg) {
  if (Status st = co_await waitTeardowns(ctx); !st) co_return Fail(st.error());
  if (env_.startProxy) co_return co_await env_.startProxy(std::move(ctx), env_.log, std::move(cfg));
  co_return co_await startProxyRuntimeWithConfigDefault(ctx, env_.log, cfg);
}

boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>>
runtimeLauncher::startProxyRuntimeWithConfigDefault(Context ctx, LogFunc logf,
                                                    VeltosocksLocalConfig cfg) {
  if (cfg.SharedUpstream) {
    proxy::Options opts;
    opts.DatagramExecutor = env_.datagramExecutor;
    opts.SocketControl = env_.socketMark;
    Result<std::shared_ptr<proxy::SOCKS5Runtime>> px = co_await onExecutor(
        env_.executor, proxy::StartSOCKS5(ctx, env_.executor, cfg.Frontend, cfg.SharedUpstream,
                                          logf, *env_.clock, std::move(opts)));
    if (!px) co_return Fail(px.error());
    co_return std::shared_ptr<packet::Runtime>(*px);
  }
  localProxyEnv lenv{.executor = env_.executor,
                     .datagramExecutor = env_.datagramExecutor,
                     .clock = env_.clock,
                     .newLocalProxyNetworkMonitor = env_.newLocalProxyNetworkMonitor,
                     .socketMark = env_.socketMark};
  Result<std::shared_ptr<localProxyRuntime>> rt =
      co_await startLocalProxyRuntime(std::move(lenv), ctx, logf, cfg);
  if (!rt) co_return Fail(rt.error());
  co_return std::shared_ptr<packet::Runtime>(*rt);
}

}  // namespace velto::control
