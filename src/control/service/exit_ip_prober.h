// The exit-IP prober: while a veltovpn or WireGuard connection is up, it asks through the tunnel
// itself which public IPv4 and IPv6 addresses the connection's traffic leaves under (a public IP
// echo service first, the backend's user-IP endpoint second; exit_ip.h) and publishes them on
// the connection's record, from where the daemon status shows them.
//
// Probes are numbered (generations): only the latest may publish. While one runs, further
// requests leave one pending probe behind it, a full one winning over a missing-only one. A
// result seen while the tunnel's upstream moved is dropped and marked stale, and the upstream
// watch probes again. A probe whose family task fails by an exception is an error, logged, never
// an answer: it publishes no observation of its own (what it started from stays, marked stale).
//
// Owns: the echo hosts, the executor its tasks run on, and its task group: every probe and
// watcher is a coroutine on a strand of that executor, counted there until it ends, and ended
// with the connection's context or with Cancel. A probe's family fetches are its children,
// joined through a TaskGroup before it publishes; the relays of their tunnel streams are the
// fetches' children, so nothing of a probe is left running once it ends.
// State on the record (runtimeState: vpnExitIPs and the exitIP* fields): read and written only
// inside Parent::withLiveExitIPRecord, under the service's state lock.
// Lock: none of its own beyond the task group's admission lock, which is innermost (it is taken
// with no other lock held, and nothing is called back under it).
// Callbacks (Parent), never with a lock of the prober held: the live-record access under the
// state lock, the backend base URL and trust of the user-IP endpoint, the log.
//
// Threads: every method is safe from any thread. Wait blocks its thread and must not be called
// from the executor's threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker_group.h"
#include "engine/interfaces/runtime.h"
#include "http/trust_anchors.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::control {

struct runtimeState;
struct vpnExitIPSignal;
struct vpnExitIPSeen;

class exitIPProber {
 public:
  // What the prober needs of the service.
  class Parent {
   public:
    virtual ~Parent() = default;
    // Runs fn on the record under the state lock (held for writing) while the record is live:
    // in the runtime slot, its context not ended. Whether fn ran.
    virtual bool withLiveExitIPRecord(const std::shared_ptr<runtimeState>& rt,
                                      const std::function<void(runtimeState&)>& fn) = 0;
    // The API base URL whose user-IP endpoint the record's probes ask (the record's own, else
    // the stored custom one, else the stored one); none once the record left the slot.
    virtual std::optional<std::string> exitIPBackendBase(
        const std::shared_ptr<runtimeState>& rt) = 0;
    // The trust anchors of backend calls.
    virtual http::TrustAnchors exitIPTrust() = 0;
    virtual void exitIPLog(std::string_view level, std::string_view message) = 0;
  };

  struct Options {
    // The public IP echo services, one per family; empty: only the backend answers for it.
    std::string echoIPv4, echoIPv6;
    // Where the probes and watchers run; none: no probe runs (a requested one ends at once).
    boost::asio::any_io_executor executor;
    Clock* clock = nullptr;  // required: the fetches' time limits
    // The daemon's mark for the probes' own sockets; none: unmarked.
    socketopt::SocketControlFunc socketMark;
  };

  exitIPProber(Options o, Parent& parent);
  ~exitIPProber();  // cancels and waits
  exitIPProber(const exitIPProber&) = delete;
  exitIPProber& operator=(const exitIPProber&) = delete;

  // Called once each, in this order, right after a runtime was committed: a full probe, then a
  // missing-only one after each network refresh; and a full probe after an upstream switch that
  // left the published result stale or older than the upstream. Nothing for protocols other
  // than "veltovpn" and "wireguard".
  void StartAndWatchNetworkRefresh(std::shared_ptr<runtimeState> rt);
  void WatchUpstreamChanges(std::shared_ptr<runtimeState> rt);
  // Starts a probe (full, or of the families still missing), or queues one behind the probe
  // that runs; nothing for a record that is no longer live.
  void Start(std::shared_ptr<runtimeState> rt, bool missing_only);

  // The close step: ends every watcher, probe and relay and drops queued probes; no probe
  // starts afterwards.
  void Cancel();
  // Blocks until every task has ended.
  void Wait();
  // The same wait for a coroutine, which parks no thread.
  boost::asio::awaitable<void> Join();

 private:
  struct plan;
  class wakeSlot;

  bool live(const std::shared_ptr<runtimeState>& rt, const std::function<void(runtimeState&)>& fn);
  std::shared_ptr<packet::Runtime> engineOf(const std::shared_ptr<runtimeState>& rt);
  // Runs fn(the group's context) as a counted task on a strand of the executor; false (fn not
  // run) without an executor or once cancelled.
  bool spawn(std::function<boost::asio::awaitable<void>(Context)> fn);
  // Installs a status while `generation` is the record's latest and the record is live.
  void publish(const std::shared_ptr<runtimeState>& rt, uint64_t generation, std::string ipv4,
               std::string ipv6, bool checking);

  boost::asio::awaitable<void> run(std::shared_ptr<runtimeState> rt, std::shared_ptr<plan> p,
                                   Context group);
  void finish(const std::shared_ptr<runtimeState>& rt,
              const std::shared_ptr<vpnExitIPSignal>& signal);
  boost::asio::awaitable<Error> probeFamily(std::shared_ptr<runtimeState> rt,
                                            std::shared_ptr<packet::Runtime> engine, Context ctx,
                                            bool ipv6, vpnExitIPSeen* out);
  // Until the latest probe (following newer ones as they start) has finished; false when ctx
  // ended or the record left the slot first.
  boost::asio::awaitable<bool> waitForProbes(std::shared_ptr<runtimeState> rt, Context ctx);
  boost::asio::awaitable<void> watchNetworkRefresh(std::shared_ptr<runtimeState> rt,
                                                   std::shared_ptr<wakeSlot> wake, Context group);
  boost::asio::awaitable<void> watchUpstream(std::shared_ptr<runtimeState> rt,
                                             std::shared_ptr<wakeSlot> wake, Context group);

  const std::string echo4_, echo6_;
  const boost::asio::any_io_executor ex_;
  Clock& clock_;
  const socketopt::SocketControlFunc mark_;
  Parent& parent_;
  WorkerGroup tasks_;
};

}  // namespace velto::control
