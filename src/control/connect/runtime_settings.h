// The packet runtime settings: the mode's half (what the stored mode alone decides: kind,
// generation id, the veltovpn policy, split profile, split DNS settings and directories) and a
// connect's (the node's endpoint, secrets, tunnel addressing, DNS and tunings on top of it).
//
// Every function is pure apart from the split DNS file that the veltovpn mode part reads and the
// WARN line it logs when that file is unusable; none fails: what cannot be filled stays empty and
// the packet controller's validation rejects settings it cannot run.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "connectconfig/connectconfig.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/packet_settings.h"
#include "protocol/protocol.h"
#include "proxy/proxy.h"
#include "state/mode.h"

namespace velto::fakeip {
class Owner;
}  // namespace velto::fakeip

namespace velto::control {

inline constexpr std::string_view kPacketDisplayName = "VeltoCLI VPN";

// What the settings builders read of the control service.
struct specEnv {
  packet::Controller* controller = nullptr;  // none: backend "daemon"
  fakeip::Owner* fakeIPOwner = nullptr;
  config::Paths paths;
  LogFunc log;  // the service's log ring (level, message); may be none
};

// ---- the mode's half ----

// The packet recovery root (config::PacketRecoveryRoot) joined with parts by "/".
std::string packetRuntimePath(const config::Paths& paths,
                              std::initializer_list<std::string_view> parts);

// transport:policy:region:local network:split profile command (always four colons).
std::string modeFingerprint(const state::ModeState& mode);
// Equal after normalising, LAN routing not compared.
bool splitProfilesEqual(const state::SplitProfileState& a, const state::SplitProfileState& b);
// The controller's backend word, "daemon" without a controller.
std::string packetBackend(packet::Controller* controller);
// The mode part of veltovpn settings; an unusable split DNS file is logged as WARN "split DNS
// config ignored: ..." and costs only its settings.
packet::VeltoVPNSpec baseVeltoVPNSpec(const specEnv& env, const state::ModeState& mode);
// The settings of a packet transport ("veltovpn", "wireguard") and true; else empty ones, false.
std::pair<packet::PacketRuntimeSpec, bool> packetRuntimeSpec(const specEnv& env,
                                                             const state::ModeState& mode);

// ---- a connect's ----

// The tunnel DNS servers of a veltosocks configuration: its own (1.1.1.1 and 8.8.8.8 when it has
// none) with the old tunnel resolver address moved to the current one, and without IPv6 servers
// when the configuration's IPv6 is off.
std::vector<std::string> veltoVPNDNS(const connectconfig::VeltosocksLocalConfig& cfg);
// "host:port" (the host bracketed when it holds a colon); none without a server or a port.
std::vector<std::string> veltoVPNBypassEndpoints(std::string_view server, int port);
// The companion proxy's own tunnel server, which must stay outside a WireGuard tunnel.
std::vector<std::string> wireGuardProxyBypassEndpoints(
    const connectconfig::VeltosocksLocalConfig* cfg);

packet::PacketRuntimeSpec packetRuntimeSpecForVeltoVPN(const specEnv& env,
                                                       const state::ModeState& mode,
                                                       connectconfig::VeltosocksLocalConfig cfg);
packet::PacketRuntimeSpec packetRuntimeSpecForWireGuard(
    const specEnv& env, const connectconfig::VeltosocksLocalConfig* companion,
    const state::ModeState& mode, connectconfig::WireGuardLocalConfig cfg);

}  // namespace velto::control
