// The small word types of the state records: lower-case words that the daemon, the command line
// and the GUI share. A word keeps the text it was read as, so a word written by another version
// of the program survives a load and a save; the parsers below decide what a text means and
// report an unknown one with a false flag instead of an error, leaving the fallback to callers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace velto::state {

// One word type per Tag, so a transport cannot be stored where a policy belongs.
template <typename Tag>
class Word {
 public:
  Word() = default;
  Word(const char* w) : w_(w) {}  // NOLINT: words are written as literals
  Word(std::string_view w) : w_(w) {}
  Word(std::string w) : w_(std::move(w)) {}

  const std::string& str() const { return w_; }
  bool empty() const { return w_.empty(); }

  friend bool operator==(const Word&, const Word&) = default;

 private:
  std::string w_;
};

using Toggle = Word<struct ToggleTag>;
using ModeTransport = Word<struct ModeTransportTag>;
using ModePolicy = Word<struct ModePolicyTag>;
using SplitRoute = Word<struct SplitRouteTag>;
using LocalNetworkMode = Word<struct LocalNetworkModeTag>;
using TCPFastOpenMode = Word<struct TCPFastOpenModeTag>;
using LanguageSource = Word<struct LanguageSourceTag>;
using AuthState = Word<struct AuthStateTag>;
using LastConnectKind = Word<struct LastConnectKindTag>;
using SmartMatchKind = Word<struct SmartMatchKindTag>;
using TunnelKind = Word<struct TunnelKindTag>;
using TunnelState = Word<struct TunnelStateTag>;
using DaemonLifecycle = Word<struct DaemonLifecycleTag>;
using KillSwitchMode = Word<struct KillSwitchModeTag>;
using KillSwitchGuardState = Word<struct KillSwitchGuardStateTag>;
using KillSwitchBlockMode = Word<struct KillSwitchBlockModeTag>;
using KillSwitchLANPolicy = Word<struct KillSwitchLANPolicyTag>;
using ProfileSource = Word<struct ProfileSourceTag>;
// The diagnostic state words are chosen by the subsystems that fill the records.
using ControlPlaneHelperState = Word<struct ControlPlaneHelperStateTag>;
using DNSLockdownState = Word<struct DNSLockdownStateTag>;
using DNSLockdownResolverState = Word<struct DNSLockdownResolverStateTag>;
using DNSLockdownGuardState = Word<struct DNSLockdownGuardStateTag>;
using DNSLockdownFamilyState = Word<struct DNSLockdownFamilyStateTag>;

// "on", "off", "lock"; "lock-on" (an older spelling) gives "lock".
std::pair<Toggle, bool> NormalizeSystemProxyToggle(std::string_view text);
// "direct" or "protected".
std::pair<LocalNetworkMode, bool> NormalizeLocalNetworkMode(std::string_view text);
// "on", "off" or "auto"; blank gives "auto".
std::pair<TCPFastOpenMode, bool> NormalizeTCPFastOpenMode(std::string_view text);
// "launchd", "systemd", "windows", "unmanaged", "linux-user" or "windows-user".
std::pair<DaemonLifecycle, bool> ParseDaemonLifecycle(std::string_view text);
// The parsed lifecycle, or "unmanaged" for anything unknown.
DaemonLifecycle NormalizeDaemonLifecycle(std::string_view text);
// Only a daemon that nobody supervises may restart itself.
bool AllowsSelfRestart(const DaemonLifecycle& lifecycle);
// The packet tunnel that a transport runs: ("veltovpn"|"wireguard", true), else ("", false).
std::pair<TunnelKind, bool> TunnelKindFromTransport(const ModeTransport& transport);
// The command-line word of a policy: "direct-region" for "bypass-region".
std::string CommandToken(const ModePolicy& policy);

}  // namespace velto::state

// Words are JSON strings; an empty word is "empty" and "zero" for the omission rules.
template <typename Tag>
struct velto::json::JsonCodec<velto::state::Word<Tag>> {
  static void Encode(json::Encoder& e, const velto::state::Word<Tag>& v) { e.String(v.str()); }
  static Status Decode(json::Decoder& d, velto::state::Word<Tag>& out) {
    std::string w;
    if (auto s = d.Into(w); !s) return s;
    out = velto::state::Word<Tag>(std::move(w));
    return {};
  }
  static bool IsEmpty(const velto::state::Word<Tag>& v) { return v.empty(); }
  static bool IsZero(const velto::state::Word<Tag>& v) { return v.empty(); }
};
