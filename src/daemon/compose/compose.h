// The daemon's one composition root: what the control server, its service and connection
// orchestration are built from. The service and the server hold the engines only through
// src/engine/interfaces; the engines themselves (engines.h) and the orchestration are chosen
// here, and daemon/run builds the daemon's process-wide parts (pool, firewall, monitors) and hands
// them in.
//
//   compose::DaemonEngines e{.network = {...}, .newLocalProxyNetworkMonitor = new_monitor};
//   Result<std::unique_ptr<control::server::Server>> s =
//       compose::NewDaemonServer(std::move(server_options), std::move(e));
//
// A test builds its daemon the same way, so that a test daemon runs the daemon's own engines
// wherever its options name no stand-in.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/io_pool.h"
#include "control/server/server.h"
#include "control/service/service_options.h"
#include "daemon/compose/engines.h"
#include "engine/interfaces/netmon.h"

namespace velto::compose {

struct DaemonEngines {
  // The network of the packet runtimes; its pool, when none, is the service's.
  daemonNetworkOptions network;
  // The network monitor of the local proxy's watch; none: no monitor.
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newLocalProxyNetworkMonitor;
};

// Fills what the service's options leave empty with the daemon's engines: the packet controller
// over `net` (its pool, when none, the service's; its socket mark, when none, the service's), the
// fake-IP owner on the options' clock, the split rule compiler and the network configuration's
// log hook (packetnet's process-wide logger).
void withDaemonEngines(control::ServiceOptions& o, daemonNetworkOptions net = {});

// The control server over the service with the daemon's engines and connection orchestration,
// wherever `o` names no stand-in: NewServerWithOptions after withDaemonEngines, the connections
// made over the finished service's host.
Result<std::unique_ptr<control::server::Server>> NewDaemonServer(control::server::ServerOptions o,
                                                                 DaemonEngines engines = {});

}  // namespace velto::compose
