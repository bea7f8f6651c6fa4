// The shared fakes of the packet controller and of a live runtime (header-only: only tests that
// link the engine interfaces include it).
//
//   auto controller = std::make_shared<FakeController>();   // backend "daemon", status scripted
//   controller->status.TunnelState = "connected";
//   controller->start = [] { return MakeFakeRuntime<fakecap::Totals>(); };   // what Start gives
//   auto rt = MakeFakeRuntime<fakecap::Totals, fakecap::EgressChange>();     // capabilities mixed
//   in rt->totals = {.Available = true, .Unit = "payload", .Uploaded = 3}; rt->BlockClose();  ...
//   rt->ReleaseClose();                              // a Close that waits
//
// A runtime offers exactly the capabilities it was made with (packet::As finds no other).
// Every fake counts its calls and keeps a log of them ("Status", "Close", "TrafficTotals", ...),
// read and written under its own lock, so tests on other threads may script and inspect it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/async_sync.h"
#include "base/format.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"
#include "support/io_loop.h"

namespace velto::testing {

class FakeCallLog {
 public:
  void Record(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(std::string_view call) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A runtime with no capability: listeners and close scripted. Add capabilities with
// MakeFakeRuntime<fakecap::...>() (or FakeRuntime::With for the four status ones).
class FakeRuntime : public packet::Runtime {
 public:
  enum : unsigned {
    kMonitorError = 1,
    kProxyDiagnostics = 2,
    kTrafficTotals = 4,
    kNetworkConfig = 8,
  };
  static std::shared_ptr<FakeRuntime> With(unsigned capabilities);

  std::vector<engine::Listener> Listeners() const override {
    const_cast<FakeCallLog&>(log).Record("Listeners");
    std::lock_guard lk(mu);
    return listeners;
  }
  // Runs once, whichever form comes first; later calls return the first result. While BlockClose
  // is in force the first call waits for ReleaseClose (the coroutine form without holding its
  // thread). Both log "Close".
  Status Close() override {
    log.Record("Close");
    std::unique_lock lk(mu);
    if (close_calls++ > 0) {
      cv.wait(lk, [&] { return closed; });
      return close_result;
    }
    close_started = true;
    notifyLocked();
    cv.wait(lk, [&] { return !close_blocked; });
    return finishCloseLocked();
  }
  boost::asio::awaitable<Status> CloseAsync() override {
    log.Record("Close");
    bool first;
    {
      std::lock_guard lk(mu);
      first = close_calls++ == 0;
      if (first) {
        close_started = close_awaited = true;
        notifyLocked();
      }
    }
    if (!first) {
      co_await awaitUntil([this] { return closed; });
      std::lock_guard lk(mu);
      co_return close_result;
    }
    co_await awaitUntil([this] { return !close_blocked; });
    std::lock_guard lk(mu);
    co_return finishCloseLocked();
  }
  void BlockClose() {
    std::lock_guard lk(mu);
    close_blocked = true;
  }
  void ReleaseClose() {
    std::lock_guard lk(mu);
    close_blocked = false;
    notifyLocked();
  }
  // Whether a Close has begun (it may be waiting for ReleaseClose) and whether one finished.
  bool CloseStarted() {
    std::lock_guard lk(mu);
    return close_started;
  }
  bool Closed() {
    std::lock_guard lk(mu);
    return closed;
  }
  // Whether the close that ran was the coroutine form (CloseAsync).
  bool CloseAwaited() {
    std::lock_guard lk(mu);
    return close_awaited;
  }

  // mu held: the first close's end.
  Status finishCloseLocked() {
    if (on_close) on_close();
    close_result = close_error ? Status(Fail(close_error)) : Status{};
    closed = true;
    notifyLocked();
    return close_result;
  }
  // mu held: wakes the blocked closes, threads and coroutines.
  void notifyLocked() {
    cv.notify_all();
    for (auto& w : close_waiters) w->Set(true);
    close_waiters.clear();
  }
  // Until done() (read under mu) holds, without holding the thread.
  boost::asio::awaitable<void> awaitUntil(std::function<bool()> done) {
    for (;;) {
      auto slot = std::make_shared<ResultSlot<bool>>();
      {
        std::lock_guard lk(mu);
        if (done()) co_return;
        close_waiters.push_back(slot);
      }
      (void)co_await slot->Get();
    }
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<ResultSlot<bool>>> close_waiters;  // guarded by mu
  FakeCallLog log;
  std::vector<engine::Listener> listeners;
  Error close_error;
  std::function<void()> on_close;  // runs inside the first Close, under mu
  int close_calls = 0;
  bool close_blocked = false, close_started = false, closed = false, close_awaited = false;
  Status close_result;

  // Scripted answers of the capabilities.
  Error monitor_error;
  engine::ProxyRuntimeDiagnostics proxy_diagnostics;
  traffic::Totals totals;
  engine::NetworkConfigStatus network_config;
  std::pair<bool, Error> repair_result;
  std::string tunnel_name;
  std::vector<std::string> tunnel_dns;
  std::vector<std::string> lookup_answer;
  Error lookup_error;
  std::shared_ptr<stream::Dialer> tunnel_dialer;
  uint64_t tcp_failover_total = 0;
  uint64_t upstream_revision = 0;
  std::pair<bool, Error> reload_result;
  Error wireguard_error;  // ReloadWireGuardLAN, WaitWireGuardHandshake, SwitchWireGuardEndpoint
  uint64_t network_revision = 0;
  bool family_unavailable = false;
  // When set (outside the lock) they answer instead of wireguard_error, e.g. after waiting for
  // the context.
  std::function<Status(const Context&)> on_handshake;
  std::function<Status(const Context&, int position, uint64_t revision)> on_switch;
  // Endpoints whose family the socket cannot use (besides family_unavailable for every one).
  std::vector<std::string> unavailable_endpoints;
  bool endpoint_events_absent = false;  // WireGuardEndpointEvents gives no subscription
  // Runs (outside the lock) at the start of ReloadVeltoVPN and ReloadWireGuardLAN, e.g. to change
  // the answer of the next reload or the service's slot.
  std::function<void()> on_reload;
  std::shared_ptr<stream::Dialer> upstream_dialer;
  uint64_t clock_egress_generation = 0;
  bool egress_accept = true;  // SubscribeEgressChange accepts
  std::shared_ptr<veltosocks::NetworkDialer> network_dialer;
  socketopt::SocketControlFunc dial_control;
  socketopt::SocketControlFunc probe_dial_control;
  std::pair<bool, Error> verify_result;
  std::pair<bool, Error> switch_result;
  // Runs first in SwitchVeltoVPNUpstream (outside the lock); an answer it gives replaces the
  // scripted one (a test blocks it on the context, or counts the switches).
  std::function<std::optional<std::pair<bool, Error>>(const Context&)> on_upstream_switch;
  // TraceDecision answers (trace_decision, trace_answers); TraceRouteLookup answers
  // (live_route, live_route_found).
  engine::TraceDecision trace_decision;
  bool trace_answers = false;
  engine::TraceLiveRoute live_route;
  bool live_route_found = false;
  // The subscribers of the subscription capabilities, by name.
  std::map<int, std::function<void()>> egress_subscribers;
  std::map<int, std::function<void()>> refresh_subscribers;
  std::map<int, std::function<void()>> preferred_subscribers;
  std::map<int, std::function<void(const packet::WireGuardEndpointEvent&)>> endpoint_subscribers;
  int next_subscriber = 0;

  // Calls every egress-change subscriber (outside the lock).
  void FireEgressChange() {
    std::map<int, std::function<void()>> subs;
    {
      std::lock_guard lk(mu);
      subs = egress_subscribers;
    }
    for (auto& [id, fn] : subs) fn();
  }
  void RunReloadHook() {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      hook = on_reload;
    }
    if (hook) hook();
  }
  // Calls every endpoint-event subscriber (outside the lock).
  void FireEndpointEvent(const packet::WireGuardEndpointEvent& ev) {
    std::map<int, std::function<void(const packet::WireGuardEndpointEvent&)>> subs;
    {
      std::lock_guard lk(mu);
      subs = endpoint_subscribers;
    }
    for (auto& [id, fn] : subs) fn(ev);
  }
  size_t EndpointSubscribers() {
    std::lock_guard lk(mu);
    return endpoint_subscribers.size();
  }
  size_t EgressSubscribers() {
    std::lock_guard lk(mu);
    return egress_subscribers.size();
  }
};

// One struct per capability; each virtually shares the FakeRuntime it is mixed into.
namespace fakecap {

template <typename Map, typename Fn>
std::function<void()> Subscribe(FakeRuntime& rt, Map& subs, Fn fn) {
  std::lock_guard lk(rt.mu);
  int id = rt.next_subscriber++;
  subs[id] = std::move(fn);
  return [&rt, &subs, id] {
    std::lock_guard lk(rt.mu);
    subs.erase(id);
  };
}

struct MonitorError : virtual FakeRuntime, packet::NetworkMonitorErrorReporter {
  Error NetworkMonitorError() override {
    log.Record("NetworkMonitorError");
    std::lock_guard lk(mu);
    return monitor_error;
  }
};
struct ProxyDiagnostics : virtual FakeRuntime, packet::ProxyRuntimeDiagnosticsProvider {
  engine::ProxyRuntimeDiagnostics RuntimeDiagnostics() override {
    log.Record("RuntimeDiagnostics");
    std::lock_guard lk(mu);
    return proxy_diagnostics;
  }
};
struct Totals : virtual FakeRuntime, packet::TrafficTotalsProvider {
  traffic::Totals TrafficTotals() override {
    log.Record("TrafficTotals");
    std::lock_guard lk(mu);
    return totals;
  }
};
struct NetworkConfig : virtual FakeRuntime, packet::NetworkConfigStatusReporter {
  engine::NetworkConfigStatus NetworkConfigStatus() override {
    log.Record("NetworkConfigStatus");
    std::lock_guard lk(mu);
    return network_config;
  }
};
struct MonitorRepair : virtual FakeRuntime, packet::NetworkMonitorRepairer {
  std::pair<bool, Error> RepairNetworkMonitor(const Context&) override {
    log.Record("RepairNetworkMonitor");
    std::lock_guard lk(mu);
    return repair_result;
  }
};
struct Name : virtual FakeRuntime, packet::TunnelNamer {
  std::string TunnelName() override {
    log.Record("TunnelName");
    std::lock_guard lk(mu);
    return tunnel_name;
  }
};
struct DNSServers : virtual FakeRuntime, packet::TunnelDNSServerLister {
  std::vector<std::string> TunnelDNSServers() override {
    log.Record("TunnelDNSServers");
    std::lock_guard lk(mu);
    return tunnel_dns;
  }
};
struct TunnelLookup : virtual FakeRuntime, packet::TunnelIPLookup {
  boost::asio::awaitable<Result<std::vector<std::string>>> TunnelLookupIP(Context, std::string name,
                                                                          bool ipv6) override {
    log.Record(Sprintf("TunnelLookupIP %s %v", name, ipv6));
    Result<std::vector<std::string>> out;
    {
      std::lock_guard lk(mu);
      if (lookup_error) {
        out = Fail(lookup_error);
      } else {
        out = lookup_answer;
      }
    }
    co_return out;
  }
};
struct StreamDialer : virtual FakeRuntime, packet::TunnelStreamDialerProvider {
  std::shared_ptr<stream::Dialer> TunnelStreamDialer() override {
    log.Record("TunnelStreamDialer");
    std::lock_guard lk(mu);
    return tunnel_dialer;
  }
};
struct TunnelTCPPreferred : virtual FakeRuntime, packet::TunnelTCPPreferredChangeSubscriber {
  std::function<void()> TunnelTCPPreferredChanges(std::function<void()> fn) override {
    log.Record("TunnelTCPPreferredChanges");
    return Subscribe(*this, preferred_subscribers, std::move(fn));
  }
};
struct TunnelTCPFailover : virtual FakeRuntime, packet::TunnelTCPFailoverCounter {
  uint64_t TunnelTCPFailoverTotal() override {
    log.Record("TunnelTCPFailoverTotal");
    std::lock_guard lk(mu);
    return tcp_failover_total;
  }
};
struct UpstreamRevision : virtual FakeRuntime, packet::TunnelUpstreamRevisionReporter {
  uint64_t TunnelUpstreamRevision() override {
    log.Record("TunnelUpstreamRevision");
    std::lock_guard lk(mu);
    return upstream_revision;
  }
};
struct NetworkRefresh : virtual FakeRuntime, packet::NetworkRefreshSubscriber {
  std::pair<std::function<void()>, bool> SubscribeNetworkRefresh(
      std::function<void()> fn) override {
    log.Record("SubscribeNetworkRefresh");
    return {Subscribe(*this, refresh_subscribers, std::move(fn)), true};
  }
};
struct SplitReload : virtual FakeRuntime, packet::SplitReloader {
  std::pair<bool, Error> ReloadSplit(const Context&, const engine::SplitDNSConfig& dns) override {
    log.Record("ReloadSplit " + dns.Policy);
    RunReloadHook();
    std::lock_guard lk(mu);
    split_reloads.push_back(dns);
    return reload_result;
  }
  // Every settings value a reload was handed, oldest first.
  std::vector<engine::SplitDNSConfig> SplitReloads() {
    std::lock_guard lk(mu);
    return split_reloads;
  }
  std::vector<engine::SplitDNSConfig> split_reloads;  // under mu
};
struct VeltoVPNReload : virtual FakeRuntime, packet::VeltoVPNReloader {
  std::pair<bool, Error> ReloadVeltoVPN(const Context&, const packet::VeltoVPNSpec& spec) override {
    log.Record("ReloadVeltoVPN " + spec.Policy + " " + spec.LocalNetwork);
    RunReloadHook();
    std::lock_guard lk(mu);
    return reload_result;
  }
};
struct WireGuardLANReload : virtual FakeRuntime, packet::WireGuardLANReloader {
  Status ReloadWireGuardLAN(const Context&, const engine::LocalNetworkMode& mode) override {
    log.Record("ReloadWireGuardLAN " + mode);
    RunReloadHook();
    std::lock_guard lk(mu);
    return wireguard_error ? Status(Fail(wireguard_error)) : Status{};
  }
};
struct HandshakeWait : virtual FakeRuntime, packet::WireGuardHandshakeWaiter {
  boost::asio::awaitable<Status> WaitWireGuardHandshake(Context ctx) override {
    log.Record("WaitWireGuardHandshake");
    std::function<Status(const Context&)> hook;
    {
      std::lock_guard lk(mu);
      hook = on_handshake;
    }
    // A scripted hook may block (a handshake that never comes waits for its context).
    if (hook) co_return co_await AwaitBlocking([&] { return hook(ctx); });
    std::lock_guard lk(mu);
    co_return wireguard_error ? Status(Fail(wireguard_error)) : Status{};
  }
};
struct EndpointSwitch : virtual FakeRuntime, packet::WireGuardEndpointSwitcher {
  std::function<void()> WireGuardEndpointEvents(
      std::function<void(const packet::WireGuardEndpointEvent&)> fn) override {
    log.Record("WireGuardEndpointEvents");
    std::lock_guard lk(mu);
    if (endpoint_events_absent) return nullptr;
    int id = next_subscriber++;
    endpoint_subscribers[id] = std::move(fn);
    return [this, id] {
      std::lock_guard lk(mu);
      endpoint_subscribers.erase(id);
    };
  }
  uint64_t WireGuardNetworkRevision() override {
    log.Record("WireGuardNetworkRevision");
    std::lock_guard lk(mu);
    return network_revision;
  }
  bool WireGuardEndpointFamilyUnavailable(const std::string& endpoint) override {
    log.Record("WireGuardEndpointFamilyUnavailable " + endpoint);
    std::lock_guard lk(mu);
    return family_unavailable ||
           std::find(unavailable_endpoints.begin(), unavailable_endpoints.end(), endpoint) !=
               unavailable_endpoints.end();
  }
  Status SwitchWireGuardEndpoint(const Context& ctx, int position, uint64_t revision) override {
    log.Record(Sprintf("SwitchWireGuardEndpoint %d %d", position, revision));
    std::function<Status(const Context&, int, uint64_t)> hook;
    {
      std::lock_guard lk(mu);
      hook = on_switch;
    }
    if (hook) return hook(ctx, position, revision);
    std::lock_guard lk(mu);
    return wireguard_error ? Status(Fail(wireguard_error)) : Status{};
  }
};
struct UpstreamDialer : virtual FakeRuntime, packet::VeltoVPNUpstreamDialerProvider {
  std::shared_ptr<stream::Dialer> VeltoVPNUpstreamDialer() override {
    log.Record("VeltoVPNUpstreamDialer");
    std::lock_guard lk(mu);
    return upstream_dialer;
  }
};
struct ClockEgress : virtual FakeRuntime, packet::ClockEgressGenerationProvider {
  std::pair<uint64_t, std::optional<Context>> ClockEgressGeneration() override {
    log.Record("ClockEgressGeneration");
    std::lock_guard lk(mu);
    return {clock_egress_generation, Context::Background()};
  }
};
struct EgressChange : virtual FakeRuntime, packet::EgressChangeSubscriber {
  std::pair<std::function<void()>, bool> SubscribeEgressChange(std::function<void()> fn) override {
    log.Record("SubscribeEgressChange");
    {
      std::lock_guard lk(mu);
      if (!egress_accept) return {[] {}, false};
    }
    return {Subscribe(*this, egress_subscribers, std::move(fn)), true};
  }
};
struct BoundDialer : virtual FakeRuntime, packet::NetworkDialerProvider {
  std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() override {
    log.Record("NetworkDialer");
    std::lock_guard lk(mu);
    return network_dialer;
  }
};
struct Control : virtual FakeRuntime, packet::DialControlProvider {
  socketopt::SocketControlFunc DialControl() override {
    log.Record("DialControl");
    std::lock_guard lk(mu);
    return dial_control;
  }
};
struct ProbeControl : virtual FakeRuntime, packet::ProbeDialControlProvider {
  socketopt::SocketControlFunc ProbeDialControl() override {
    log.Record("ProbeDialControl");
    std::lock_guard lk(mu);
    return probe_dial_control;
  }
};
struct UpstreamVerify : virtual FakeRuntime, packet::VeltoVPNUpstreamVerifier {
  boost::asio::awaitable<std::pair<bool, Error>> VerifyVeltoVPNUpstream(Context) override {
    log.Record("VerifyVeltoVPNUpstream");
    std::lock_guard lk(mu);
    co_return verify_result;
  }
};
// Runs the verified callback (when given) before it answers, as the runtime does once the new
// upstream is verified; the callback's error aborts with switched false.
struct UpstreamSwitch : virtual FakeRuntime, packet::VeltoVPNUpstreamSwitcher {
  std::pair<bool, Error> SwitchVeltoVPNUpstream(const Context& ctx, const packet::VeltoVPNSpec&,
                                                bool same_node,
                                                std::function<Status()> verified) override {
    log.Record(Sprintf("SwitchVeltoVPNUpstream same_node=%v", same_node));
    std::function<std::optional<std::pair<bool, Error>>(const Context&)> hook;
    {
      std::lock_guard lk(mu);
      hook = on_upstream_switch;
    }
    if (hook) {
      if (std::optional<std::pair<bool, Error>> answer = hook(ctx)) return *answer;
    }
    if (verified) {
      if (Status st = verified(); !st) return {false, st.error()};
    }
    std::lock_guard lk(mu);
    return switch_result;
  }
};

struct Tracer : virtual FakeRuntime, packet::traceDecisionRuntime {
  std::pair<engine::TraceDecision, bool> TraceDecision(const std::string& target) override {
    log.Record("TraceDecision " + target);
    std::lock_guard lk(mu);
    return {trace_decision, trace_answers};
  }
};
struct RouteLookup : virtual FakeRuntime, packet::traceRouteLookupRuntime {
  std::pair<engine::TraceLiveRoute, bool> TraceRouteLookup(
      const Context&, const boost::asio::ip::address& addr) override {
    log.Record("TraceRouteLookup " + addr.to_string());
    std::lock_guard lk(mu);
    return {live_route, live_route_found};
  }
};

template <typename... Caps>
struct Mix final : virtual FakeRuntime, Caps... {};

}  // namespace fakecap

template <typename... Caps>
std::shared_ptr<FakeRuntime> MakeFakeRuntime() {
  if constexpr (sizeof...(Caps) == 0) {
    return std::make_shared<FakeRuntime>();
  } else {
    return std::make_shared<fakecap::Mix<Caps...>>();
  }
}

namespace fake_runtime_detail {
template <int N>
struct Without {};
// One class per combination of the four status capabilities.
template <bool M, bool P, bool T, bool N>
struct Combo : virtual FakeRuntime,
               std::conditional_t<M, fakecap::MonitorError, Without<1>>,
               std::conditional_t<P, fakecap::ProxyDiagnostics, Without<2>>,
               std::conditional_t<T, fakecap::Totals, Without<4>>,
               std::conditional_t<N, fakecap::NetworkConfig, Without<8>> {};
template <unsigned Bits = 0>
std::shared_ptr<FakeRuntime> Make(unsigned caps) {
  if constexpr (Bits == 16) {
    return nullptr;
  } else {
    if (caps == Bits) {
      return std::make_shared<
          Combo<(Bits & 1) != 0, (Bits & 2) != 0, (Bits & 4) != 0, (Bits & 8) != 0>>();
    }
    return Make<Bits + 1>(caps);
  }
}
}  // namespace fake_runtime_detail

inline std::shared_ptr<FakeRuntime> FakeRuntime::With(unsigned capabilities) {
  return fake_runtime_detail::Make(capabilities & 15u);
}

// A controller without the optional capabilities. Start gives what `start` makes (a bare fake
// runtime when none), or start_error; Prepare gives prepare_error. Both check the settings first,
// as every controller does, and keep the last settings they were given.
class FakeBareController : public packet::Controller {
 public:
  std::string Backend() override {
    log.Record("Backend");
    std::lock_guard lk(mu);
    return backend;
  }
  packet::Status Status(const Context& ctx) override {
    log.Record("Status");
    std::function<void(const Context&)> hook;
    {
      std::lock_guard lk(mu);
      hook = on_status;
    }
    if (hook) hook(ctx);  // lets a test act while an observation is under way
    std::lock_guard lk(mu);
    return status;
  }
  boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>> Start(
      Context, packet::PacketRuntimeSpec spec) override {
    co_return StartNow(spec);
  }
  Result<std::shared_ptr<packet::Runtime>> StartNow(const packet::PacketRuntimeSpec& spec) {
    log.Record("Start " + spec.Kind);
    std::function<std::shared_ptr<FakeRuntime>()> make;
    std::function<Error(const packet::PacketRuntimeSpec&)> fail;
    {
      std::lock_guard lk(mu);
      fail = fail_start;
    }
    if (fail) {
      if (Error err = fail(spec)) return Fail(err);
    }
    {
      std::lock_guard lk(mu);
      specs.push_back(spec);
      if (velto::Status st = spec.Validate(); !st) return Fail(st.error());
      if (start_error) return Fail(start_error);
      make = start;
    }
    std::shared_ptr<FakeRuntime> rt = make ? make() : MakeFakeRuntime();
    std::lock_guard lk(mu);
    started.push_back(rt);
    return std::shared_ptr<packet::Runtime>(rt);
  }
  velto::Status Prepare(const Context&, const packet::PacketRuntimeSpec& spec) override {
    log.Record("Prepare " + spec.Kind);
    std::lock_guard lk(mu);
    specs.push_back(spec);
    if (velto::Status st = spec.Validate(); !st) return st;
    return prepare_error ? velto::Status(Fail(prepare_error)) : velto::Status{};
  }

  std::mutex mu;
  std::string backend = "daemon";
  packet::Status status{.Backend = "daemon", .TunnelState = "idle"};
  std::function<void(const Context&)> on_status;
  std::function<std::shared_ptr<FakeRuntime>()> start;
  // Asked first (outside the lock) on every Start: an error fails that start before validation.
  std::function<Error(const packet::PacketRuntimeSpec&)> fail_start;
  Error start_error, prepare_error;
  std::vector<packet::PacketRuntimeSpec> specs;
  std::vector<std::shared_ptr<FakeRuntime>> started;
  FakeCallLog log;
};

// The daemon controller's shape: status snapshot, pending DNS recovery, Stop and Repair too.
class FakeController : public FakeBareController,
                       public packet::StatusSnapshotter,
                       public packet::PendingDNSRecoveryReporter,
                       public packet::Stopper,
                       public packet::Repairer {
 public:
  velto::Status Stop(const Context&) override {
    log.Record("Stop");
    std::lock_guard lk(mu);
    return stop_error ? velto::Status(Fail(stop_error)) : velto::Status{};
  }
  std::pair<engine::VPNRepairResult, Error> Repair(const Context&) override {
    log.Record("Repair");
    std::lock_guard lk(mu);
    return repair;
  }

  packet::Status StatusSnapshot() override {
    log.Record("StatusSnapshot");
    std::lock_guard lk(mu);
    return snapshot;
  }
  std::optional<engine::DNSLockdownStatus> PendingDNSRecoveryStatus() override {
    log.Record("PendingDNSRecoveryStatus");
    std::lock_guard lk(mu);
    return pending_dns;
  }

  packet::Status snapshot{.Backend = "daemon", .TunnelState = "idle"};
  std::optional<engine::DNSLockdownStatus> pending_dns;
  Error stop_error;
  // What Repair answers; a controller that finds nothing to repair says "noop".
  std::pair<engine::VPNRepairResult, Error> repair{engine::VPNRepairResult{.Result = "noop"},
                                                   Error()};
};

}  // namespace velto::testing
