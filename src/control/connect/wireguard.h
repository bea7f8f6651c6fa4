// WireGuard server candidates: the start that tries a node's candidates one after another until
// one completes a handshake (connectionService::startRuntimeWithWireGuardCandidates), and the
// endpoint watcher that, once a runtime runs, moves its peer to the next usable candidate in
// place when the runtime reports the current endpoint failing.
//
//   launch: startRuntimeWithWireGuardCandidates(rctx, source, kill_switch, stored, mode, cfg);
//   after the record is installed: startWireGuardEndpointWatcher(svc, rt);
//
// Candidate runtimes never overlap: each failed one is closed before the next starts. With the
// kill switch on, the guard is enabled for each candidate's endpoints before it starts and
// repaired for the mode when the loop gives up.
//
// Threads and locks: the candidate start runs on the connect command's thread under the runtime
// command lock. The watcher is one service worker per record with several candidates; it handles
// its events one at a time, and each switch holds the runtime command lock for its whole length
// but gives way to any command that waits for it (the command cancels the switch through the
// service's switch cancel). The record's candidate index is read under the state lock and changed
// only while the record is still the live one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connectconfig/connectconfig.h"
#include "engine/interfaces/runtime.h"
#include "state/diagnostics.h"

namespace velto::control {

class ConnectHost;
struct runtimeState;

// A candidate's address family has no primary route on the network a runtime applied.
inline const Error ErrWireGuardCandidateFamily =
    Error::Sentinel("wireguard candidate address family has no primary default route");

// The address of "ip:port" ("[ip]:port" for IPv6, a zone allowed), or none for anything else
// (a host name, no port, a port outside 0..65535).
std::optional<boost::asio::ip::address> wireGuardEndpointAddr(std::string_view endpoint);
// Whether the status shows that the endpoint's family has no primary route: false without a
// status, for a status with neither primary families nor primary routes, and for an endpoint
// that is no address with a port.
bool wireGuardEndpointFamilyUnsupported(const std::optional<engine::NetworkConfigStatus>& st,
                                        std::string_view endpoint);
// Trimmed, without empty entries and repeats, in first-seen order.
std::vector<std::string> uniqueWireGuardEndpointStrings(const std::vector<std::string>& in);
// The peer endpoints of a WireGuard runtime's configuration; none for another protocol.
std::vector<std::string> wireGuardEndpointsForResolved(
    std::string_view protocol, const connectconfig::ResolvedConnectConfig& cfg);

// The next candidate after `current` (wrapping around), skipping tried positions, for a "family"
// failure those of the failed endpoint's family (IPv4, IPv4-mapped included, against the rest),
// and those whose family `unavailable` reports; -1 when none is left.
int nextWireGuardEndpointCandidate(const std::vector<std::string>& candidates, int current,
                                   packet::WireGuardEndpointFailure failure,
                                   const std::set<int>& tried,
                                   const std::function<bool(const std::string&)>& unavailable);

// The endpoint watcher's memory, reset whenever the runtime's network revision changes.
struct wireGuardFailoverMemory {
  std::set<int> tried;
  bool noAlternativeLogged = false;
};

struct wireGuardSwitchTarget {
  int current = 0;
  int next = 0;
  std::vector<std::string> candidates;
};
// Where an endpoint failure of the live record moves to: none when the event is stale or of an
// unknown kind, the record is no longer live, or the failed endpoint is not the one in use; none
// also when no usable candidate is left (logged once until the memory resets). Marks the current
// position tried.
std::optional<wireGuardSwitchTarget> wireGuardEndpointSwitchTarget(
    ConnectHost& svc, const std::shared_ptr<runtimeState>& rt,
    packet::WireGuardEndpointSwitcher& sw, const packet::WireGuardEndpointEvent& ev,
    wireGuardFailoverMemory& mem);
// One failure event: the in-place switch under the runtime command lock, with the guard
// widened to both endpoints during the switch and narrowed to the one in use after it. Never
// fails: outcomes are logged.
void handleWireGuardEndpointFailure(ConnectHost& svc, const std::shared_ptr<runtimeState>& rt,
                                    packet::WireGuardEndpointSwitcher& sw,
                                    const packet::WireGuardEndpointEvent& ev,
                                    wireGuardFailoverMemory& mem);
// Starts the record's watcher worker, or nothing (fewer than two candidates, an endpoint outside
// them, a runtime without endpoint switching or without an event queue, the record not live).
void startWireGuardEndpointWatcher(ConnectHost& svc, const std::shared_ptr<runtimeState>& rt);

}  // namespace velto::control
