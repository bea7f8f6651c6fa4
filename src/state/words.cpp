#include "state/words.h"

#include "base/unicode.h"

namespace velto::state {
namespace {

std::string Canonical(std::string_view text) { return unicode::ToLower(unicode::TrimSpace(text)); }

}  // namespace

std::pair<Toggle, bool> NormalizeSystemProxyToggle(std::string_view text) {
  std::string w = Canonical(text);
  if (w == "on" || w == "off" || w == "lock") return {Toggle(w), true};
  if (w == "lock-on") return {Toggle("lock"), true};
  return {Toggle(), false};
}

std::pair<LocalNetworkMode, bool> NormalizeLocalNetworkMode(std::string_view text) {
  std::string w = Canonical(text);
  if (w == "direct" || w == "protected") return {LocalNetworkMode(w), true};
  return {LocalNetworkMode(), false};
}

std::pair<TCPFastOpenMode, bool> NormalizeTCPFastOpenMode(std::string_view text) {
  std::string w = Canonical(text);
  if (w.empty()) return {TCPFastOpenMode("auto"), true};
  if (w == "on" || w == "off" || w == "auto") return {TCPFastOpenMode(w), true};
  return {TCPFastOpenMode(), false};
}

std::pair<DaemonLifecycle, bool> ParseDaemonLifecycle(std::string_view text) {
  std::string w = Canonical(text);
  for (std::string_view known :
       {"launchd", "systemd", "windows", "unmanaged", "linux-user", "windows-user"}) {
    if (w == known) return {DaemonLifecycle(w), true};
  }
  return {DaemonLifecycle(), false};
}

DaemonLifecycle NormalizeDaemonLifecycle(std::string_view text) {
  auto [lifecycle, ok] = ParseDaemonLifecycle(text);
  return ok ? lifecycle : DaemonLifecycle("unmanaged");
}

bool AllowsSelfRestart(const DaemonLifecycle& lifecycle) {
  return NormalizeDaemonLifecycle(lifecycle.str()) == "unmanaged";
}

std::pair<TunnelKind, bool> TunnelKindFromTransport(const ModeTransport& transport) {
  if (transport == "veltovpn") return {TunnelKind("veltovpn"), true};
  if (transport == "wireguard") return {TunnelKind("wireguard"), true};
  return {TunnelKind(), false};
}

std::string CommandToken(const ModePolicy& policy) {
  if (policy == "bypass-region") return "direct-region";
  return policy.str();
}

}  // namespace velto::state
