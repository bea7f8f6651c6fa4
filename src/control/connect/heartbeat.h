// The session heartbeat of a live node connection: its rules (which live records get one, what
// each request sends, when a cycle is skipped because the backend cannot be reached outside the
// tunnel, how the backend's interval becomes the next wait), pure and callable from any thread;
// and sessionHeartbeats, the loops themselves.
//
//   sessionHeartbeats heartbeats(host, pool, seams);   // seams.sendHeartbeat, resolveAPIBaseURLs
//   heartbeats.start(rt->ctx, rt);   // once the record is live; again after an in-place switch
//
// sessionHeartbeats owns the group of heartbeat coroutines (one per live record at most: a new
// start cancels the record's previous one); it cancels and waits for them when it goes.
// Locks: none of its own. The record's heartbeat field (heartbeatCancel) changes under the
// service's state lock, inside the host's withRuntimeLocked; the disconnect of a heartbeat's
// verdict takes the runtime command lock as a user command does (lockCommand), and the state lock
// only inside the host's sections under it.
// Callbacks: the host (the published state, the packet controller's status, the account
// session's check of a failed request, the runtime slot, the kill-switch guard, the channel
// release, the log), and the seams' sendHeartbeat and resolveAPIBaseURLs, called at each
// request.
//
// Threads: the loops are coroutines on the pool, each on a strand of its own; what blocks (the
// session check of a failed request, the disconnect) runs on a worker thread of the service while
// the loop awaits it. start may be called from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io_pool.h"
#include "base/worker_group.h"
#include "catalogapi/catalogapi.h"
#include "control/connect/network_support.h"
#include "control/service/connect_host.h"
#include "state/diagnostics.h"

namespace velto::connectconfig {
struct VeltosocksLocalConfig;
}

namespace velto::control {

struct connectHooks;
struct runtimeState;

// From the start of a heartbeat to its first request.
inline constexpr Duration kHeartbeatFirstDelay = std::chrono::seconds(900);
// After an answer without an interval, a failed request and a skipped cycle.
inline constexpr Duration kHeartbeatDefaultInterval = std::chrono::seconds(900);
// One request, the backend client's own retries over base URLs included.
inline constexpr Duration kHeartbeatRequestTimeout = std::chrono::seconds(30);
// The longest interval the backend may ask for: larger ones would overflow the nanosecond count.
inline constexpr Duration kHeartbeatMaxInterval = std::chrono::hours(24);

// Fixed for the life of one heartbeat: taken from the record when the heartbeat starts.
struct heartbeatRuntimeSnapshot {
  std::string protocol;  // the backend's word
  std::string baseURL;   // the base URL that authorized the node, tried first
  std::string nodeID;
  bool requiresPacketEgress = false;
  std::vector<boost::asio::ip::address> packetEgressAddrs;
};

// The snapshot of a record that gets a heartbeat: a "node" or "smart" record with a node ID and a
// protocol that has a backend word; none otherwise. The caller holds the state lock.
std::optional<heartbeatRuntimeSnapshot> snapshotHeartbeatRuntime(const runtimeState* rt);
// The backend's word for a record protocol ("OPENVPN", "SS", "WGVPN"); none: no heartbeat.
std::optional<std::string> heartbeatAPIProtocol(std::string_view protocol);
// A packet runtime ("veltovpn", "wireguard") must route the request before it is sent.
bool heartbeatRequiresPacketEgress(std::string_view protocol);
// The IP literals among the configuration's server candidates (or its one server), in order;
// brackets around an IPv6 literal are dropped, host names and entries with a port are skipped.
std::vector<boost::asio::ip::address> heartbeatPacketEgressAddrs(
    const connectconfig::VeltosocksLocalConfig* cfg);

// True without a status or without addresses, else when networkConfigSupportsAddr holds for one
// of them.
bool networkConfigSupportsAnyAddr(const std::optional<engine::NetworkConfigStatus>& status,
                                  const std::vector<boost::asio::ip::address>& addrs);

// The wait the backend's answer sets: its interval when above zero (at most
// kHeartbeatMaxInterval), else the default.
Duration heartbeatNextInterval(int64_t seconds);
// The context of one request: `ctx` with the request time-out, unless `ctx` already ends no later
// (then `ctx` itself, with a cancel that does nothing).
std::pair<Context, CancelFunc> heartbeatRequestContext(const Context& ctx, Clock& clock);

class sessionHeartbeats {
 public:
  // The host, the pool and the seams outlive this object.
  sessionHeartbeats(ConnectHost& svc, IoPool& io, connectSeams& seams)
      : svc_(svc), io_(io), seams_(seams) {}
  sessionHeartbeats(const sessionHeartbeats&) = delete;
  sessionHeartbeats& operator=(const sessionHeartbeats&) = delete;

  // Starts the record's heartbeat, a coroutine on the pool ended with `ctx` (the record's own
  // context) or this object, in place of the one it had; nothing for a record that gets none
  // or is no longer live.
  void start(const Context& ctx, const std::shared_ptr<runtimeState>& rt);

 private:
  // The loop: waits, sends, and ends the connection on an expired account or an inactive device;
  // a fault that escapes it is logged and ends only the heartbeat.
  // It waits on the clock and sends on the pool; what blocks (the session check of a failed
  // request, the disconnect) runs on a service worker while the loop awaits it.
  boost::asio::awaitable<void> runHeartbeat(Context hctx, std::shared_ptr<runtimeState> rt,
                                            heartbeatRuntimeSnapshot snap);
  // The request of the `count`-th heartbeat; none while the account is not signed in or no base
  // URL is known.
  std::optional<catalogapi::HeartbeatRequest> snapshotHeartbeatRequest(
      int64_t count, const heartbeatRuntimeSnapshot& snap);
  // Whether the packet runtime can carry the request outside the tunnel now, else why not.
  std::pair<bool, std::string> heartbeatControlPlaneEgressReady(
      const Context& ctx, const heartbeatRuntimeSnapshot& snap);
  // Ends the connection for the heartbeat's verdict while `rt` is still live and `hctx` runs; the
  // persisted state is left as it is. A coroutine: it awaits the runtime command lock and the
  // runtime's teardown; only the packet filter's repair runs on the pool's blocking side.
  boost::asio::awaitable<void> disconnectRuntimeFromHeartbeat(Context hctx,
                                                              std::shared_ptr<runtimeState> rt,
                                                              std::string reason);

  ConnectHost& svc_;
  IoPool& io_;
  connectSeams& seams_;
  // Last: it ends (cancels and waits for) the loops before anything they use goes.
  WorkerGroup heartbeats_;
};

}  // namespace velto::control
