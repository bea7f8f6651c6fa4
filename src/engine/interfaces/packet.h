// The packet controller as the control service sees it, and the packet status it reports.
//
// Ownership and threads: the control service creates one Controller (through its factory) at
// construction and owns it until its close. Every method may be called from any thread at once;
// Status may block for as long as gathering the runtime's facts takes and honours the context;
// Backend and the optional capabilities below never block and make no system calls. Start is a
// coroutine on the daemon's pool (it opens the tunnel and applies the network; what blocks runs on
// the pool's blocking side) and honours the context. Prepare blocks for as long as its file work
// takes and honours the context.
// Optional capabilities are interfaces of their own, found with dynamic_cast (packet::As).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/interfaces/records.h"

namespace velto::packet {

class Runtime;

// The packet engine's facts that the daemon status carries.
struct Status {
  std::string Backend;  // "daemon" for the daemon's own controller
  std::string VPNAuthorizationState;
  std::string HostAppState;
  engine::TunnelState TunnelState;
  engine::TunnelKind TunnelKind;
  std::string TunnelReason;
  std::optional<engine::NetworkConfigStatus> NetworkConfig;
  std::optional<engine::DNSLockdownStatus> DNSLockdown;
  std::optional<engine::SplitPolicyStatus> SplitPolicy;
  std::optional<engine::PacketRuntimeDiagnostics> RuntimeDiagnostics;
  std::string HostAppPath;
};

class Controller {
 public:
  virtual ~Controller() = default;
  // The backend word ("daemon").
  virtual std::string Backend() = 0;
  // The full status gathered from the running runtime.
  virtual packet::Status Status(const Context& ctx) = 0;
  // Validates and prepares the settings and starts its runtime, which the caller then owns and must
  // Close; refused while another packet runtime of this controller runs.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Runtime>>> Start(
      Context ctx, PacketRuntimeSpec spec) = 0;
  // Validates the settings and writes them into its working directory without starting anything.
  // A controller of a backend this build cannot run fails with ErrControllerNotImplemented
  // wrapped, which callers that only prepare treat as success.
  virtual velto::Status Prepare(const Context& ctx, const PacketRuntimeSpec& spec) = 0;
};

// A copy of the controller's current status taken under its status lock; no system calls.
class StatusSnapshotter {
 public:
  virtual ~StatusSnapshotter() = default;
  virtual packet::Status StatusSnapshot() = 0;
};

// Closes the runtime the controller holds (its close error), or sets the status "idle" when it
// holds none. Blocks like the runtime's Close.
class Stopper {
 public:
  virtual ~Stopper() = default;
  virtual velto::Status Stop(const Context& ctx) = 0;
};

// Repairs the running runtime's network, or what a crashed one left behind: (result, error).
class Repairer {
 public:
  virtual ~Repairer() = default;
  virtual std::pair<engine::VPNRepairResult, Error> Repair(const Context& ctx) = 0;
};

// The DNS lock-down of a DNS recovery that is still pending, if any.
class PendingDNSRecoveryReporter {
 public:
  virtual ~PendingDNSRecoveryReporter() = default;
  virtual std::optional<engine::DNSLockdownStatus> PendingDNSRecoveryStatus() = 0;
};

// The capability Cap of an engine object, or nullptr.
template <typename Cap, typename T>
Cap* As(T* object) {
  return dynamic_cast<Cap*>(object);
}

}  // namespace velto::packet
