// The background refresh of a connection that runs on a remembered node credential: a cached
// connect starts (or switches) the runtime at once and asks the backend in parallel; the refresh
// takes the backend's answer and applies it to the live record (the upstream switched in place,
// the packet runtime rebuilt, or the node stopped), asking again after a retry period while the
// answer is temporarily unusable. Also the two credential steps every node connect shares: the
// check that remembers a verified credential while its account is still current, and the stop
// of a node the backend no longer allows.
//
//   auto results = std::make_shared<nodeConnectResults>();
//   ...  // a worker puts the background authorization's one result
//   refresher.startVeltoVPNNodeRefreshLocked(rctx, rcancel, scope, node_id, results);
//
// Owns: nothing but what each refresh carries (the record's veltoVPNNodeRefresh, the result it
// waits for); the refresh is attached to the live record (runtimeState::nodeRefresh) under the
// state lock and detached by whoever ends it.
// Locks: the refresh's apply step takes the runtime command mutex itself (a refresh is no user
// command and pre-empts nothing) and, under it, the state lock only inside the host's short
// sections; a result's own lock is taken alone and never held while anything is called.
// Callbacks: the owning connectionService (through its exactNodeConnector the node's
// authorization and credential; the guards of an in-place upstream switch, the launch of a
// rebuild, the commit, the current account scope, the heartbeat hook) and the host it was given.
//
// Threads: a refresh is a coroutine worker of the service on the pool (ConnectHost::daemon().spawn);
// it awaits the coroutines it calls and hands its blocking steps (the store's file, the packet
// filter, the runtime's switch) to the pool's blocking side. The service ends its workers before
// the component goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "catalogapi/catalogapi.h"
#include "connectconfig/connectconfig.h"
#include "control/service/connect_host.h"

namespace velto::control {

class connectionService;

// The background authorization's one result: a reply or an error.
struct veltoVPNNodeConnectResult {
  catalogapi::NodeConnectPayload payload;
  Error err;
};

// A node-credential refresh attached to the live record (runtimeState::nodeRefresh).
struct veltoVPNNodeRefresh {
  veltoVPNNodeScope scope;
  std::string node;
  CancelFunc cancel;
};

// What applying a refresh result leads to.
enum class nodeRefreshOutcome {
  done = 0,     // applied, the node stopped, or the refresh no longer current
  retry = 1,    // good but not applicable now: the same result again after the period
  refetch = 2,  // unusable: a fresh authorization after the period
};

// Between two attempts of a refresh (zero or less would mean one nanosecond).
inline constexpr Duration kNodeRefreshRetryPeriod = std::chrono::seconds(900);

// The one result of a cached connect's background authorization; whoever needs it first (the
// connect after a failed activation, or the refresh) takes it. Putting never blocks.
class nodeConnectResults;

class nodeRefresher {
 public:
  // `io` runs the refresh's coroutines; all three outlive the refresher.
  nodeRefresher(connectionService& conn, ConnectHost& svc, IoPool& io)
      : conn_(conn), svc_(svc), io_(io) {}
  nodeRefresher(const nodeRefresher&) = delete;
  nodeRefresher& operator=(const nodeRefresher&) = delete;

  // Attaches a refresh of `node` to the live record and starts it as a worker; it awaits
  // `results`, then applies it. Without a live record or a worker `rcancel` is called instead.
  // Runtime command lock held.
  void startVeltoVPNNodeRefreshLocked(const Context& rctx, const CancelFunc& rcancel,
                                      const veltoVPNNodeScope& scope, const std::string& node,
                                      std::shared_ptr<nodeConnectResults> results);
  // An operation that remembers the credential while `scope` is still current, else fails with
  // the authentication sentinel (it takes the state lock itself).
  std::function<Status()> verifiedNodeConfiguration(const veltoVPNNodeScope& scope,
                                                    const veltoVPNNodeCredential& cred);
  // Records why the node stopped (ConnectedNodeID cleared, LastError) and tears it down with the
  // release of its channel. Runtime command lock held.
  void stopVeltoVPNNodeLocked(const std::shared_ptr<runtimeState>& rt, const std::string& message);

 private:
  // Coroutines: they take their arguments by value (see docs/pitfalls.md).
  //
  // The worker's body: the first result, then one apply per period until it is done.
  boost::asio::awaitable<void> runVeltoVPNNodeRefresh(Context rctx,
                                                      std::shared_ptr<runtimeState> rt,
                                                      std::shared_ptr<veltoVPNNodeRefresh> refresh,
                                                      std::shared_ptr<nodeConnectResults> results);
  // Applies one result to the record (takes the runtime command lock itself).
  boost::asio::awaitable<nodeRefreshOutcome> finishVeltoVPNNodeRefresh(
      Context rctx, std::shared_ptr<runtimeState> rt, std::shared_ptr<veltoVPNNodeRefresh> refresh,
      veltoVPNNodeConnectResult res);
  // The steps of an apply; the plain ones block (the store's file, the packet filter, the
  // runtime's switch) and run on the pool's blocking side. Whether the refresh still serves the
  // live record of its account (the store read first) and runs.
  bool refreshStillCurrent(const Context& rctx, const std::shared_ptr<runtimeState>& rt,
                           const std::shared_ptr<veltoVPNNodeRefresh>& refresh);
  // What a refreshed credential is applied with: the record's applied mode and the stored
  // settings.
  struct refreshSettings {
    state::ModeState mode;
    std::string tcpFastOpen;
    std::string ksMode;
  };
  // The record marked authorized by the backend, its heartbeat started if none runs; the settings
  // read beside.
  refreshSettings markNodeAuthorized(const std::shared_ptr<runtimeState>& rt);
  // The live upstream switched in place to `cfg` (switched, error); (false, none) for a runtime
  // without the capability.
  std::pair<bool, Error> switchRefreshedUpstream(const Context& check,
                                                 const std::shared_ptr<runtimeState>& rt,
                                                 const veltoVPNNodeScope& scope,
                                                 const state::ModeState& mode,
                                                 const veltoVPNNodeCredential& cred,
                                                 const connectconfig::ResolvedConnectConfig& cfg);
  // After an in-place switch: the authorization committed, the record following the credential,
  // the exit-IP probe and the heartbeat started again.
  void adoptSwitchedCredential(const std::shared_ptr<runtimeState>& rt,
                               const veltoVPNNodeScope& scope, const veltoVPNNodeCredential& cred,
                               const connectconfig::ResolvedConnectConfig& cfg);
  // A runtime that cannot switch in place is launched anew on the credential.
  boost::asio::awaitable<nodeRefreshOutcome> rebuildForNodeRefresh(
      Context check, std::shared_ptr<runtimeState> rt,
      std::shared_ptr<veltoVPNNodeRefresh> refresh, veltoVPNNodeCredential cred);
  // After a failed rebuild: the refresh attached again while the record still runs (retry), else
  // the failure recorded in the store (done).
  nodeRefreshOutcome afterFailedRebuild(const std::shared_ptr<runtimeState>& rt,
                                        const std::shared_ptr<veltoVPNNodeRefresh>& refresh);

  connectionService& conn_;
  ConnectHost& svc_;
  IoPool& io_;
};

}  // namespace velto::control
