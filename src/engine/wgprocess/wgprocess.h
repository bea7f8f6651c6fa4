// The WireGuard process of a packet runtime: our engine (engine/wireguard) over the TUN device it
// claims from the runtime's tunnel, with a bind whose sockets are pinned to the physical primary
// interface, configured from the runtime settings' text configuration. Around the engine it keeps
// the peer endpoints current after a network change (the applied network's reconfigure hook),
// switches the peer to another server candidate on request and rolls back when no handshake
// follows, reloads the LAN bypass routes, waits for a handshake by provoking one with probes, and
// counts the bytes that cross the TUN device.
//
//   auto proc = wgprocess::startDaemonWireGuard(ctx, tunnel, network, spec, {.clock = &clock});
//   packet::As<packet::WireGuardHandshakeWaiter>(proc->get())->WaitWireGuardHandshake(ctx);
//   (*proc)->Close();
//
// The process offers Process, WireGuardHandshakeWaiter, WireGuardEndpointSwitcher (only with more
// than one server candidate do events ever come), LocalNetworkReloader, WireGuardDNSServerLister,
// PacketRuntimeDiagnosticsProvider and TrafficTotalsProvider. It asks the network handle for the
// capabilities of engine/netconfig/applied.h; the handle must outlive the process.
//
// Locks, in this order: the process's command lock (Close, SwitchWireGuardEndpoint,
// ReloadLocalNetwork), then the applied network's own (inside UpdateExceptions), then the lock
// around the engine's configuration writes; the settings lock is taken alone. The reconfigure
// hook takes only the configuration lock, so a switch that calls UpdateExceptions never waits for
// itself. The handshake wait takes no lock of the process.
//
// Secrets: the engine's get text holds the private key and never goes into an error or a log
// line; its set errors name the key and the line, never the value.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/interfaces/runtime.h"
#include "engine/netconfig/binder.h"
#include "engine/wireguard/wireguard.h"

namespace velto::wgprocess {

// Sends one handshake probe to the first of the endpoints that takes it.
using ProbeSender = std::function<Status(const Context&, const std::vector<std::string>&)>;
using EngineFactory = std::function<Result<std::unique_ptr<wireguard::Device>>(
    std::unique_ptr<wireguard::Tun>, std::unique_ptr<wireguard::Bind>, wireguard::ErrorLogger)>;

struct Options {
  Clock* clock = nullptr;  // required: the engine's timers, the probe ticks, the rollback's 5 s
  // The engine's error lines; unset: "ERROR: (velto-wg) " with the date and time, on standard
  // output (not the daemon log).
  wireguard::ErrorLogger log;
  // Replaceable for tests; unset: our engine, its standard bind, its TUN side over the claimed
  // device, sendWireGuardHandshakeProbeDefault.
  EngineFactory newDevice;
  std::function<std::unique_ptr<wireguard::Bind>()> newStdBind;
  std::function<std::unique_ptr<wireguard::Tun>(std::unique_ptr<tun::Device>)> newTun;
  ProbeSender probe;
};

// Starts the process over the tunnel's device and the applied network (which may be none). Only
// the settings' WireGuard part is read. A failure after the claim closes what was claimed.
Result<std::shared_ptr<packet::Process>> startDaemonWireGuard(const Context& ctx,
                                                              packet::Tunnel& tunnel,
                                                              packet::NetworkHandle* network,
                                                              const packet::PacketRuntimeSpec& spec,
                                                              Options options);

// A peer's last handshake as a get text gives it; the zero value when none.
struct HandshakeTime {
  int64_t sec = 0, nsec = 0;
  bool IsZero() const { return sec == 0 && nsec == 0; }
  auto operator<=>(const HandshakeTime&) const = default;
};
// The latest handshake of any peer in a get text.
HandshakeTime wireGuardLatestHandshakeFromUAPI(std::string_view text);
// The tunnel DNS servers as probe destinations ("10.0.0.1:53", "[fd00::1]:53"), in order,
// without duplicates; entries that are not addresses are skipped.
std::vector<std::string> wireGuardHandshakeProbeEndpoints(const std::vector<std::string>& dns);
// "192.0.2.1:9" when an interface address is IPv4, else "[2001:db8::1]:9" when one is IPv6.
std::vector<std::string> wireGuardFallbackHandshakeProbeEndpoints(
    const std::vector<std::string>& interface_addresses);
// One datagram of a zero byte on a connected UDP socket per endpoint until one goes out.
Status sendWireGuardHandshakeProbeDefault(const Context& ctx,
                                          const std::vector<std::string>& endpoints);

// ---- the bind ----

// The class of a failed send: Peer (refused, reset), Family (the address family cannot be used
// on the current network) or 0 (no endpoint failure).
packet::WireGuardEndpointFailure classifyWireGuardSendError(const Error& err,
                                                            std::string_view destination,
                                                            netconfig::Binder* binder);
// True when the binder's primary has a default route of some family but not of address's.
bool wireGuardFamilyUnavailable(netconfig::Binder* binder, std::string_view address);

// The bind of a new device: the standard bind with its sockets pinned to the primary through
// the binder's ControlListen after each Open, or, without a binder, the standard bind alone
// (with a warning on the network configuration channel).
std::unique_ptr<wireguard::Bind> newWireGuardBindPlatform(
    std::shared_ptr<netconfig::Binder> binder, std::unique_ptr<wireguard::Bind> standard);

// The process's endpoint events: at most one waits for a subscriber; one offered while another
// waits is dropped. A subscriber gets the waiting one at once, then each as it comes (on the
// engine's sending thread: it must not block).
class EndpointEventQueue : public std::enable_shared_from_this<EndpointEventQueue> {
 public:
  bool Offer(const packet::WireGuardEndpointEvent& ev);
  std::function<void()> Subscribe(std::function<void(const packet::WireGuardEndpointEvent&)> fn);

 private:
  std::mutex mu_;
  std::optional<packet::WireGuardEndpointEvent> waiting_;
  std::function<void(const packet::WireGuardEndpointEvent&)> fn_;
  uint64_t subscription_ = 0;
};

// Reports each classified send failure to `events` with the revision read at that moment; the
// send's error goes back to the engine unchanged.
std::unique_ptr<wireguard::Bind> newWireGuardFailureBind(
    std::unique_ptr<wireguard::Bind> inner, std::shared_ptr<netconfig::Binder> binder,
    std::shared_ptr<EndpointEventQueue> events, std::shared_ptr<std::atomic<uint64_t>> revision);

}  // namespace velto::wgprocess
