// The words a connect decides on (transport, policy, local network, kill switch, the source of
// a connect), as enums. The records keep the text they were read as (state/words.h), so a word
// of another version survives a load and a save; connect turns a text into its enum where it
// reads a record, a request or a runtime, decides on the enum, and writes the word back only
// where a record or a reply is made. A text that is no known word is kOther (an empty one
// kNone), so that a check against every known word still refuses it.
//
//   const Transport t = transportOf(mode.Transport);
//   if (t == Transport::kVeltoVPN) ...
#pragma once

#include <string>
#include <string_view>

#include "state/killswitch.h"
#include "state/words.h"

namespace velto::control {

// A mode's transport, and the protocol of a runtime, a node payload or a connection setting.
enum class Transport { kNone, kAuto, kProxy, kVeltoVPN, kWireGuard, kOpenVPN, kVeltoSocks, kOther };
// A mode's routing policy.
enum class Policy { kNone, kGlobal, kSplit, kGFWList, kProxyRegion, kBypassRegion, kOther };
// The local network of a mode.
enum class LocalNetwork { kNone, kProtected, kDirect, kOther };
// The route of a split profile's default or LAN routing.
enum class Route { kNone, kProxy, kDirect, kOther };
// The kill switch's mode word.
enum class KillSwitch { kNone, kOff, kOn, kLockdown, kOther };
// What a connect or a runtime was made from (a runtime's source, a last connect's kind, a
// connect target's kind).
enum class Source { kNone, kNode, kSmart, kConfig, kProfile, kOther };

Transport transportOf(std::string_view text);
Policy policyOf(std::string_view text);
LocalNetwork localNetworkOf(std::string_view text);
Route routeOf(std::string_view text);
KillSwitch killSwitchOf(std::string_view text);
Source sourceOf(std::string_view text);

template <typename Tag>
Transport transportOf(const state::Word<Tag>& w) {
  return transportOf(std::string_view(w.str()));
}
template <typename Tag>
Policy policyOf(const state::Word<Tag>& w) {
  return policyOf(std::string_view(w.str()));
}
template <typename Tag>
LocalNetwork localNetworkOf(const state::Word<Tag>& w) {
  return localNetworkOf(std::string_view(w.str()));
}
template <typename Tag>
Route routeOf(const state::Word<Tag>& w) {
  return routeOf(std::string_view(w.str()));
}
template <typename Tag>
KillSwitch killSwitchOf(const state::Word<Tag>& w) {
  return killSwitchOf(std::string_view(w.str()));
}
template <typename Tag>
Source sourceOf(const state::Word<Tag>& w) {
  return sourceOf(std::string_view(w.str()));
}

// The word of a known value, as records and replies write it; empty for kNone and kOther.
std::string_view wordOf(Transport t);
std::string_view wordOf(Policy p);
std::string_view wordOf(LocalNetwork l);
std::string_view wordOf(KillSwitch k);

// The packet tunnels: veltovpn and wireguard.
inline bool packetTransport(Transport t) {
  return t == Transport::kVeltoVPN || t == Transport::kWireGuard;
}
// A node or smart connect (the ones that hold a backend channel).
inline bool nodeSource(Source s) { return s == Source::kNode || s == Source::kSmart; }

// Whether the kill-switch guard reports itself active.
bool guardActive(const state::KillSwitchStatus& status);
// Whether a node match names the node by its id ("node-id").
bool matchesByNodeID(std::string_view match_kind);

}  // namespace velto::control
