// The daemon's one composition root: the store made ready, the engines (engines.h), the control
// service over them, its connection orchestration and the control server in front of it, each
// handed what it needs. The service and the server hold the engines only through
// src/engine/interfaces and build none of them; daemon/run builds the daemon's process-wide parts
// (pool, firewall, monitors) and hands them in.
//
//   compose::DaemonOptions o;            // the server's options, plus the service's
//   o.store = &store; o.clock = &clock; o.service.backendEnv = &env; ...
//   compose::DaemonEngines e{.network = {...}, .newLocalProxyNetworkMonitor = new_monitor};
//   Result<std::unique_ptr<control::server::Server>> s =
//       compose::NewDaemonServer(std::move(o), std::move(e));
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

// What the daemon is built from: the server's own options (its store, clock, pool and version
// are the service's too) and what only the service is built from.
struct DaemonOptions : control::server::ServerOptions {
  std::string lifecycle;  // the service's lifecycle word
  // The kill-switch guard the service drives; used, not owned. None: the guard of a platform
  // without enforcement.
  killswitch::Guard* killSwitchGuard = nullptr;
  // The service's hooks, seams and tunables; the composition fills the engines and the
  // connection orchestration it leaves empty.
  control::ServiceOptions service;
};

struct DaemonEngines {
  // The network of the packet runtimes; its pool, when none, is the service's.
  daemonNetworkOptions network;
  // The network monitor of the local proxy's watch; none: no monitor.
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newLocalProxyNetworkMonitor;
};

// The daemon's log hooks: the service's own (control::ServiceLogHooks) with the network
// configuration's logger installed, packetnet's process-wide one.
class daemonLogHooks : public control::ServiceLogHooks {
 public:
  control::LogHookRestore setNetworkConfigLogger(LogFunc sink) override;
};

// Fills what the service's options leave empty with the daemon's engines: the packet controller
// over `net` (its pool, when none, the service's; its socket mark, when none, the service's), the
// fake-IP owner on the options' clock, the split rule compiler and, when the options carry no log
// hooks, daemonLogHooks (hooks a caller gives are kept whole; a test's double wraps these).
void withDaemonEngines(control::ServiceOptions& o, daemonNetworkOptions net = {});

// The daemon: the store protected and its unreferenced profile payloads reclaimed, the service
// with the daemon's engines and connection orchestration wherever `o.service` names no stand-in
// (withDaemonEngines; the connections made over the finished service's host), and the control
// server in front of it. Fails without a store and a clock, when the store cannot be protected,
// when it holds profile payloads without a state, or when the service cannot start.
Result<std::unique_ptr<control::server::Server>> NewDaemonServer(DaemonOptions o,
                                                                 DaemonEngines engines = {});

}  // namespace velto::compose
