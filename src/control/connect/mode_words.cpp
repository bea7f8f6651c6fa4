// The word tables of mode_words.h: the one place connect reads and writes a mode word.
#include "control/connect/mode_words.h"

#include <utility>

namespace velto::control {

namespace {

template <typename E>
struct wordEntry {
  std::string_view word;
  E value;
};

constexpr wordEntry<Transport> kTransports[] = {
    {"auto", Transport::kAuto},         {"proxy", Transport::kProxy},
    {"veltovpn", Transport::kVeltoVPN}, {"wireguard", Transport::kWireGuard},
    {"openvpn", Transport::kOpenVPN},   {"veltosocks", Transport::kVeltoSocks},
};
constexpr wordEntry<Policy> kPolicies[] = {
    {"global", Policy::kGlobal},
    {"split", Policy::kSplit},
    {"gfwlist", Policy::kGFWList},
    {"proxy-region", Policy::kProxyRegion},
    {"bypass-region", Policy::kBypassRegion},
};
constexpr wordEntry<LocalNetwork> kLocalNetworks[] = {
    {"protected", LocalNetwork::kProtected},
    {"direct", LocalNetwork::kDirect},
};
constexpr wordEntry<Route> kRoutes[] = {
    {"proxy", Route::kProxy},
    {"direct", Route::kDirect},
};
constexpr wordEntry<KillSwitch> kKillSwitches[] = {
    {"off", KillSwitch::kOff},
    {"on", KillSwitch::kOn},
    {"lockdown", KillSwitch::kLockdown},
};
constexpr wordEntry<Source> kSources[] = {
    {"node", Source::kNode},
    {"smart", Source::kSmart},
    {"config", Source::kConfig},
    {"profile", Source::kProfile},
};

template <typename E, size_t N>
E parse(std::string_view text, const wordEntry<E> (&table)[N]) {
  if (text.empty()) return E::kNone;
  for (const wordEntry<E>& e : table) {
    if (e.word == text) return e.value;
  }
  return E::kOther;
}

template <typename E, size_t N>
std::string_view print(E value, const wordEntry<E> (&table)[N]) {
  for (const wordEntry<E>& e : table) {
    if (e.value == value) return e.word;
  }
  return {};
}

}  // namespace

Transport transportOf(std::string_view text) { return parse(text, kTransports); }
Policy policyOf(std::string_view text) { return parse(text, kPolicies); }
LocalNetwork localNetworkOf(std::string_view text) { return parse(text, kLocalNetworks); }
Route routeOf(std::string_view text) { return parse(text, kRoutes); }
KillSwitch killSwitchOf(std::string_view text) { return parse(text, kKillSwitches); }
Source sourceOf(std::string_view text) { return parse(text, kSources); }

std::string_view wordOf(Transport t) { return print(t, kTransports); }
std::string_view wordOf(Policy p) { return print(p, kPolicies); }
std::string_view wordOf(LocalNetwork l) { return print(l, kLocalNetworks); }
std::string_view wordOf(KillSwitch k) { return print(k, kKillSwitches); }

bool guardActive(const state::KillSwitchStatus& status) { return status.Guard == "active"; }
bool matchesByNodeID(std::string_view match_kind) { return match_kind == "node-id"; }

}  // namespace velto::control
