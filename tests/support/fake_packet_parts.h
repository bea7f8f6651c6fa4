// The shared fakes of a packet runtime's parts (header-only): a tunnel, a tunnel process and a
// network handle, each made with any mix of its capabilities, scripted under its own lock and
// logging its calls.
//
//   auto tunnel = std::make_shared<FakeTunnel>("Velto");           // claim, close, name
//   auto proc = MakeFakeProcess<fakeproc::Totals, fakeproc::DNSRepair>();
//   proc->dns_repair = engine::DNSRepairResult{.Result = "repaired"};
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

// A process with no capability but Close; add them with MakeFakeProcess<...>(), mixing the
// runtime fakes of the capabilities runtime.h declares (fakecap::Totals, fakecap::TunnelLookup,
// fakecap::StreamDialer, fakecap::SplitReload, fakecap::VeltoVPNReload, fakecap::HandshakeWait,
// fakecap::EndpointSwitch, scripted through the FakeRuntime fields) with the process's own
// (fakeproc::...). Close is FakeRuntime's: once only, BlockClose/ReleaseClose to make it wait.
class FakeProcess : public virtual FakeRuntime, public packet::Process {
 public:
  Status Close() override { return FakeRuntime::Close(); }

  std::vector<std::string> wireguard_dns;
  std::optional<engine::DNSRepairResult> dns_repair;
  std::optional<engine::SplitPolicyStatus> split_policy;
  std::optional<engine::PacketRuntimeDiagnostics> diagnostics;
  packet::NetworkHandle* reloaded_with = nullptr;
};

namespace fakeproc {

struct WireGuardDNS : virtual FakeProcess, packet::WireGuardDNSServerLister {
  std::vector<std::string> WireGuardDNSServers() override {
    log.Record("WireGuardDNSServers");
    std::lock_guard lk(mu);
    return wireguard_dns;
  }
};
struct LANReload : virtual FakeProcess, packet::LocalNetworkReloader {
  Status ReloadLocalNetwork(const Context&, const engine::LocalNetworkMode& mode,
                            packet::NetworkHandle* network) override {
    log.Record("ReloadLocalNetwork " + mode);
    std::lock_guard lk(mu);
    reloaded_with = network;
    return wireguard_error ? Status(Fail(wireguard_error)) : Status{};
  }
};
struct DNSRepair : virtual FakeProcess, packet::DNSRouterRepairer {
  std::optional<engine::DNSRepairResult> RepairDNSRouter() override {
    log.Record("RepairDNSRouter");
    std::lock_guard lk(mu);
    return dns_repair;
  }
};
struct SplitPolicy : virtual FakeProcess, packet::SplitPolicyStatusProvider {
  std::optional<engine::SplitPolicyStatus> SplitPolicyStatus() override {
    log.Record("SplitPolicyStatus");
    std::lock_guard lk(mu);
    return split_policy;
  }
};
struct Diagnostics : virtual FakeProcess, packet::PacketRuntimeDiagnosticsProvider {
  std::optional<engine::PacketRuntimeDiagnostics> PacketRuntimeDiagnostics() override {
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

// A network handle with no capability but Revert; add them with MakeFakeNetwork<...>(), mixing
// the runtime fakes of runtime.h's network capabilities (fakecap::NetworkConfig, fakecap::Control,
// fakecap::ProbeControl, fakecap::BoundDialer, fakecap::ClockEgress, fakecap::EgressChange,
// fakecap::NetworkRefresh) with the handle's own (fakenet::...).
class FakeNetwork : public virtual FakeRuntime, public packet::NetworkHandle {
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

  FakeBlockingStep revert;
  Error revert_error;
  std::pair<engine::TunnelState, std::string> runtime_state;
  std::optional<engine::DNSLockdownStatus> dns_lockdown;
  std::pair<engine::VPNRepairResult, Error> repair;
};

namespace fakenet {

struct RuntimeState : virtual FakeNetwork, packet::PacketRuntimeStatusReporter {
  std::pair<engine::TunnelState, std::string> PacketRuntimeStatus() override {
    log.Record("PacketRuntimeStatus");
    std::lock_guard lk(mu);
    return runtime_state;
  }
};
struct DNSLockdown : virtual FakeNetwork, packet::DNSLockdownStatusReporter {
  std::optional<engine::DNSLockdownStatus> DNSLockdownStatus(const Context&) override {
    log.Record("DNSLockdownStatus");
    std::lock_guard lk(mu);
    return dns_lockdown;
  }
};
struct Reconfigure : virtual FakeNetwork, packet::NetworkRepairer {
  std::pair<engine::VPNRepairResult, Error> Repair(const Context&) override {
    log.Record("Repair");
    std::lock_guard lk(mu);
    return repair;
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
