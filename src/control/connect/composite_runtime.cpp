/*
 * Serves one runtime interface from two parts by looking up, on each call, whether the responsible
 * part has the capability and forwarding to it. Listeners, network monitor and diagnostics calls
 * go to the proxy part; tunnel, reload, WireGuard and trace calls go to the packet part. Traffic
 * totals and closing involve both. A missing part and a part without the capability look the same
 * here, and both lead to the method's fallback answer.
 */
#include "control/connect/composite_runtime.h"

namespace velto::control {

namespace {

// The null check lets every caller skip its own. The pointer returned is borrowed from the part
// and stays valid only while the composite, or another owner, holds that part.
template <typename Cap>
Cap* capOf(const std::shared_ptr<packet::Runtime>& part) {
  return part ? packet::As<Cap>(part.get()) : nullptr;
}

// Totals are added up only when both sides count in this unit, since sums over different units
// would mean nothing.
constexpr std::string_view kPayload = "payload";

}  // namespace

// Errors are collected instead of returned at once, so a failing proxy close does not leave the
// packet part open. The proxy goes first because it may run over the packet part's upstream.
Status compositeRuntime::Close() {
  std::vector<Error> errs;
  // A close that succeeds adds an empty Error to the list. The test after Join relies on a list of
  // empty errors joining to an empty one.
  if (proxy_) errs.push_back(ErrorOf(proxy_->Close()));
  if (packet_) errs.push_back(ErrorOf(packet_->Close()));
  if (Error joined = errors::Join(std::move(errs))) return Fail(joined);
  return {};
}

// The closes are awaited one after the other, so the packet part starts closing only when the
// proxy has finished. The coroutine reads both members, so the composite must live until it ends.
boost::asio::awaitable<Status> compositeRuntime::CloseAsync() {
  std::vector<Error> errs;
  if (proxy_) errs.push_back(ErrorOf(co_await proxy_->CloseAsync()));
  if (packet_) errs.push_back(ErrorOf(co_await packet_->CloseAsync()));
  if (Error joined = errors::Join(std::move(errs))) co_return Fail(joined);
  co_return Status{};
}

std::vector<engine::Listener> compositeRuntime::Listeners() const {
  return proxy_ ? proxy_->Listeners() : std::vector<engine::Listener>{};
}

// An empty Error means either that the monitor reports no failure or that the proxy part has no
// such report. Callers cannot tell the two apart.
Error compositeRuntime::NetworkMonitorError() {
  auto* c = capOf<packet::NetworkMonitorErrorReporter>(proxy_);
  return c ? c->NetworkMonitorError() : Error();
}

// Without the capability the answer is false with no error, so an unsupported repair is not
// reported as a failed one.
std::pair<bool, Error> compositeRuntime::RepairNetworkMonitor(const Context& ctx) {
  auto* c = capOf<packet::NetworkMonitorRepairer>(proxy_);
  return c ? c->RepairNetworkMonitor(ctx) : std::pair<bool, Error>{false, Error()};
}

engine::ProxyRuntimeDiagnostics compositeRuntime::RuntimeDiagnostics() {
  auto* c = capOf<packet::ProxyRuntimeDiagnosticsProvider>(proxy_);
  return c ? c->RuntimeDiagnostics() : engine::ProxyRuntimeDiagnostics{};
}

traffic::Totals compositeRuntime::TrafficTotals() {
  auto* p = capOf<packet::TrafficTotalsProvider>(packet_);
  // The packet part's counter is the base. Without it the result is a default Totals, even if the
  // proxy part could count.
  if (!p) return {};
  traffic::Totals totals = p->TrafficTotals();
  // Packet totals in another unit, or not available, are returned as they are, and the proxy part
  // is not asked.
  if (totals.Available && totals.Unit == kPayload) {
    // A companion without a counter runs over the packet runtime's own upstream, whose bytes
    // the packet totals already hold.
    if (auto* q = capOf<packet::TrafficTotalsProvider>(proxy_)) {
      traffic::Totals proxy_totals = q->TrafficTotals();
      // The proxy has bytes of its own that cannot be added, so the packet figure alone would be
      // too low, and default Totals are returned instead. When both count payload, 100 up and 400
      // down plus 10 and 20 give 110 and 420.
      if (!proxy_totals.Available || proxy_totals.Unit != kPayload) return {};
      totals.Uploaded += proxy_totals.Uploaded;
      totals.Downloaded += proxy_totals.Downloaded;
    }
  }
  return totals;
}

std::string compositeRuntime::TunnelName() {
  auto* c = capOf<packet::TunnelNamer>(packet_);
  return c ? c->TunnelName() : std::string();
}

std::vector<std::string> compositeRuntime::TunnelDNSServers() {
  auto* c = capOf<packet::TunnelDNSServerLister>(packet_);
  return c ? c->TunnelDNSServers() : std::vector<std::string>{};
}

boost::asio::awaitable<Result<std::vector<std::string>>> compositeRuntime::TunnelLookupIP(
    Context ctx, std::string name, bool ipv6) {
  auto* c = capOf<packet::TunnelIPLookup>(packet_);
  // Fails instead of returning an empty list, which could be taken for a name without addresses.
  if (!c) co_return Fail(Error::New("VeltoVPN tunnel DNS is unavailable"));
  co_return co_await c->TunnelLookupIP(std::move(ctx), std::move(name), ipv6);
}

// May return null, so callers must check before dialing.
std::shared_ptr<stream::Dialer> compositeRuntime::TunnelStreamDialer() {
  auto* c = capOf<packet::TunnelStreamDialerProvider>(packet_);
  return c ? c->TunnelStreamDialer() : nullptr;
}

// Without the capability the callback is dropped and the returned function is empty. Calling an
// empty std::function throws, so test it first.
std::function<void()> compositeRuntime::TunnelTCPPreferredChanges(std::function<void()> fn) {
  auto* c = capOf<packet::TunnelTCPPreferredChangeSubscriber>(packet_);
  return c ? c->TunnelTCPPreferredChanges(std::move(fn)) : std::function<void()>();
}

uint64_t compositeRuntime::TunnelTCPFailoverTotal() {
  auto* c = capOf<packet::TunnelTCPFailoverCounter>(packet_);
  return c ? c->TunnelTCPFailoverTotal() : 0;
}

// A part with its own revision is believed first. Otherwise the failover count stands in, so three
// failovers read as revision 3, and a part with neither stays at 0.
uint64_t compositeRuntime::TunnelUpstreamRevision() {
  if (auto* c = capOf<packet::TunnelUpstreamRevisionReporter>(packet_)) {
    return c->TunnelUpstreamRevision();
  }
  // A runtime that only counts its TCP failovers moves its upstream exactly that often.
  return TunnelTCPFailoverTotal();
}

std::pair<std::function<void()>, bool> compositeRuntime::SubscribeNetworkRefresh(
    std::function<void()> fn) {
  auto* c = capOf<packet::NetworkRefreshSubscriber>(packet_);
  // Here the fallback is a function that does nothing, safe to call, and the false tells the
  // caller that no refresh will be delivered.
  if (!c) return {[] {}, false};
  return c->SubscribeNetworkRefresh(std::move(fn));
}

std::pair<bool, Error> compositeRuntime::ReloadSplit(const Context& ctx,
                                                     const engine::SplitDNSConfig& dns) {
  auto* c = capOf<packet::SplitReloader>(packet_);
  return c ? c->ReloadSplit(ctx, dns) : std::pair<bool, Error>{false, Error()};
}

std::pair<bool, Error> compositeRuntime::ReloadVeltoVPN(const Context& ctx,
                                                        const packet::VeltoVPNSpec& spec) {
  auto* c = capOf<packet::VeltoVPNReloader>(packet_);
  return c ? c->ReloadVeltoVPN(ctx, spec) : std::pair<bool, Error>{false, Error()};
}

// A Status has no room for "not handled", so a missing capability is an error here, unlike the
// pair-returning reloads above.
Status compositeRuntime::ReloadWireGuardLAN(const Context& ctx,
                                            const engine::LocalNetworkMode& mode) {
  auto* c = capOf<packet::WireGuardLANReloader>(packet_);
  if (!c) return Fail(Error::New("wireguard runtime does not support local network reload"));
  return c->ReloadWireGuardLAN(ctx, mode);
}

boost::asio::awaitable<Status> compositeRuntime::WaitWireGuardHandshake(Context ctx) {
  auto* c = capOf<packet::WireGuardHandshakeWaiter>(packet_);
  if (!c) co_return Fail(Error::New("wireguard packet runtime cannot verify handshake"));
  co_return co_await c->WaitWireGuardHandshake(std::move(ctx));
}

// Uses the same capability as the wait above. An empty optional also covers a part that lacks it.
std::optional<Time> compositeRuntime::LatestWireGuardHandshake() {
  auto* c = capOf<packet::WireGuardHandshakeWaiter>(packet_);
  if (c == nullptr) return std::nullopt;
  return c->LatestWireGuardHandshake();
}

std::function<void()> compositeRuntime::WireGuardEndpointEvents(
    std::function<void(const packet::WireGuardEndpointEvent&)> fn) {
  auto* c = capOf<packet::WireGuardEndpointSwitcher>(packet_);
  return c ? c->WireGuardEndpointEvents(std::move(fn)) : std::function<void()>();
}

uint64_t compositeRuntime::WireGuardNetworkRevision() {
  auto* c = capOf<packet::WireGuardEndpointSwitcher>(packet_);
  return c ? c->WireGuardNetworkRevision() : 0;
}

// False is also the answer when the part cannot tell, so an endpoint is not ruled out for lack of
// the capability.
bool compositeRuntime::WireGuardEndpointFamilyUnavailable(const std::string& endpoint) {
  auto* c = capOf<packet::WireGuardEndpointSwitcher>(packet_);
  return c ? c->WireGuardEndpointFamilyUnavailable(endpoint) : false;
}

// Position and revision reach the part unchanged, and neither is checked here.
Status compositeRuntime::SwitchWireGuardEndpoint(const Context& ctx, int position,
                                                 uint64_t revision) {
  auto* c = capOf<packet::WireGuardEndpointSwitcher>(packet_);
  if (!c) return Fail(Error::New("wireguard packet runtime cannot switch endpoint"));
  return c->SwitchWireGuardEndpoint(ctx, position, revision);
}

std::pair<engine::TraceDecision, bool> compositeRuntime::TraceDecision(const std::string& target) {
  auto* c = capOf<packet::traceDecisionRuntime>(packet_);
  // The fallback pair is value-initialised, so its flag is false and the decision beside it should
  // not be read.
  return c ? c->TraceDecision(target) : std::pair<engine::TraceDecision, bool>{};
}

}  // namespace velto::control
