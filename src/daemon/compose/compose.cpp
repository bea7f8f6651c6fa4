#include "daemon/compose/compose.h"

#include <atomic>
#include <utility>

#include "config/config.h"
#include "control/connect/connections.h"
#include "control/service/service.h"
#include "engine/packetnet/logging.h"

namespace velto::compose {

namespace {

bool isServicePaths(const config::Paths& p) {
  Result<config::Paths> service = config::resolveServicePathsFunc();
  return service && service->ControlAddr == p.ControlAddr;
}

}  // namespace

void withDaemonEngines(control::ServiceOptions& o, daemonNetworkOptions net) {
  if (!o.newController) {
    if (!net.socketMark) net.socketMark = o.socketMark;
    if (net.legacyRecoveryRoot.empty() && o.store != nullptr) {
      net.legacyRecoveryRoot = config::LegacyPacketRecoveryRoot(o.store->Paths());
    }
    o.newController = [clock = o.clock, net](const std::string& backend, const std::string& root,
                                             IoPool& pool) mutable {
      if (net.pool == nullptr) net.pool = &pool;
      return NewControllerWithRecoveryRoot(backend, root, RequiredClock(clock), net);
    };
  }
  if (!o.newFakeIPOwner) {
    o.newFakeIPOwner = [clock = o.clock](const fakeip::PoolOptions& pools) {
      return newFakeIPOwner(pools, RequiredClock(clock));
    };
  }
  if (o.splitRules == nullptr) o.splitRules = &splitRuleCompiler();
  if (!o.hooks.setNetworkConfigLogger) {
    o.hooks.setNetworkConfigLogger = [](LogFunc f) -> control::LogHookRestore {
      return packetnet::SetNetworkConfigLogger(std::move(f));
    };
  }
}

Result<std::unique_ptr<control::server::Server>> NewDaemonServer(control::server::ServerOptions o,
                                                                 DaemonEngines engines) {
  if (o.store == nullptr || o.clock == nullptr) {
    return control::server::NewServerWithOptions(std::move(o));
  }
  control::ServiceOptions& so = o.service;
  if (so.clock == nullptr) so.clock = o.clock;
  withDaemonEngines(so, std::move(engines.network));
  // The service the connections' split prefetch reaches; set once it is built, before any
  // connect.
  auto prefetch_target = std::make_shared<std::atomic<control::Service*>>(nullptr);
  if (!so.newConnections) {
    control::connectOptions co{.serviceDaemon = isServicePaths(o.store->Paths()),
                               .ioPool = o.ioPool};
    co.newLocalProxyNetworkMonitor = std::move(engines.newLocalProxyNetworkMonitor);
    co.socketMark = so.socketMark;
    co.hooks.prefetchSplitBuiltinListsForMode = [prefetch_target](const state::ModeState& mode,
                                                                  const std::string& reason) {
      if (control::Service* svc = prefetch_target->load()) {
        svc->split().prefetchSplitBuiltinListsForMode(reason, mode);
      }
    };
    so.newConnections = [co](control::ConnectHost& host) {
      return control::newConnectionService(host, co);
    };
  }
  Result<std::unique_ptr<control::server::Server>> s =
      control::server::NewServerWithOptions(std::move(o));
  if (s) prefetch_target->store(&(*s)->service());
  return s;
}

}  // namespace velto::compose
