// The exact node connect: a catalog node named by its channel ID (or a name in the cached catalog)
// connected only after the backend authorized it for the signed-in account on this device. The
// authorization passes the owner's gate, its reply becomes a node credential for the stored mode,
// and the credential either replaces the live veltovpn upstream in place or is launched. A
// remembered credential (the cached connect) starts or switches the runtime at once while the
// backend is asked in parallel; the node refresh (node_refresh.h) then applies the answer.
//
//   runtimeCommandLock::Guard command = host.runtimeCommands().lockCommand();
//   Result<state::DaemonStatus> st =
//       co_await conn.exactNodes().connectExactNodeLocked(ctx, "101", /*keep=*/false);
//
// Owns: nothing beyond one connect's own steps (the cached connect's background authorization
// is a coroutine worker of the service and ends with the connect or the refresh it hands over
// to).
// Locks: the connects named "Locked" are called with the runtime command lock held; the gate
// holds the node connect slot from the backend request through the launch that uses the reply;
// the state lock is taken only inside the host's short sections, never across a switch, a launch
// or a wait.
// Callbacks: the owning connectionService (the command's state, the gate, the node's runtime
// configuration, the launch, the commit, the guards of an in-place switch, the launcher's
// environment, the seams, the heartbeats), the node refresher (its start, the verified credential's
// remember, the stop of a refused node) and the host.
//
// Threads: the connects are coroutines on the pool; what blocks (the store, the in-place switch)
// runs on the pool's blocking side while they await it. Node authorization is defined in
// node_authorization.cpp, the cached connect beside its refresh in node_refresh.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "catalogapi/catalogapi.h"
#include "control/connect/connections.h"

namespace velto::control {

class exactNodeConnector {
 public:
  using DS = state::DaemonStatus;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  // The owner, its host, its pool and its refresher outlive this object.
  exactNodeConnector(connectionService& conn, ConnectHost& svc, IoPool& io,
                     nodeRefresher& refresher)
      : conn_(conn), svc_(svc), io_(io), refresher_(refresher) {}
  exactNodeConnector(const exactNodeConnector&) = delete;
  exactNodeConnector& operator=(const exactNodeConnector&) = delete;

  // Coroutines: they take their arguments by value (see docs/pitfalls.md).
  //
  // An exact catalog node (channel ID, or a name in the cached catalog); runtime command lock.
  awaitable<Result<DS>> connectExactNodeLocked(Context ctx, std::string ref, bool keep);
  // The node's authorization through the owner's gate.
  awaitable<Result<nodeConnectGrant>> requestExactNodeConnect(Context ctx, veltoVPNNodeScope scope,
                                                              std::string ref);
  // A reply turned into a credential for the stored mode (the record's applied mode when a
  // record is given); hot-capable only under veltovpn on the daemon backend with a v36 endpoint.
  awaitable<Result<veltoVPNNodeCredential>> resolveExactNode(
      Context ctx, veltoVPNNodeScope scope, std::shared_ptr<runtimeState> rt,
      catalogapi::NodeConnectPayload payload);
  // A connect from a remembered credential (node_refresh.cpp): the runtime starts (or switches)
  // at once while the backend is asked in parallel; only a failed activation waits for the
  // backend's answer. The background refresh then applies that answer. Runtime command lock.
  awaitable<Result<DS>> connectCachedVeltoVPNNodeLocked(Context ctx, veltoVPNNodeScope scope,
                                                        bool keep, veltoVPNNodeCredential cred);

 private:
  awaitable<Result<DS>> launchFreshNodeLocked(Context ctx, bool keep, veltoVPNNodeScope scope,
                                              catalogapi::NodeConnectPayload payload);
  // Switches the live veltovpn upstream in place when it can, else launches.
  awaitable<Result<DS>> activateExactNodeLocked(Context ctx, bool keep,
                                                std::shared_ptr<nodeLaunchOptions> opts,
                                                veltoVPNNodeCredential cred);
  // The in-place switch of activateExactNodeLocked (blocking: the runtime's switch, the store);
  // none when it did not apply and the node is to be launched.
  std::optional<Result<DS>> switchExactNodeInPlaceLocked(
      const Context& ctx, bool keep, const std::shared_ptr<nodeLaunchOptions>& opts,
      const veltoVPNNodeCredential& cred);
  // The cached connect's background authorization, a worker: its one result put into `results`,
  // a granted node connect slot held until `rctx` or `finished` ends.
  awaitable<void> authorizeInBackground(Context rctx, CancelFunc acancel, Context finished,
                                        std::shared_ptr<nodeConnectResults> results,
                                        veltoVPNNodeScope scope, std::string node_id);

  connectionService& conn_;
  ConnectHost& svc_;
  IoPool& io_;
  nodeRefresher& refresher_;
};

}  // namespace velto::control
