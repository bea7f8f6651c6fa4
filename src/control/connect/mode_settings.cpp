// The mode's half of a packet runtime's settings, and the mode comparisons their builders use.
#include "base/field_copy.h"
#include "base/format.h"
#include "config/split_dns.h"
#include "control/connect/mode_words.h"
#include "control/connect/runtime_settings.h"

namespace velto::control {

// Turns a mode into the settings a packet runtime is given, and compares modes for callers that
// decide whether a live one can stay. packetRuntimeSpec drives the build: it stamps the spec with
// the mode's fingerprint, then fills either the VeltoVPN part through baseVeltoVPNSpec or the
// WireGuard part in place. Working files hang off the packet recovery root. No state is kept here;
// the split DNS config is loaded again for each VeltoVPN spec.
std::string packetRuntimePath(const config::Paths& paths,
                              std::initializer_list<std::string_view> parts) {
  std::string out = config::PacketRecoveryRoot(paths);
  for (std::string_view p : parts) {
    // A slash goes in only where one is missing, so a root of "/r" or "/r/" with "wireguard" and
    // "wg.conf" gives "/r/wireguard/wg.conf". An empty root yields a relative path.
    if (!out.empty() && out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

std::string modeFingerprint(const state::ModeState& mode) {
  std::string profile = mode.SplitProfile.FullCommand();
  // Only a VeltoVPN split mode without a profile of its own falls back to the effective profile;
  // elsewhere an empty profile leaves the fingerprint ending in a colon.
  if (transportOf(mode.Transport) == Transport::kVeltoVPN &&
      policyOf(mode.Policy) == Policy::kSplit && profile.empty()) {
    profile = mode.EffectiveVeltoVPNSplitProfile().FullCommand();
  }
  return mode.Transport.str() + ":" + mode.Policy.str() + ":" + mode.Region + ":" +
         mode.EffectiveLocalNetwork().str() + ":" + profile;
}

bool splitProfilesEqual(const state::SplitProfileState& a, const state::SplitProfileState& b) {
  // Both sides are normalised first, so spelling differences do not count as a change. Only these
  // five fields decide; a local-network change has to be compared separately.
  state::SplitProfileState x = a.Normalized(), y = b.Normalized();
  return x.DefaultRoute == y.DefaultRoute && x.DirectRegions == y.DirectRegions &&
         x.ProxyRegions == y.ProxyRegions && x.GFWList == y.GFWList &&
         x.CustomRules == y.CustomRules;
}

std::string packetBackend(packet::Controller* controller) {
  return controller ? controller->Backend() : "daemon";
}

packet::VeltoVPNSpec baseVeltoVPNSpec(const specEnv& env, const state::ModeState& mode) {
  config::SplitDNSConfig dns{.Policy = "dual-explicit"};
  if (Result<config::SplitDNSConfig> loaded = config::LoadSplitDNSConfig(env.paths); loaded) {
    dns = *loaded;
  } else if (env.log) {
    // A config that fails to load is not fatal: the warning is logged if there is a logger, and
    // the spec is built from the local defaults.
    env.log("WARN", Sprintf("split DNS config ignored: %v", loaded.error()));
  }
  packet::VeltoVPNSpec spec;
  spec.Policy = mode.Policy.str();
  spec.Region = mode.Region;
  spec.LocalNetwork = mode.EffectiveLocalNetwork().str();
  spec.SplitProfile = fieldcopy::As<packet::SplitProfileSpec>(mode.EffectiveVeltoVPNSplitProfile());
  if (dns.Explicit) {
    spec.DNSPolicy = dns.Policy;
    spec.LocalDNS = dns.LocalDirectDNS;
  }
  spec.FakeIPEnabled = dns.FakeIPEnabled;
  spec.ACLFile = packetRuntimePath(env.paths, {"veltovpn", "current.acl"});
  spec.AssetsDir = config::ACLAssetsDir();
  spec.BuiltinListsDir = config::SplitBuiltinListsDir(env.paths);
  spec.ZoneCacheDir = config::ProxyZoneDir(env.paths);
  spec.CustomRulesDir = config::SplitRulesDir(env.paths);
  spec.WorkingDir = packetRuntimePath(env.paths, {"veltovpn"});
  spec.DisplayName = std::string(kPacketDisplayName);
  return spec;
}

std::pair<packet::PacketRuntimeSpec, bool> packetRuntimeSpec(const specEnv& env,
                                                             const state::ModeState& mode) {
  const Transport transport = transportOf(mode.Transport);
  // False means the mode has no packet runtime; the spec beside it is empty and must not be used.
  if (!packetTransport(transport)) return {{}, false};
  packet::PacketRuntimeSpec spec;
  spec.Backend = packetBackend(env.controller);
  spec.Kind = mode.Transport.str();
  spec.DisplayName = std::string(kPacketDisplayName);
  spec.GenerationID = modeFingerprint(mode);
  if (transport == Transport::kVeltoVPN) {
    spec.VeltoVPN = baseVeltoVPNSpec(env, mode);
  } else {
    packet::WireGuardSpec wg;
    wg.ConfigFile = packetRuntimePath(env.paths, {"wireguard", "wg.conf"});
    wg.WorkingDir = packetRuntimePath(env.paths, {"wireguard"});
    wg.DisplayName = std::string(kPacketDisplayName);
    wg.LocalNetwork = mode.EffectiveLocalNetwork().str();
    spec.WireGuard = std::move(wg);
  }
  return {std::move(spec), true};
}

}  // namespace velto::control
