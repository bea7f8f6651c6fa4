// The parts a packet runtime is made of, as the packet controller and runtime see them: the TUN
// adapter (Tunnel), the tunnel processes (Process), the applied network (NetworkHandle), the
// capabilities the runtime asks them for beyond those runtime.h declares, and the crash-recovery
// coordinator with its error. The network configuration, the veltovpn process and the WireGuard
// process implement these without depending on the controller.
//
// Capabilities are interfaces of their own, found with packet::As on the part. Where runtime.h
// already declares one (NetworkConfigStatusReporter, DialControlProvider, ProbeDialControlProvider,
// NetworkDialerProvider, ClockEgressGenerationProvider, EgressChangeSubscriber,
// NetworkRefreshSubscriber, TrafficTotalsProvider, TunnelStreamDialerProvider, TunnelIPLookup,
// TunnelTCPPreferredChangeSubscriber, SplitReloader, VeltoVPNReloader, WireGuardHandshakeWaiter,
// WireGuardEndpointSwitcher), a part offers that same interface and the runtime forwards it.
//
// Threads: every operation may be called from any thread; Close and Revert block until their work
// is done, and a process's CloseAsync resumes once it is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/run_blocking_on.h"
#include "base/sentinels.h"
#include "engine/interfaces/records.h"
#include "platform/tun/tun.h"

namespace velto::packet {

// The TUN adapter a runtime starts with. It owns its device until a process claims it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Once only; closes the device unless it was claimed. Later calls return the first result.
  virtual velto::Status Close() = 0;
  virtual std::string Name() = 0;
};

// The one hand-over of a tunnel's device to the process that will own it (and close it). A
// second claim, or one after Close, fails with "tun device is already closed or transferred".
class WireGuardTUNOwner {
 public:
  virtual ~WireGuardTUNOwner() = default;
  virtual Result<std::unique_ptr<tun::Device>> WireGuardTUN() = 0;
};

// A tunnel process (WireGuard or veltovpn). Close runs once: every later call, of either form,
// returns the first result.
class Process {
 public:
  virtual ~Process() = default;
  // For a thread that must block (the runtime's blocking close, a failed start's undo).
  virtual velto::Status Close() = 0;
  // The same close for a coroutine, whose blocking steps run on pool's blocking side (inline
  // without a pool). Here all of Close is such a step: a process whose close is its device's and
  // threads' stop waits for nothing else.
  virtual boost::asio::awaitable<velto::Status> CloseAsync(IoPool* pool) {
    // Blocking platform call: the process's device and threads stopped.
    co_return co_await RunBlockingOn(pool, [this] { return Close(); });
  }
};

// The applied network configuration of a runtime.
class NetworkHandle {
 public:
  virtual ~NetworkHandle() = default;
  // Undoes every change it made to the system's network and DNS settings.
  virtual velto::Status Revert(const Context& ctx) = 0;
};

// ---- capabilities of the network handle ----

// The applied configuration's own tunnel state ("connected", "reconfiguring", "degraded") and
// reason; an empty state when it has none to report.
class PacketRuntimeStatusReporter {
 public:
  virtual ~PacketRuntimeStatusReporter() = default;
  virtual std::pair<engine::TunnelState, std::string> PacketRuntimeStatus() = 0;
};

class DNSLockdownStatusReporter {
 public:
  virtual ~DNSLockdownStatusReporter() = default;
  // None when nothing is locked down.
  virtual std::optional<engine::DNSLockdownStatus> DNSLockdownStatus(const Context& ctx) = 0;
};

// Reconfigures the applied network in place: (result, error).
class NetworkRepairer {
 public:
  virtual ~NetworkRepairer() = default;
  virtual std::pair<engine::VPNRepairResult, Error> Repair(const Context& ctx) = 0;
};

// ---- capabilities of the processes ----

class DNSRouterRepairer {
 public:
  virtual ~DNSRouterRepairer() = default;
  // None when the process had nothing to repair with.
  virtual std::optional<engine::DNSRepairResult> RepairDNSRouter() = 0;
};

class SplitPolicyStatusProvider {
 public:
  virtual ~SplitPolicyStatusProvider() = default;
  virtual std::optional<engine::SplitPolicyStatus> SplitPolicyStatus() = 0;
};

class PacketRuntimeDiagnosticsProvider {
 public:
  virtual ~PacketRuntimeDiagnosticsProvider() = default;
  virtual std::optional<engine::PacketRuntimeDiagnostics> PacketRuntimeDiagnostics() = 0;
};

// The WireGuard process's reload of the local-network mode, which needs the applied network.
class LocalNetworkReloader {
 public:
  virtual ~LocalNetworkReloader() = default;
  virtual velto::Status ReloadLocalNetwork(const Context& ctx, const engine::LocalNetworkMode& mode,
                                           NetworkHandle* network) = 0;
};

// The WireGuard process's tunnel DNS servers (IP addresses, without port); offering it marks the
// process as the WireGuard one for the runtime's TunnelDNSServers.
class WireGuardDNSServerLister {
 public:
  virtual ~WireGuardDNSServerLister() = default;
  virtual std::vector<std::string> WireGuardDNSServers() = 0;
};

// ---- crash recovery ----

// A step of the crash-recovery preflight that failed, or a refusal to replace a running runtime.
// Found with errors::As<packetRecoveryError>; the error unwraps to its cause.
struct packetRecoveryError {
  std::string stage;
  velto::Error cause;
  std::string Error() const {
    if (stage == "dns-ownership") {
      return "Velto couldn't safely restore the previous VPN DNS settings. Please contact support.";
    }
    return "packet recovery preflight failed stage=" + stage +
           "; run velto repair before reconnecting";
  }
};

// Stage words: "working-directory", "dns-read", "dns-scan", "dns-decode", "dns-source",
// "dns-conflict", "dns-publish", "dns-backend", "dns-observe", "dns-ownership", "dns-restore",
// "network-scan", "network-backend", "active-runtime". Every recovery error is a safety-invariant
// failure: it matches ErrSafetyInvariant and its cause.
inline velto::Error PacketRecoveryError(std::string stage, velto::Error cause) {
  velto::Error c = cause;
  return velto::Error::Typed(packetRecoveryError{std::move(stage), std::move(cause)},
                             {ErrSafetyInvariant, c});
}

// The coordinator of crash recovery that the packet controller runs before it opens a tunnel and
// when it repairs.
class RecoveryCoordinator {
 public:
  virtual ~RecoveryCoordinator() = default;
  // The kind's working directory must be the recovery root joined with the kind (stage
  // "working-directory").
  virtual velto::Status validateWorkingDir(const std::string& kind, const std::string& dir) = 0;
  // Takes the DNS lock-down snapshots of earlier runtimes into the shared recovery record.
  virtual velto::Status importBeforePrepare(const Context& ctx) = 0;
  // Restores what an earlier runtime left in the system's network and DNS settings.
  virtual velto::Status prepare(const Context& ctx) = 0;
  virtual std::pair<engine::VPNRepairResult, velto::Error> repair(const Context& ctx) = 0;
  virtual std::optional<engine::DNSLockdownStatus> PendingDNSRecoveryStatus() = 0;
};

}  // namespace velto::packet
