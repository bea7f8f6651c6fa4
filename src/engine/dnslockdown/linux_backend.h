// The DNS lock-down backend of this machine: the tunnel link's DNS through the layer in force
// (the network API's emulated per-link store, /etc/resolv.conf or systemd-resolved), and the
// process's one DNS guard, which holds DNS traffic to the tunnel while the lock-down runs.
//
//   auto b = newLinuxDNSLockdownBackend({.api = api, .guard = guard, .layer =
//   "windows_dns_client"});
//
// The guard is applied before any server changes, and cleared by Restore only after every link
// is restored and only when the snapshot holds the tunnel's link (a link that was not primary).
// Restore and ObserveRecoveryLink serve every layer this backend knows, whichever is in force;
// Restore skips links of another layer, ObserveRecoveryLink refuses them.
//
// Defaults are filled at construction, so Observe may run beside Apply or Restore (the backend
// has no lock of its own; the guard serialises itself).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "engine/dnslockdown/legacy_windows_link.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "engine/interfaces/dns_guard.h"
#include "engine/packetnet/network_api.h"
#include "platform/process/process.h"

namespace velto::dnslockdown {

// The TUN adapter's name: a recorded non-primary link of this name that is gone took its
// settings with it.
inline constexpr std::string_view kTunnelAdapterName = "Velto";

struct linuxDNSLockdownBackendOptions {
  std::shared_ptr<packetnet::windowsNetworkAPI> api;  // required
  std::shared_ptr<dnsguard::Guard> guard;             // required: the process's one guard
  // The layer Apply, Snapshot and Observe work on: kWindowsDNSClientLayer, kResolvConfLayer or
  // kResolvedLayer.
  std::string layer{kWindowsDNSClientLayer};
  // The "linux_resolv_conf" layer's file (tests point it at one of their own).
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // The "linux_resolved" layer's program, by absolute path ("" where it is not installed), and
  // its runner (RunTool when empty).
  std::string resolvectl;
  platform::ToolRunner run;
};

// A backend over the options; a missing api or guard, or an unknown layer, is an error.
Result<std::shared_ptr<DNSLockdownBackend>> newLinuxDNSLockdownBackend(
    linuxDNSLockdownBackendOptions opts);

}  // namespace velto::dnslockdown
