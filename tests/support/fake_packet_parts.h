// The shared fakes of a packet runtime's parts (header-only): a tunnel, a tunnel process and a
// network handle, each made with any mix of its capabilities, scripted under its own lock and
// logging its calls.
//
//   auto tunnel = std::make_shared<FakeTunnel>("Velto");           // claim, close, name
//   auto proc = MakeFakeProcess<fakeproc::Totals, fakeproc::DNSRepair>();
//   proc->dns_repair = state::DNSRepairResult{.Result = "repaired"};
//   auto net = MakeFakeNetwork<fakenet::Status, fakenet::Reconfigure>();
//   net->BlockRevert(); ... net->ReleaseRevert();                   // a Revert that waits
//
// A part offers exactly the capabilities it was made with (packet::As finds no other).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/runtime.h"
#include "support/fakeruntime.h"

namespace velto::testing {

// A close (or revert) that can be made to wait until released, with a scripted error.
class FakeBlockingStep {
 public:
  void Block() {
    std::lock_guard lk(mu_);
    blocked_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  bool Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  Status Run(const Error& err) {
    std::unique_lock lk(mu_);
    started_ = true;
    ++runs;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !blocked_; });
    return err ? Status(Fail(err)) : Status{};
  }
  int runs = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false, started_ = false;
};

class FakeTunnel : public packet::Tunnel, public packet::WireGuardTUNOwner {
 public:
  explicit FakeTunnel(std::string name = "Velto") : name_(std::move(name)) {}
  Status Close() override {
    log.Record("Close");
    std::lock_guard lk(mu);
    if (closed) return {};
    closed = true;
    if (!claimed) closed_device = true;
    return close_error ? Status(Fail(close_error)) : Status{};
  }
  std::string Name() override {
    log.Record("Name");
    return name_;
  }
  Result<std::unique_ptr<tun::Device>> WireGuardTUN() override {
    log.Record("WireGuardTUN");
    std::lock_guard lk(mu);
    if (claimed || closed) return Fail(Error::New("tun device is already closed or transferred"));
    claimed = true;
    return std::move(device);
  }
  bool Claimed() {
    std::lock_guard lk(mu);
    return claimed;
  }
  // Whether a Close closed a device still held (not claimed).
  bool ClosedDevice() {
    std::lock_guard lk(mu);
    return closed_device;
  }

  std::mutex mu;
  FakeCallLog log;
  std::unique_ptr<tun::Device> device;  // what a claim hands over (may be none)
  Error close_error;
  bool claimed = false, closed = false, closed_device = false;

 private:
  const std::string name_;
};

// A process with no capability but Close; add them with MakeFakeProcess<fakeproc::...>().
class FakeProcess : public packet::Process {
 public:
  Status Close() override {
    log.Record("Close");
    Error err;
    {
      std::lock_guard lk(mu);
      err = close_error;
    }
    Status st = close.Run(err);
    if (on_close) on_close();
    return st;
  }

  std::mutex mu;
  FakeCallLog log;
  FakeBlockingStep close;
  Error close_error;
  std::function<void()> on_close;  // runs after the close (outside the lock)

  traffic::Totals totals;
  std::vector<std::string> wireguard_dns;
  std::vector<std::string> lookup_answer;
  Error lookup_error;
  std::shared_ptr<stream::Dialer> stream_dialer;
  std::pair<bool, Error> split_reload, veltovpn_reload;
  Error wireguard_error;
  uint64_t network_revision = 0;
  std::optional<state::DNSRepairResult> dns_repair;
  std::optional<state::SplitPolicyStatus> split_policy;
  std::optional<state::PacketRuntimeDiagnostics> diagnostics;
  packet::NetworkHandle* reloaded_with = nullptr;
};

namespace fakeproc {

struct Totals : virtual FakeProcess, packet::TrafficTotalsProvider {
  traffic::Totals TrafficTotals() override {
    log.Record("TrafficTotals");
    std::lock_guard lk(mu);
    return totals;
  }
};
struct WireGuardDNS : virtual FakeProcess, packet::WireGuardDNSServerLister {
  std::vector<std::string> WireGuardDNSServers() override {
    log.Record("WireGuardDNSServers");
    std::lock_guard lk(mu);
    return wireguard_dns;
  }
};
struct Lookup : virtual FakeProcess, packet::TunnelIPLookup {
  boost::asio::awaitable<Result<std::vector<std::string>>> TunnelLookupIP(Context, std::string name,
                                                                          bool) override {
    log.Record("TunnelLookupIP " + name);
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
struct Dialer : virtual FakeProcess, packet::TunnelStreamDialerProvider {
  std::shared_ptr<stream::Dialer> TunnelStreamDialer() override {
    log.Record("TunnelStreamDialer");
    std::lock_guard lk(mu);
    return stream_dialer;
  }
};
struct SplitReload : virtual FakeProcess, packet::SplitReloader {
  std::pair<bool, Error> ReloadSplit(const Context&, const config::SplitDNSConfig&) override {
    log.Record("ReloadSplit");
    std::lock_guard lk(mu);
    return split_reload;
  }
};
struct VeltoVPNReload : virtual FakeProcess, packet::VeltoVPNReloader {
  std::pair<bool, Error> ReloadVeltoVPN(const Context&, const packet::VeltoVPNSpec&) override {
    log.Record("ReloadVeltoVPN");
    std::lock_guard lk(mu);
    return veltovpn_reload;
  }
};
struct Handshake : virtual FakeProcess, packet::WireGuardHandshakeWaiter {
  Status WaitWireGuardHandshake(const Context&) override {
    log.Record("WaitWireGuardHandshake");
    std::lock_guard lk(mu);
    return wireguard_error ? Status(Fail(wireguard_error)) : Status{};
  }
};
struct EndpointSwitch : virtual FakeProcess, packet::WireGuardEndpointSwitcher {
  std::function<void()> WireGuardEndpointEvents(
      std::function<void(const packet::WireGuardEndpointEvent&)>) override {
    log.Record("WireGuardEndpointEvents");
    return [] {};
  }
  uint64_t WireGuardNetworkRevision() override {
    log.Record("WireGuardNetworkRevision");
    std::lock_guard lk(mu);
    return network_revision;
  }
  bool WireGuardEndpointFamilyUnavailable(const std::string&) override { return false; }
  Status SwitchWireGuardEndpoint(const Context&, int position, uint64_t) override {
    log.Record("SwitchWireGuardEndpoint " + std::to_string(position));
    std::lock_guard lk(mu);
    return wireguard_error ? Status(Fail(wireguard_error)) : Status{};
  }
};
struct LANReload : virtual FakeProcess, packet::LocalNetworkReloader {
  Status ReloadLocalNetwork(const Context&, const state::LocalNetworkMode& mode,
                            packet::NetworkHandle* network) override {
    log.Record("ReloadLocalNetwork " + mode.str());
    std::lock_guard lk(mu);
    reloaded_with = network;
    return wireguard_error ? Status(Fail(wireguard_error)) : Status{};
  }
};
struct DNSRepair : virtual FakeProcess, packet::DNSRouterRepairer {
  std::optional<state::DNSRepairResult> RepairDNSRouter() override {
    log.Record("RepairDNSRouter");
    std::lock_guard lk(mu);
    return dns_repair;
  }
};
struct SplitPolicy : virtual FakeProcess, packet::SplitPolicyStatusProvider {
  std::optional<state::SplitPolicyStatus> SplitPolicyStatus() override {
    log.Record("SplitPolicyStatus");
    std::lock_guard lk(mu);
    return split_policy;
  }
};
struct Diagnostics : virtual FakeProcess, packet::PacketRuntimeDiagnosticsProvider {
  std::optional<state::PacketRuntimeDiagnostics> PacketRuntimeDiagnostics() override {
    log.Record("PacketRuntimeDiagnostics");
    std::lock_guard lk(mu);
    return diagnostics;
  }
};

template <typename... Caps>
struct Mix final : virtual FakeProcess, Caps... {};

}  // namespace fakeproc

template <typename... Caps>
std::shared_ptr<FakeProcess> MakeFakeProcess() {
  if constexpr (sizeof...(Caps) == 0) {
    return std::make_shared<FakeProcess>();
  } else {
    return std::make_shared<fakeproc::Mix<Caps...>>();
  }
}

// A network handle with no capability but Revert; add them with MakeFakeNetwork<fakenet::...>().
class FakeNetwork : public packet::NetworkHandle {
 public:
  Status Revert(const Context&) override {
    log.Record("Revert");
    Error err;
    {
      std::lock_guard lk(mu);
      err = revert_error;
    }
    return revert.Run(err);
  }

  std::mutex mu;
  FakeCallLog log;
  FakeBlockingStep revert;
  Error revert_error;

  state::NetworkConfigStatus network_config;
  std::pair<state::TunnelState, std::string> runtime_state;
  std::optional<state::DNSLockdownStatus> dns_lockdown;
  std::pair<state::VPNRepairResult, Error> repair;
  socketopt::SocketControlFunc dial_control, probe_control;
  std::shared_ptr<veltosocks::NetworkDialer> network_dialer;
  uint64_t clock_generation = 0;
  std::vector<std::function<void()>> egress_subscribers, refresh_subscribers;
};

namespace fakenet {

struct Config : virtual FakeNetwork, packet::NetworkConfigStatusReporter {
  state::NetworkConfigStatus NetworkConfigStatus() override {
    log.Record("NetworkConfigStatus");
    std::lock_guard lk(mu);
    return network_config;
  }
};
struct RuntimeState : virtual FakeNetwork, packet::PacketRuntimeStatusReporter {
  std::pair<state::TunnelState, std::string> PacketRuntimeStatus() override {
    log.Record("PacketRuntimeStatus");
    std::lock_guard lk(mu);
    return runtime_state;
  }
};
struct DNSLockdown : virtual FakeNetwork, packet::DNSLockdownStatusReporter {
  std::optional<state::DNSLockdownStatus> DNSLockdownStatus(const Context&) override {
    log.Record("DNSLockdownStatus");
    std::lock_guard lk(mu);
    return dns_lockdown;
  }
};
struct Reconfigure : virtual FakeNetwork, packet::NetworkRepairer {
  std::pair<state::VPNRepairResult, Error> Repair(const Context&) override {
    log.Record("Repair");
    std::lock_guard lk(mu);
    return repair;
  }
};
struct Control : virtual FakeNetwork,
                 packet::DialControlProvider,
                 packet::ProbeDialControlProvider {
  socketopt::SocketControlFunc DialControl() override {
    log.Record("DialControl");
    std::lock_guard lk(mu);
    return dial_control;
  }
  socketopt::SocketControlFunc ProbeDialControl() override {
    log.Record("ProbeDialControl");
    std::lock_guard lk(mu);
    return probe_control;
  }
};
struct Egress : virtual FakeNetwork,
                packet::ClockEgressGenerationProvider,
                packet::EgressChangeSubscriber,
                packet::NetworkRefreshSubscriber,
                packet::NetworkDialerProvider {
  std::pair<uint64_t, std::optional<Context>> ClockEgressGeneration() override {
    log.Record("ClockEgressGeneration");
    std::lock_guard lk(mu);
    return {clock_generation, Context::Background()};
  }
  std::pair<std::function<void()>, bool> SubscribeEgressChange(std::function<void()> fn) override {
    log.Record("SubscribeEgressChange");
    std::lock_guard lk(mu);
    egress_subscribers.push_back(std::move(fn));
    return {[] {}, true};
  }
  std::pair<std::function<void()>, bool> SubscribeNetworkRefresh(
      std::function<void()> fn) override {
    log.Record("SubscribeNetworkRefresh");
    std::lock_guard lk(mu);
    refresh_subscribers.push_back(std::move(fn));
    return {[] {}, true};
  }
  std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() override {
    log.Record("NetworkDialer");
    std::lock_guard lk(mu);
    return network_dialer;
  }
};

template <typename... Caps>
struct Mix final : virtual FakeNetwork, Caps... {};

}  // namespace fakenet

template <typename... Caps>
std::shared_ptr<FakeNetwork> MakeFakeNetwork() {
  if constexpr (sizeof...(Caps) == 0) {
    return std::make_shared<FakeNetwork>();
  } else {
    return std::make_shared<fakenet::Mix<Caps...>>();
  }
}

}  // namespace velto::testing
