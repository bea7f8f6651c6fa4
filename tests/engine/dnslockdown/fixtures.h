// The records the lock-down's tests share: golden files and the values they hold.
#pragma once

#include <filesystem>
#include <string>

#include "engine/dnslockdown/lockdown_snapshot.h"
#include "support/test_support.h"

namespace velto::dnslockdown::testdata {

inline std::filesystem::path Dir() {
  return velto::testing::SourceDir() / "tests/engine/dnslockdown/testdata";
}
inline std::string Golden(const std::string& name) {
  return velto::testing::ReadFile(Dir() / name);
}

inline constexpr std::string_view kLayer = "windows_dns_client";

// A link of the emulated store that covers IPv4.
inline DNSLockdownLinkState V4Link(std::string owner, std::vector<std::string> servers,
                                   std::string name = "Velto") {
  // The family list is fixed at ipv4 whatever servers holds: a link built with {"fd00::1"} still
  // claims to cover IPv4 alone. A test that needs IPv6 has to set WindowsDNSFamilies itself.
  return {.Name = std::move(name),
          .Layer = std::string(kLayer),
          .Owner = std::move(owner),
          .Servers = std::move(servers),
          .WindowsDNSFamilies = {"ipv4"}};
}

// A lock-down of the tunnel link "Velto" with "eth0" as the primary.
inline DNSLockdownPlan LockdownPlan(std::vector<std::string> servers = {"198.19.0.2"}) {
  // Both links leave the layer empty, so neither compares equal to a record's link of the same
  // name such as {"Velto", "windows_dns_client"}.
  return {.TunnelLink = {"Velto", ""},
          .PrimaryLink = {"eth0", ""},
          .Servers = std::move(servers),
          .IPv6Mode = "tunnel"};
}

// The link of the per-tunnel golden file.
inline DNSLockdownLinkState TunnelLink() {
  // The two IPv6 switches hold different values, so code that swapped them would not reproduce
  // this link.
  return {.Name = "Velto",
          .Layer = "windows_dns_client",
          .Owner = "user",
          .Servers = {"10.7.0.1", "fd00::53"},
          .SearchDomains = {"corp.example"},
          .WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = true, .RABasedDNS = false},
          .WindowsDNSFamilies = {"ipv4", "ipv6"}};
}

// The primary link carries a layer and the tunnel link does not, so one plan covers both forms.
// FullRecord stores it twice, as RecoveryPlan and inside the legacy write, and a change here
// alters both.
inline DNSLockdownPlan RecordPlan() {
  return {.TunnelLink = {"Velto", ""},
          .PrimaryLink = {"eth0", "windows_dns_client"},
          .PrimaryFamilies = {4, 6},
          .Servers = {"10.7.0.1"},
          .IPv6Mode = "block_no_tunnel"};
}

// The record of the shared golden file: every key set.
inline DNSLockdownSnapshot FullRecord() {
  // These values and the golden file have to change together.
  DNSLockdownSnapshot r;
  r.Version = 1;
  r.Links = {TunnelLink()};
  r.RecoverySources = {{"wireguard/dns_lockdown_snapshot_Velto.json", ""}};
  // The digest starts empty above and gains two characters 32 times, which gives 64, the length of
  // a SHA-256 digest in hex.
  for (int i = 0; i < 32; ++i) r.RecoverySources[0].SHA256 += "ab";
  r.RecoveryPending = {{.Name = "eth0",
                        .Layer = "windows_dns_client",
                        .WasPrimary = true,
                        .Servers = {"192.168.1.1"},
                        .RoutingDomains = {"lan.example"},
                        .ObserveOnly = true,
                        .RawConfig = "nameserver 192.168.1.1",
                        .Automatic = true}};
  r.RecoveryQuarantined = {
      {.Name = "wlan0", .Layer = "windows_dns_client", .Servers = {"9.9.9.9"}}};
  // The hint names the same file as the entry in RecoverySources.
  r.RecoveryLegacyWrites = {{"wireguard/dns_lockdown_snapshot_Velto.json",
                             {"Velto", "windows_dns_client"},
                             RecordPlan()}};
  r.RecoveryApplied = {
      {.Name = "Velto", .Layer = "windows_dns_client", .Owner = "velto", .Servers = {"10.7.0.1"}}};
  r.RecoveryPlan = RecordPlan();
  r.RecoveryTargets = {{"Velto", "windows_dns_client"}};
  r.RecoveryOwner = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // All three flags are true at once: the record covers the keys and does not picture one step of
  // a recovery.
  r.RecoveryDone = r.RecoveryRestoring = r.RecoveryApplying = true;
  r.RecoveryApplyingLinks = {{"eth0", "windows_dns_client"}};
  return r;
}

}  // namespace velto::dnslockdown::testdata
