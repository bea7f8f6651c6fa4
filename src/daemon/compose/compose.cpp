#include "daemon/compose/compose.h"

#include <atomic>
#include <utility>

#include "config/config.h"
#include "control/connect/connections.h"
#include "control/service/service.h"
#include "engine/packetnet/logging.h"
#include "log/logx/logx.h"
#include "state/guard.h"
#include "state/profile_store.h"

namespace velto::compose {

namespace {

// Compares only the control address. If the service paths can't be resolved, the answer is false
// rather than an error.
bool isServicePaths(const config::Paths& p) {
  Result<config::Paths> service = config::resolveServicePathsFunc();
  return service && service->ControlAddr == p.ControlAddr;
}

// The daemon's store made ready before the service loads it: a service's folders and files owned
// by the daemon's user with owner-only modes, and profile payloads no state refers to removed.
Status prepareStore(state::Store& store) {
  const config::Paths paths = store.Paths();
  // Runs before the reclaim, so a failure here returns with no payload removed.
  if (Status st = state::ProtectServiceProfileStorage(paths); !st) {
    return Fail(errors::Errorf("protect service state and profile storage: %w", st.error()));
  }
  if (Status st = state::ReconcileProfilePayloads(store); !st) {
    // Payloads with no state at all stop the start; any other reclaim failure only leaves unused
    // files behind, so it is logged and the start goes on.
    if (errors::Is(st.error(), state::ErrProfilePayloadsWithoutState)) return Fail(st.error());
    logx::Warnf("could not reclaim unreferenced profile payloads: %v", st.error());
  }
  return {};
}

}  // namespace

control::LogHookRestore daemonLogHooks::setNetworkConfigLogger(LogFunc sink) {
  return packetnet::SetNetworkConfigLogger(std::move(sink));
}

void withDaemonEngines(control::ServiceOptions& o, daemonNetworkOptions net) {
  if (!o.newController) {
    if (!net.socketMark) net.socketMark = o.socketMark;
    // An empty root makes the engines skip the legacy repair, which is what happens without a
    // store.
    if (net.legacyRecoveryRoot.empty() && o.store != nullptr) {
      net.legacyRecoveryRoot = config::LegacyPacketRecoveryRoot(o.store->Paths());
    }
    o.newController = [clock = o.clock, net](const std::string& backend, const std::string& root,
                                             IoPool& pool) mutable {
      // The closure is mutable and keeps its own `net`: a pool filled in on the first call stays
      // for later calls of the same closure.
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
  if (!o.hooks) o.hooks = std::make_shared<daemonLogHooks>();
}

namespace {

// The connections' calls out, with the split-list prefetch of the service's split settings, a
// component connect does not reach; the service is set once it is built, before any connect.
class daemonConnectSeams final : public control::connectSeams {
 public:
  explicit daemonConnectSeams(std::shared_ptr<std::atomic<control::Service*>> target)
      : target_(std::move(target)) {}
  void prefetchSplitBuiltinListsForMode(const state::ModeState& mode,
                                        const std::string& reason) override {
    // Null until NewDaemonServer stores the finished service; a call before that does nothing.
    if (control::Service* svc = target_->load()) {
      svc->split().prefetchSplitBuiltinListsForMode(reason, mode);
    }
  }

 private:
  std::shared_ptr<std::atomic<control::Service*>> target_;
};

}  // namespace

Result<std::unique_ptr<control::server::Server>> NewDaemonServer(DaemonOptions o,
                                                                 DaemonEngines engines) {
  if (o.store == nullptr || o.clock == nullptr) {
    return Fail(errors::Errorf("%w: control server needs a store and a clock", ErrInvalidInput));
  }
  if (Status st = prepareStore(*o.store); !st) return Fail(st.error());
  control::ServiceOptions so = std::move(o.service);
  // These fields overwrite whatever `o.service` carried; only the pool below keeps a value already
  // set there.
  so.version = o.version;
  so.store = o.store;
  so.lifecycle = o.lifecycle;
  so.killSwitchGuard = o.killSwitchGuard;
  so.clock = o.clock;
  if (so.ioPool == nullptr) so.ioPool = o.ioPool;
  // Must follow the store and clock assignments, since it reads both from `so` when it builds the
  // closures.
  withDaemonEngines(so, std::move(engines.network));
  // The service the connections' split prefetch reaches; set once it is built, before any
  // connect.
  auto prefetch_target = std::make_shared<std::atomic<control::Service*>>(nullptr);
  if (!so.newConnections) {
    control::connectOptions co{.serviceDaemon = isServicePaths(o.store->Paths()),
                               .ioPool = o.ioPool};
    co.newLocalProxyNetworkMonitor = std::move(engines.newLocalProxyNetworkMonitor);
    co.socketMark = so.socketMark;
    co.seams = std::make_shared<daemonConnectSeams>(prefetch_target);
    so.newConnections = [co](control::ConnectHost& host) {
      return control::newConnectionService(host, co);
    };
  }
  // Read before `so` is moved into the service on the next step.
  if (!o.guiUpdateDownload) o.guiUpdateDownload = so.guiUpdateDownload;
  Result<std::unique_ptr<control::Service>> svc = control::NewServiceWithOptions(std::move(so));
  if (!svc) return Fail(svc.error());
  // Non-owning: moving the unique_ptr into the server below leaves the service's address
  // unchanged.
  prefetch_target->store(svc->get());
  // Binds to the base part, so only the server's own options are moved on.
  control::server::ServerOptions& server = o;
  return control::server::NewServerWithOptions(std::move(server), std::move(*svc));
}

}  // namespace velto::compose
