// The network plan: what the machine's network must look like while a tunnel runs, whoever puts
// it into effect (the tunnel device's settings and addresses, the routes into it, the route
// exceptions whose traffic keeps leaving through the physical network, the device's DNS), and
// the contracts of whoever applies one. The optional capabilities (SnapshotHandle,
// ReconfigurableHandle, PlanExceptionUpdater, SnapshotRestorer) are found by asking a handle or
// a configurator (dynamic_cast).
//
// Values: every record is a plain value; a copy is a deep copy.
// Threads: a handle's methods are called one at a time by its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/netmon.h"
#include "netaddr/prefix.h"

namespace velto::netconfig {

struct InterfaceConfig {
  std::string Name;
  int MTU = 0;
  std::vector<netaddr::Prefix> Addresses;  // the device's own, kept as written
  bool Up = false;
};

struct RouteVia {
  std::string Interface;
  std::optional<netaddr::IPText> Gateway;  // none: on-link
};

struct Route {
  netaddr::Prefix Destination;
  RouteVia Via;
};

struct RouteException {
  std::optional<netaddr::Prefix> Destination;  // none when Hostname is set
  std::string Hostname;
  std::optional<netaddr::IPText> Gateway;  // none in a built plan: the applier uses the primary
  std::string Endpoint;                    // "host:port" as given; empty for a network
  std::string PublicKey;                   // the WireGuard peer, when known
};

struct DNSConfig {
  std::vector<netaddr::IPText> Servers;  // in order of preference
  std::vector<std::string> SearchDomains;
  std::vector<std::string> MatchDomains;
};

struct Plan {
  InterfaceConfig Interface;
  std::vector<Route> Routes;
  std::vector<RouteException> Exceptions;
  DNSConfig DNS;
};

struct ResolvedEndpoint {
  std::string PublicKey;
  std::string Endpoint;
  friend bool operator==(const ResolvedEndpoint&, const ResolvedEndpoint&) = default;
};

struct ReconfigureResult {
  int BypassRoutesChanged = 0;
  bool DNSChanged = false;
  std::vector<ResolvedEndpoint> ResolvedEndpoints;
};

class Handle {
 public:
  virtual ~Handle() = default;
  virtual Status Revert() = 0;
};

class Configurator {
 public:
  virtual ~Configurator() = default;
  virtual Result<std::shared_ptr<Handle>> Apply(const Context& ctx, const Plan& plan,
                                                const netmon::Primary& primary) = 0;
};

class SnapshotHandle {
 public:
  virtual ~SnapshotHandle() = default;
  virtual Status Revert() = 0;
  virtual Result<std::vector<uint8_t>> Snapshot() = 0;
};

class ReconfigurableHandle {
 public:
  virtual ~ReconfigurableHandle() = default;
  virtual Result<ReconfigureResult> Reconfigure(const Context& ctx,
                                                const netmon::Primary& primary) = 0;
  virtual Status Revert() = 0;
};

class PlanExceptionUpdater {
 public:
  virtual ~PlanExceptionUpdater() = default;
  virtual Result<ReconfigureResult> UpdateExceptions(const Context& ctx,
                                                     const std::vector<RouteException>& exceptions,
                                                     const netmon::Primary& primary) = 0;
};

class SnapshotRestorer {
 public:
  virtual ~SnapshotRestorer() = default;
  virtual Status RestoreSnapshot(const Context& ctx, const std::vector<uint8_t>& snapshot) = 0;
};

}  // namespace velto::netconfig
