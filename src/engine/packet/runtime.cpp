/*
 * Closes a packet runtime's parts in a fixed order and passes feature calls on to the process or
 * network handle that implements the matching interface. Support is found at run time, by a
 * dynamic_cast over the processes or through FirstProcess and Handle, and a call that finds no
 * implementer gets an empty, zero, null or error result. Close and CloseAsync share one turn and
 * one stored result: the first to get the turn does the work, and later ones return its outcome.
 */
#include "engine/packet/runtime.h"

#include "base/run_blocking_on.h"
#include "netaddr/text.h"
#include "stream/failover_stats.h"
#include "stream/stream.h"

namespace velto::packet {

// The name is read from tunnel_ and not from the parameter, which has been moved from by then, so
// tunnel_ must stay declared before tunnel_name_. Storing it keeps the name available after the
// tunnel is dropped or closed.
daemonRuntime::daemonRuntime(std::shared_ptr<Tunnel> tunnel, std::function<void()> on_close,
                             IoPool* pool)
    : tunnel_(std::move(tunnel)),
      tunnel_name_(tunnel_ ? tunnel_->Name() : std::string()),
      on_close_(std::move(on_close)),
      pool_(pool) {}

namespace {

// The first error of a close's steps.
struct firstError {
  Error first;
  // Later errors are discarded, but the steps that produce them still run, because the caller
  // evaluates each step before passing its result here.
  void keep(const velto::Status& st) {
    if (!st && !first) first = st.error();
  }
};

}  // namespace

// The network is reverted while the tunnel it was applied over is still open, and a failed revert
// does not stop the tunnel's close. The background context keeps a caller's cancellation from
// cutting the revert short. Either part may be absent: the controller drops the tunnel once a
// process owns the device.
velto::Status daemonRuntime::revertAndCloseTunnel() {
  firstError e;
  if (network_) e.keep(network_->Revert(Context::Background()));
  if (tunnel_) e.keep(tunnel_->Close());
  return e.first ? velto::Status(Fail(e.first)) : velto::Status{};
}

// Runs with the close turn held. The hook may release the owner's reference to this runtime, as
// the controller's does, and members are written after it, so whoever calls the close must hold a
// reference of its own.
velto::Status daemonRuntime::finishClose(const Error& first) {
  if (on_close_) on_close_();
  close_result_ = first ? velto::Status(Fail(first)) : velto::Status{};
  closed_ = true;
  return close_result_;
}

// Blocks the calling thread until its turn comes. A second close does not touch the parts again
// and returns the first one's result, error included.
velto::Status daemonRuntime::Close() {
  AsyncMutex::Guard turn = close_mu_.LockBlocking();
  if (closed_) return close_result_;
  firstError e;
  // Last added, first closed, and all of them before the network and the tunnel they run over. One
  // failed close does not spare the rest.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) e.keep((*it)->Close());
  e.keep(revertAndCloseTunnel());
  return finishClose(e.first);
}

// The same steps as Close, but waiting suspends the coroutine instead of blocking its thread. The
// turn is held across the suspensions, so a Close on another thread waits for the whole sequence.
// The runtime must stay alive until this completes.
boost::asio::awaitable<velto::Status> daemonRuntime::CloseAsync() {
  AsyncMutex::Guard turn = co_await close_mu_.Lock();
  if (closed_) co_return close_result_;
  firstError e;
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    e.keep(co_await (*it)->CloseAsync(pool_));
  }
  // Blocking platform calls: the network's revert and the TUN's close.
  e.keep(co_await RunBlockingOn(pool_, [this] { return revertAndCloseTunnel(); }));
  co_return finishClose(e.first);
}

// Merges the answers of the processes that have a DNS router. The first answer sets the result and
// a later "repaired" overrides it: "noop" then "repaired" gives "repaired", and resets of 2 and 3
// add up to 5. Stays empty if no process answers.
std::optional<engine::DNSRepairResult> daemonRuntime::RepairDNSRouter() {
  std::optional<engine::DNSRepairResult> out;
  for (const auto& p : processes_) {
    auto* r = dynamic_cast<DNSRouterRepairer*>(p.get());
    if (r == nullptr) continue;
    std::optional<engine::DNSRepairResult> got = r->RepairDNSRouter();
    if (!got) continue;
    if (!out) {
      // Only Result is copied here, because the sums below add this first answer's counts as well.
      out = engine::DNSRepairResult{.Result = got->Result};
    } else if (got->Result == "repaired") {
      out->Result = "repaired";
    }
    out->TransportsReset += got->TransportsReset;
    out->InflightInterrupted += got->InflightInterrupted;
  }
  return out;
}

std::vector<std::string> daemonRuntime::TunnelDNSServers() {
  std::vector<std::string> out;
  if (auto* wg = FirstProcess<WireGuardDNSServerLister>()) {
    for (const std::string& ip : wg->WireGuardDNSServers()) {
      out.push_back(netaddr::JoinHostPort(ip, 53));
    }
  }
  return out;
}

std::shared_ptr<stream::Dialer> daemonRuntime::TunnelStreamDialer() {
  auto* p = FirstProcess<TunnelStreamDialerProvider>();
  return p ? p->TunnelStreamDialer() : nullptr;
}

// A null function means that no subscription was made, so the caller must test it before calling.
// With no dialer, the cast of a null pointer yields null and ends in the same answer.
std::function<void()> daemonRuntime::TunnelTCPPreferredChanges(std::function<void()> fn) {
  std::shared_ptr<stream::Dialer> d = TunnelStreamDialer();
  auto* sub = dynamic_cast<TunnelTCPPreferredChangeSubscriber*>(d.get());
  return sub ? sub->TunnelTCPPreferredChanges(std::move(fn)) : nullptr;
}

uint64_t daemonRuntime::TunnelTCPFailoverTotal() {
  std::shared_ptr<stream::Dialer> d = TunnelStreamDialer();
  auto* stats = dynamic_cast<stream::FailoverStatsReporter*>(d.get());
  return stats ? stats->TCPFailoverStats().failover_total : 0;
}

// Without a process that reports a revision, the failover count stands in for it, since it also
// moves when a failover is counted.
uint64_t daemonRuntime::TunnelUpstreamRevision() {
  if (auto* r = FirstProcess<TunnelUpstreamRevisionReporter>()) return r->TunnelUpstreamRevision();
  return TunnelTCPFailoverTotal();
}

// Asks the processes in order until one handles the check or fails. False with no error means that
// no process took it, which is not a verified upstream.
boost::asio::awaitable<std::pair<bool, Error>> daemonRuntime::VerifyVeltoVPNUpstream(Context ctx) {
  for (const auto& p : processes_) {
    if (auto* v = dynamic_cast<VeltoVPNUpstreamVerifier*>(p.get())) {
      std::pair<bool, Error> handled = co_await v->VerifyVeltoVPNUpstream(ctx);
      if (handled.first || handled.second) co_return handled;
    }
  }
  co_return std::pair<bool, Error>{false, Error()};
}

// False with no error means that no process can switch. The verified callback is then dropped
// without being called.
std::pair<bool, Error> daemonRuntime::SwitchVeltoVPNUpstream(
    const Context& ctx, const VeltoVPNSpec& spec, bool same_node,
    std::function<velto::Status()> verified) {
  auto* s = FirstProcess<VeltoVPNUpstreamSwitcher>();
  return s ? s->SwitchVeltoVPNUpstream(ctx, spec, same_node, std::move(verified))
           : std::pair<bool, Error>{false, Error()};
}

// A provider that has no dialer at the moment does not end the search, so a later process can
// still supply one.
std::shared_ptr<stream::Dialer> daemonRuntime::VeltoVPNUpstreamDialer() {
  for (const auto& p : processes_) {
    if (auto* d = dynamic_cast<VeltoVPNUpstreamDialerProvider*>(p.get())) {
      if (auto dialer = d->VeltoVPNUpstreamDialer()) return dialer;
    }
  }
  return nullptr;
}

std::pair<engine::TraceDecision, bool> daemonRuntime::TraceDecision(const std::string& target) {
  for (const auto& p : processes_) {
    if (auto* t = dynamic_cast<traceDecisionRuntime*>(p.get())) {
      auto found = t->TraceDecision(target);
      if (found.second) return found;
    }
  }
  return {engine::TraceDecision{}, false};
}

std::pair<engine::TraceLiveRoute, bool> daemonRuntime::TraceRouteLookup(
    const Context& ctx, const boost::asio::ip::address& addr) {
  auto* h = Handle<traceRouteLookupRuntime>();
  return h ? h->TraceRouteLookup(ctx, addr) : std::pair<engine::TraceLiveRoute, bool>{};
}

// The process is used through a plain pointer across the suspension, so the runtime must outlive
// the lookup.
boost::asio::awaitable<Result<std::vector<std::string>>> daemonRuntime::TunnelLookupIP(
    Context ctx, std::string name, bool ipv6) {
  auto* p = FirstProcess<TunnelIPLookup>();
  if (p == nullptr) {
    co_return Fail(Error::New("VeltoVPN tunnel DNS is unavailable"));
  }
  co_return co_await p->TunnelLookupIP(std::move(ctx), std::move(name), ipv6);
}

engine::NetworkConfigStatus daemonRuntime::NetworkConfigStatus() {
  auto* h = Handle<NetworkConfigStatusReporter>();
  return h ? h->NetworkConfigStatus() : engine::NetworkConfigStatus{};
}

socketopt::SocketControlFunc daemonRuntime::DialControl() {
  auto* h = Handle<DialControlProvider>();
  return h ? h->DialControl() : nullptr;
}

socketopt::SocketControlFunc daemonRuntime::ProbeDialControl() {
  auto* h = Handle<ProbeDialControlProvider>();
  return h ? h->ProbeDialControl() : nullptr;
}

std::shared_ptr<veltosocks::NetworkDialer> daemonRuntime::NetworkDialer() {
  auto* h = Handle<NetworkDialerProvider>();
  return h ? h->NetworkDialer() : nullptr;
}

std::pair<uint64_t, std::optional<Context>> daemonRuntime::ClockEgressGeneration() {
  auto* h = Handle<ClockEgressGenerationProvider>();
  if (h == nullptr) return {0, std::nullopt};
  return h->ClockEgressGeneration();
}

// Without a subscriber the returned function does nothing but is not null, so it can be called
// either way. The false tells the caller that no change will be reported.
std::pair<std::function<void()>, bool> daemonRuntime::SubscribeEgressChange(
    std::function<void()> fn) {
  auto* h = Handle<EgressChangeSubscriber>();
  if (h == nullptr) return {[] {}, false};
  return h->SubscribeEgressChange(std::move(fn));
}

std::pair<std::function<void()>, bool> daemonRuntime::SubscribeNetworkRefresh(
    std::function<void()> fn) {
  auto* h = Handle<NetworkRefreshSubscriber>();
  if (h == nullptr) return {[] {}, false};
  return h->SubscribeNetworkRefresh(std::move(fn));
}

// Stops at the first error without undoing earlier reloads. If the first process returns true and
// the second fails, the result is true with the error, so the caller must look at both.
std::pair<bool, Error> daemonRuntime::ReloadSplit(const Context& ctx,
                                                  const engine::SplitDNSConfig& dns) {
  bool changed = false;
  for (const auto& p : processes_) {
    auto* r = dynamic_cast<SplitReloader*>(p.get());
    if (r == nullptr) continue;
    auto [c, err] = r->ReloadSplit(ctx, dns);
    changed = changed || c;
    if (err) return {changed, err};
  }
  return {changed, Error()};
}

// Same contract as ReloadSplit: changed may be true beside an error, and processes after the
// failed one are not asked.
std::pair<bool, Error> daemonRuntime::ReloadVeltoVPN(const Context& ctx, const VeltoVPNSpec& spec) {
  bool changed = false;
  for (const auto& p : processes_) {
    auto* r = dynamic_cast<VeltoVPNReloader*>(p.get());
    if (r == nullptr) continue;
    auto [c, err] = r->ReloadVeltoVPN(ctx, spec);
    changed = changed || c;
    if (err) return {changed, err};
  }
  return {changed, Error()};
}

// A missing waiter is an error and not a success, so an unverified tunnel cannot pass for a
// working one.
boost::asio::awaitable<velto::Status> daemonRuntime::WaitWireGuardHandshake(Context ctx) {
  auto* p = FirstProcess<WireGuardHandshakeWaiter>();
  if (p == nullptr) co_return Fail(Error::New("wireguard process cannot verify handshake"));
  co_return co_await p->WaitWireGuardHandshake(std::move(ctx));
}

std::optional<Time> daemonRuntime::LatestWireGuardHandshake() {
  auto* p = FirstProcess<WireGuardHandshakeWaiter>();
  if (p == nullptr) return std::nullopt;
  return p->LatestWireGuardHandshake();
}

std::function<void()> daemonRuntime::WireGuardEndpointEvents(
    std::function<void(const WireGuardEndpointEvent&)> fn) {
  auto* p = FirstProcess<WireGuardEndpointSwitcher>();
  return p ? p->WireGuardEndpointEvents(std::move(fn)) : nullptr;
}

uint64_t daemonRuntime::WireGuardNetworkRevision() {
  auto* p = FirstProcess<WireGuardEndpointSwitcher>();
  return p ? p->WireGuardNetworkRevision() : 0;
}

// False also covers the case where no process can tell, so the endpoint is not ruled out without
// evidence.
bool daemonRuntime::WireGuardEndpointFamilyUnavailable(const std::string& endpoint) {
  auto* p = FirstProcess<WireGuardEndpointSwitcher>();
  return p ? p->WireGuardEndpointFamilyUnavailable(endpoint) : false;
}

velto::Status daemonRuntime::SwitchWireGuardEndpoint(const Context& ctx, int position,
                                                     uint64_t revision) {
  auto* p = FirstProcess<WireGuardEndpointSwitcher>();
  if (p == nullptr) return Fail(Error::New("wireguard process cannot switch endpoint"));
  return p->SwitchWireGuardEndpoint(ctx, position, revision);
}

// Needs both the applied network and a process that can reload. The process gets a plain pointer
// to the handle, and the runtime keeps its own reference.
velto::Status daemonRuntime::ReloadWireGuardLAN(const Context& ctx,
                                                const engine::LocalNetworkMode& mode) {
  if (!network_) return Fail(Error::New("wireguard network handle is not available"));
  auto* p = FirstProcess<LocalNetworkReloader>();
  if (p == nullptr) return Fail(Error::New("wireguard process not found"));
  return p->ReloadLocalNetwork(ctx, mode, network_.get());
}

traffic::Totals daemonRuntime::TrafficTotals() {
  auto* p = FirstProcess<TrafficTotalsProvider>();
  return p ? p->TrafficTotals() : traffic::Totals{};
}

// Empty both when no process offers the status and when the one asked has none. The controller
// copies it into its status as it is.
std::optional<engine::SplitPolicyStatus> daemonRuntime::SplitPolicyStatus() {
  auto* p = FirstProcess<SplitPolicyStatusProvider>();
  return p ? p->SplitPolicyStatus() : std::nullopt;
}

std::optional<engine::PacketRuntimeDiagnostics> daemonRuntime::PacketRuntimeDiagnostics() {
  auto* p = FirstProcess<PacketRuntimeDiagnosticsProvider>();
  return p ? p->PacketRuntimeDiagnostics() : std::nullopt;
}

}  // namespace velto::packet
