// The shared fakes of the packet controller and of a live runtime (header-only: only tests that
// link the engine interfaces include it).
//
//   auto controller = std::make_shared<FakeController>();   // backend "daemon", status scripted
//   controller->status.TunnelState = "connected";
//   auto rt = FakeRuntime::With(FakeRuntime::kMonitorError | FakeRuntime::kProxyDiagnostics);
//
// Every fake counts its calls and keeps a log of them ("Status", "StatusSnapshot", ...), read and
// written under its own lock, so tests on other threads may script and inspect it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"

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

// A controller without the optional capabilities.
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

  std::mutex mu;
  std::string backend = "daemon";
  packet::Status status{.Backend = "daemon", .TunnelState = "idle"};
  std::function<void(const Context&)> on_status;
  FakeCallLog log;
};

// The daemon controller's shape: status snapshot and pending DNS recovery too.
class FakeController : public FakeBareController,
                       public packet::StatusSnapshotter,
                       public packet::PendingDNSRecoveryReporter {
 public:
  packet::Status StatusSnapshot() override {
    log.Record("StatusSnapshot");
    std::lock_guard lk(mu);
    return snapshot;
  }
  std::optional<state::DNSLockdownStatus> PendingDNSRecoveryStatus() override {
    log.Record("PendingDNSRecoveryStatus");
    std::lock_guard lk(mu);
    return pending_dns;
  }

  packet::Status snapshot{.Backend = "daemon", .TunnelState = "idle"};
  std::optional<state::DNSLockdownStatus> pending_dns;
};

// A runtime with opt-in capabilities: make it with FakeRuntime::With(flags).
class FakeRuntime : public packet::Runtime {
 public:
  enum : unsigned {
    kMonitorError = 1,
    kProxyDiagnostics = 2,
    kTrafficTotals = 4,
    kNetworkConfig = 8,
  };
  static std::shared_ptr<FakeRuntime> With(unsigned capabilities);

  std::mutex mu;
  Error monitor_error;
  state::ProxyRuntimeDiagnostics proxy_diagnostics;
  traffic::Totals totals;
  state::NetworkConfigStatus network_config;
  FakeCallLog log;
};

namespace fake_runtime_detail {
struct MonitorError : virtual FakeRuntime, packet::NetworkMonitorErrorReporter {
  Error NetworkMonitorError() override {
    log.Record("NetworkMonitorError");
    std::lock_guard lk(mu);
    return monitor_error;
  }
};
struct ProxyDiagnostics : virtual FakeRuntime, packet::ProxyRuntimeDiagnosticsProvider {
  state::ProxyRuntimeDiagnostics RuntimeDiagnostics() override {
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
  state::NetworkConfigStatus NetworkConfigStatus() override {
    log.Record("NetworkConfigStatus");
    std::lock_guard lk(mu);
    return network_config;
  }
};
template <int N>
struct Without {};
// One class per combination, so dynamic_cast finds exactly the capabilities asked for.
template <bool M, bool P, bool T, bool N>
struct Combo : virtual FakeRuntime,
               std::conditional_t<M, MonitorError, Without<1>>,
               std::conditional_t<P, ProxyDiagnostics, Without<2>>,
               std::conditional_t<T, Totals, Without<4>>,
               std::conditional_t<N, NetworkConfig, Without<8>> {};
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

}  // namespace velto::testing
