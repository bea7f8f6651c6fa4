// The router's pool of UDP transports: one creation per key however many queries ask at once,
// direct sockets spread over slots that drain once they have carried their share, native
// transports keyed by their tunnel endpoint, upstream IDs, and the invalidation of a broken or
// silent transport.
//
// Owns: the pooled, draining and pending transports, the transport generation (a reset or a
// rotation moves it, so that a creation begun before is refused), the closed flag, the ID source
// and the read tasks of its transports, which the router's Close waits for through wait().
// Lock: the router's mu, handed in, because the router's configuration updates, resets and close
// change the pool in the same step as the tunnel upstream, the marks and the legs; methods named
// ...Locked run with it held, the others take it. A transport's own lock is never held with it,
// and a create's waiters are counted under it.
// Calls back: the router (dnsRouterParent): whether a native target is still current (under mu)
// and a hold of it for every read task and transport callback.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/router_parent.h"
#include "engine/dnsrouter/tunnel_upstream.h"
#include "engine/dnsrouter/udp_transport.h"

namespace velto::dnsrouter {

class dnsRouterTransportPool {
 public:
  dnsRouterTransportPool(std::mutex& mu, dnsRouterParent& parent,
                         std::shared_ptr<DirectPacketDialer> dialer,
                         protocol::TargetAddr tunnelTarget, Duration queryTimeout, Clock& clock,
                         std::shared_ptr<std::atomic<std::shared_ptr<const TunnelLabels>>> labels);

  // The transport for a target: native when datagrams is given (keyed by its endpoint and checked
  // against the tunnel generation), else the direct socket of the family in the given slot (-1:
  // a slot drawn at random).
  boost::asio::awaitable<Result<std::shared_ptr<dnsUDPTransport>>> transportForTarget(
      Context ctx, Endpoint endpoint, std::shared_ptr<CandidateDialer> datagrams, int candidate,
      uint64_t generation, int slot = -1);
  // The pooled direct socket of the endpoint's family in slot, counted as used by one more
  // query; null when there is none (or it has carried its share, or the router is closed): then
  // transportForTarget with the same slot.
  std::shared_ptr<dnsUDPTransport> pooledDirectTransport(const Endpoint& endpoint, int slot);
  // A fresh upstream ID (never 0); the closed-connection error once the pool is closed.
  Result<uint16_t> allocateUpstreamID();
  // Registers the query under a fresh ID that is not in flight to the endpoint on the transport.
  Result<uint16_t> registerUpstream(const std::shared_ptr<dnsUDPTransport>& t, const Endpoint& ep,
                                    const std::shared_ptr<dnsRouterQuery>& q,
                                    std::shared_ptr<EncryptedDNSComposer> codec);
  void invalidateUnresponsiveTransports(dnsRouterQuery* q, const dnsRouterBaselineCounts& baselines,
                                        const Error& cause);
  bool invalidateTransport(dnsUDPTransport* t, Error err);
  // For tests and benchmarks.
  void setIDSource(std::function<uint16_t()> src) { idSource_ = std::move(src); }

  // ---- the router's steps, under its mu ----
  bool closedLocked() const { return closed_; }
  void closeLocked();
  // A new generation: the pending creations taken, for the caller to complete with its error.
  std::vector<std::shared_ptr<dnsUDPTransportCreate>> advanceGenerationLocked();
  // Every pooled and draining transport taken out, for the caller to close.
  std::vector<std::shared_ptr<dnsUDPTransport>> takeAllLocked();
  // The pooled transports for which retire(key, transport) holds moved to draining, and returned
  // for the caller to drain once the lock is released.
  template <class Pred>
  std::vector<std::shared_ptr<dnsUDPTransport>> retireLocked(Pred retire) {
    std::vector<std::shared_ptr<dnsUDPTransport>> retired;
    for (auto it = transports_.begin(); it != transports_.end();) {
      if (retire(it->first, *it->second)) {
        draining_.emplace(it->second.get(), it->second);
        retired.push_back(it->second);
        it = transports_.erase(it);
      } else {
        ++it;
      }
    }
    return retired;
  }
  // The pending creations for which fail(key) holds completed with err and forgotten.
  template <class Pred>
  void failCreatesLocked(Pred fail, const Error& err) {
    for (auto it = creates_.begin(); it != creates_.end();) {
      if (fail(it->first)) {
        it->second->complete(nullptr, err);
        it = creates_.erase(it);
      } else {
        ++it;
      }
    }
  }
  struct View {
    std::vector<std::shared_ptr<dnsUDPTransport>> pooled, draining;
    size_t creates = 0;
    uint64_t generation = 0;
  };
  View viewLocked() const;
  // Ends once every read task has (Close, after the transports were closed).
  boost::asio::awaitable<void> wait();

 private:
  void spawnRead(const boost::asio::any_io_executor& ex, std::shared_ptr<dnsUDPTransport> t);
  void forgetDrainingTransport(dnsUDPTransport* t);
  // The steps of transportForTarget after its socket opened or failed to: the failed create
  // settled (its waiters get the error), the transport made, and installed for its key unless a
  // reset or close came first (then the create's error, or the transport installed meanwhile).
  Error failTransportCreate(const dnsUDPTransportKey& key,
                            const std::shared_ptr<dnsUDPTransportCreate>& create, Error err);
  std::shared_ptr<dnsUDPTransport> newTransport(
      std::shared_ptr<PacketConn> conn, uint64_t id, int family, const std::string& network,
      const dnsUDPTransportKey& key, const std::shared_ptr<dnsUDPTransportCreate>& create);
  std::pair<std::shared_ptr<dnsUDPTransport>, Error> installTransport(
      const Context& ctx, const dnsUDPTransportKey& key,
      const std::shared_ptr<dnsUDPTransportCreate>& create,
      const std::shared_ptr<dnsUDPTransport>& t, bool native);

  std::mutex& mu_;
  dnsRouterParent& parent_;
  const std::shared_ptr<DirectPacketDialer> dialer_;
  const protocol::TargetAddr tunnelTarget_;
  const Duration queryTimeout_;
  Clock& clock_;
  const std::shared_ptr<std::atomic<std::shared_ptr<const TunnelLabels>>> labels_;
  std::function<uint16_t()> idSource_;

  // (mu)
  std::unordered_map<dnsUDPTransportKey, std::shared_ptr<dnsUDPTransport>, dnsUDPTransportKeyHash>
      transports_;
  std::unordered_map<dnsUDPTransport*, std::shared_ptr<dnsUDPTransport>> draining_;
  std::unordered_map<dnsUDPTransportKey, std::shared_ptr<dnsUDPTransportCreate>,
                     dnsUDPTransportKeyHash>
      creates_;
  uint64_t nextTransportID_ = 0;
  uint64_t transportGeneration_ = 0;
  bool closed_ = false;
  std::atomic<bool> closedFlag_{false};  // closed_, for readers without mu

  AsyncWaitGroup reads_;  // the read tasks of the transports
};

}  // namespace velto::dnsrouter
