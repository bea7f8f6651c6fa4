// Moving the live runtime's local proxy to new listeners: only the proxy component is started
// again on the new address (a packet runtime beside it keeps running), the previous listeners come
// back when the new ones cannot be opened, and the runtime is stopped when even that fails.
//
//   auto command = co_await svc.runtimeCommands().command();   // the listener change holds it
//   proxyRestartOutcome out = co_await restartActiveProxyRuntime(svc, launcher, listeners);
//   if (out.restarted) ... start the PAC service again on *out.ctx ...
//
// Threads: coroutines, awaited by the listener change with the runtime command lock held; the
// closes and starts of proxies are awaited and the kill-switch repair runs on the pool's blocking
// side. The state lock is held only to read or change the record, and every change first checks
// that the slot still holds the same record, so a concurrent disconnect or reconnect wins;
// closing and starting proxies happen outside it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connectconfig/connectconfig.h"
#include "control/connect/connect.h"
#include "control/service/connect_host.h"
#include "engine/interfaces/runtime.h"
#include "state/persistent_state.h"

namespace velto::control {

// Host (possibly empty) and port of the first listener whose scheme is exactly "socks5". Errors:
// "proxy listeners must include a socks5 listener", "invalid proxy listen address %q: %w",
// "invalid proxy listen port %q".
Result<std::pair<std::string, int>> proxyFrontendDefaultsFromListeners(
    const std::vector<state::Listener>& listeners);

// See the file comment. Not restarted, and no error, when no runtime with a local proxy is live.
boost::asio::awaitable<proxyRestartOutcome> restartActiveProxyRuntime(
    ConnectHost& svc, runtimeLauncher& launcher, std::vector<state::Listener> listeners);
// Starts the proxy again from `previous` and puts it in place while the slot still holds `rt`
// (else closes it). Nothing without a record or a configuration.
boost::asio::awaitable<Status> restoreProxyRuntime(
    ConnectHost& svc, runtimeLauncher& launcher, std::shared_ptr<runtimeState> rt, Context ctx,
    std::shared_ptr<connectconfig::VeltosocksLocalConfig> previous);
// Detaches and tears down (with the PAC service and the node channel) a runtime whose proxy
// could be put back on neither the new nor the previous listeners; the kill-switch repair runs
// on `pool` (none: the awaiting thread).
boost::asio::awaitable<void> stopRuntimeAfterProxyRestartFailure(
    ConnectHost& svc, IoPool* pool, std::shared_ptr<runtimeState> rt);
// Puts `proxy` in place of the record's proxy component (proxyRuntimeOf), keeping the replaced
// one's payload totals in the record. Runs under the state write lock
// (runtimeSlot::changeRuntimeIfCurrent). A composite is immutable and read without a lock, so it is
// replaced by a new composite over the same packet part.
void replaceProxyRuntimeComponent(runtimeState& rt, std::shared_ptr<packet::Runtime> proxy);

// A copy of the applied network's status: a composite's packet part answers for it; none without
// the capability.
std::optional<engine::NetworkConfigStatus> networkConfigStatusForRuntime(
    const std::shared_ptr<packet::Runtime>& rt);

}  // namespace velto::control
