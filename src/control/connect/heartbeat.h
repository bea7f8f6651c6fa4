// The session heartbeat's rules: which live records get one, what each request sends, when a
// cycle is skipped because the backend cannot be reached outside the tunnel, and how the
// backend's interval becomes the next wait. The loop itself is connectionService::runHeartbeat
// (heartbeat.cpp); everything here is pure and may run on any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "control/connect/network_support.h"
#include "state/diagnostics.h"

namespace velto::connectconfig {
struct VeltosocksLocalConfig;
}

namespace velto::control {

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

}  // namespace velto::control
