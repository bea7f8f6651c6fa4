// The router's TCP side: DNS over TCP to a local resolver (a fresh direct connection) or to the
// node's DNS service (a tunnel stream), the legs every such exchange runs under, the truncation
// fallback, and the UDP/TCP race.
//
// Owns: the legs in use, the workers that outlive their call (tunnel sessions' Run, abandoned
// exchanges' waits, the race's sides), which the router's Close waits for through wait(), and the
// counters of the fallbacks and races.
// Lock: the router's mu, handed in, because the legs are taken in the same step that resets or
// closes the transports; methods named ...Locked run with it held, the others take it only for
// the table of legs. A leg's own lock is never held with it.
// Calls back: the router (dnsRouterParent): whether it is closed (under mu, when a leg starts)
// and a hold of it for every worker; the UDP marks when a race is decided.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/router_parent.h"
#include "engine/dnsrouter/tcp_leg.h"
#include "engine/dnsrouter/tunnel_upstream.h"
#include "engine/dnsrouter/udp_marks.h"

namespace velto::dnsrouter {

// One UDP/TCP race of a query (internal.h): the UDP attempt it races is the router's.
struct dnsRouterRaceQuery;
struct dnsRouterRaceResult {
  bool tcp = false;
  std::vector<uint8_t> reply;
  Error err;
  bool won = false;
};
// One TCP exchange of a fallback or race leg, with what its log line reports.
struct dnsRouterLegExchange {
  Result<std::vector<uint8_t>> reply;
  Error cause;  // the leg context's cause when it had ended
  int64_t elapsedMs = 0;
  std::string streamField;
};
// Not handled: the caller goes on over plain UDP.
struct dnsRouterRaceOutcome {
  bool handled = false;
  Result<std::vector<uint8_t>> reply;
};

class dnsRouterTCPSide {
 public:
  dnsRouterTCPSide(std::mutex& mu, dnsRouterParent& parent, dnsRouterUDPMarks& marks,
                   std::shared_ptr<DirectDialer> directStream,
                   std::shared_ptr<StreamDialer> proxyStream, protocol::TargetAddr tunnelTarget,
                   Clock& clock);

  // A new leg on ctx, or null (its context cancelled with the closed-connection error) once the
  // router is closed; aborted with its cause by a reset or close.
  std::shared_ptr<dnsRouterTCPLeg> startTCPLeg(const Context& ctx);
  // Every local resolver at once over TCP; the first answer wins.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeLocalTCP(
      Context ctx, std::shared_ptr<dnsRouterTCPLeg> leg, std::vector<dnsRouterTarget> targets,
      std::span<const uint8_t> query);
  // The query through a tunnel stream to the node's DNS service.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeProxyTCP(
      std::shared_ptr<dnsRouterTCPLeg> leg, std::span<const uint8_t> query);
  // The truncation fallback: the TCP reply when it fits the client, else the truncated one;
  // never fails.
  boost::asio::awaitable<std::vector<uint8_t>> exchangeTruncated(Context ctx,
                                                                 std::span<const uint8_t> query,
                                                                 std::vector<uint8_t> truncated,
                                                                 dnsRouterTarget target);
  boost::asio::awaitable<dnsRouterRaceOutcome> exchangeRace(Context ctx, dnsRouterRaceQuery rq);
  // Tasks of the TCP exchanges that outlive their call (tunnel sessions' Run, abandoned
  // exchanges' waits).
  size_t tcpWorkers() const { return tcpWorkerCount_.load(); }

  // The legs in use, for a reset or a close to abort with cancelTCPLegs.
  std::vector<std::shared_ptr<dnsRouterTCPLeg>> legsLocked() const;
  size_t legCountLocked() const { return tcpLegs_.size(); }
  static void cancelTCPLegs(std::vector<std::shared_ptr<dnsRouterTCPLeg>> legs, const Error& cause);
  // Ends once every worker has (Close, after the legs were aborted).
  boost::asio::awaitable<void> wait();

  // Counters reported by diagnostics.
  std::atomic<uint64_t> tcpTruncatedTotal{0}, tcpRaceTotal{0}, tcpWonTotal{0}, tcpFailedTotal{0},
      truncatedPassthroughTotal{0};

 private:
  friend struct dnsRouterTCPLeg;  // a leg's last release retires it
  void retireTCPLeg(dnsRouterTCPLeg* leg);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeDirectTCP(
      Context ctx, std::shared_ptr<dnsRouterTCPLeg> leg, std::span<const uint8_t> query,
      dnsRouterTarget target);
  // One query over TCP to target: through the tunnel for a tunnel target, else directly.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> exchangeTCP(
      std::shared_ptr<dnsRouterTCPLeg> leg, std::span<const uint8_t> query, dnsRouterTarget target);
  // Leaves a tunnel exchange whose request was handed over to finish until ctx's deadline when
  // ctx was merely cancelled; otherwise runs closer at once.
  void abandonDNSTCPExchange(const boost::asio::any_io_executor& ex, const Context& ctx,
                             std::shared_ptr<stream::ExchangeConn> conn,
                             std::function<void()> closer);
  boost::asio::awaitable<dnsRouterRaceResult> raceTCP(std::shared_ptr<dnsRouterTCPLeg> leg,
                                                      std::atomic<bool>& won, std::string reason,
                                                      std::vector<uint8_t> query,
                                                      dnsRouterTarget target);
  // Starts task as a worker that wait() waits for.
  void spawnTCPWorker(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  // exchangeTCP on the leg, then the leg released.
  boost::asio::awaitable<dnsRouterLegExchange> legExchangeTCP(std::shared_ptr<dnsRouterTCPLeg> leg,
                                                              std::span<const uint8_t> query,
                                                              dnsRouterTarget target);
  // Whether the route of t has a stream dialer for DNS over TCP.
  bool tcpDialerFor(const dnsRouterTarget& t) const;
  int64_t elapsedMs(MonoTime start) const;

  std::mutex& mu_;
  dnsRouterParent& parent_;
  dnsRouterUDPMarks& marks_;
  const std::shared_ptr<DirectDialer> directStream_;
  const std::shared_ptr<StreamDialer> proxyStream_;
  const protocol::TargetAddr tunnelTarget_;
  Clock& clock_;
  std::unordered_map<dnsRouterTCPLeg*, std::shared_ptr<dnsRouterTCPLeg>> tcpLegs_;  // (mu)
  AsyncWaitGroup tcpWorkers_;  // the tasks of tcpWorkers()
  std::atomic<size_t> tcpWorkerCount_{0};
};

}  // namespace velto::dnsrouter
