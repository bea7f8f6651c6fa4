// The DNS lock-down's snapshot: the original DNS settings of each link it changes, so that the
// running daemon at the stop, or a later one after a crash, can put them back. One type serves
// two files: the per-tunnel snapshot in a runtime's working directory ("version" and "links"
// only) and the shared recovery record of recovery_record.h, which adds the recovery keys.
//
//   DNSLockdownSnapshot s{.Links = {original}};
//   Status w = writeDNSLockdownSnapshot(dnsLockdownSnapshotPath(workDir, "Velto"), s);
//   Result<DNSLockdownSnapshot> back = readDNSLockdownSnapshot(path);  // ENOENT comes as it is
//
// Files are written through the packet snapshot writer (platform/file/packet_snapshot.h): whole,
// owner-only, two-space indented JSON. The functions below return fresh deep copies and keep no
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/dnslockdown/lockdown_plan.h"
#include "state/diagnostics.h"

namespace velto::dnslockdown {

using state::DNSLockdownLinkState;
using state::WindowsIPv6AutoDNSState;

// A file whose content went into the shared record: its place under the recovery root
// ("wireguard/<name>" or "veltovpn/<name>") and the SHA-256 of its bytes then.
struct dnsRecoverySource {
  std::string Path;
  std::string SHA256;

  friend bool operator==(const dnsRecoverySource&, const dnsRecoverySource&) = default;
  using R = dnsRecoverySource;
  static constexpr auto kFields = std::tuple{json::Field{"path", &R::Path, json::Always},
                                             json::Field{"sha256", &R::SHA256, json::Always}};
};

// What the runtime that left a per-tunnel file would have written on one of its links.
struct dnsRecoveryLegacyWrite {
  std::string Source;
  DNSLockdownPlanLink Link;
  DNSLockdownPlan Plan;

  friend bool operator==(const dnsRecoveryLegacyWrite&, const dnsRecoveryLegacyWrite&) = default;
  using R = dnsRecoveryLegacyWrite;
  static constexpr auto kFields = std::tuple{json::Field{"source", &R::Source, json::Always},
                                             json::Field{"link", &R::Link, json::Always},
                                             json::Field{"plan", &R::Plan, json::Always}};
};

struct DNSLockdownSnapshot {
  int64_t Version = 0;  // 1; 0 reads and writes as 1
  std::vector<DNSLockdownLinkState> Links;
  std::vector<dnsRecoverySource> RecoverySources;
  std::vector<DNSLockdownLinkState> RecoveryPending;
  std::vector<DNSLockdownLinkState> RecoveryQuarantined;
  std::vector<dnsRecoveryLegacyWrite> RecoveryLegacyWrites;
  std::vector<DNSLockdownLinkState> RecoveryApplied;
  std::optional<DNSLockdownPlan> RecoveryPlan;
  std::vector<DNSLockdownPlanLink> RecoveryTargets;
  std::string RecoveryOwner;
  bool RecoveryDone = false;
  bool RecoveryRestoring = false;
  bool RecoveryApplying = false;
  std::vector<DNSLockdownPlanLink> RecoveryApplyingLinks;

  friend bool operator==(const DNSLockdownSnapshot&, const DNSLockdownSnapshot&) = default;
  using R = DNSLockdownSnapshot;
  static constexpr auto kFields = std::tuple{
      json::Field{"version", &R::Version, json::Always},
      json::Field{"links", &R::Links, json::OmitEmpty},
      json::Field{"recovery_sources", &R::RecoverySources, json::OmitEmpty},
      json::Field{"recovery_pending", &R::RecoveryPending, json::OmitEmpty},
      json::Field{"recovery_quarantined", &R::RecoveryQuarantined, json::OmitEmpty},
      json::Field{"recovery_legacy_writes", &R::RecoveryLegacyWrites, json::OmitEmpty},
      json::Field{"recovery_applied", &R::RecoveryApplied, json::OmitEmpty},
      json::Field{"recovery_plan", &R::RecoveryPlan, json::OmitEmpty},
      json::Field{"recovery_targets", &R::RecoveryTargets, json::OmitEmpty},
      json::Field{"recovery_owner", &R::RecoveryOwner, json::OmitEmpty},
      json::Field{"recovery_done", &R::RecoveryDone, json::OmitZero},
      json::Field{"recovery_restoring", &R::RecoveryRestoring, json::OmitZero},
      json::Field{"recovery_applying", &R::RecoveryApplying, json::OmitZero},
      json::Field{"recovery_applying_links", &R::RecoveryApplyingLinks, json::OmitEmpty}};
};

// Snapshot and record files larger than this are refused.
inline constexpr size_t kMaxDNSSnapshotBytes = 16u << 20;

// The link key: the layer, one NUL byte, the name; "" for a link without a name.
std::string dnsLockdownLinkKey(const DNSLockdownLinkState& link);

// <workingDir>/dns_lockdown_snapshot_<last element of the name>.json ("/" and "\" both
// separate; "unknown" for an empty element, "." or "\").
std::string dnsLockdownSnapshotPath(const std::string& workingDir, const std::string& tunnelName);

// The file's read error unchanged, else "decode DNS lockdown snapshot: %w"; version 0 reads as 1.
Result<DNSLockdownSnapshot> readDNSLockdownSnapshot(const std::string& path);
// Two-space indented JSON, version 0 written as 1 ("encode DNS lockdown snapshot: %w").
Result<std::string> encodeDNSLockdownSnapshot(const DNSLockdownSnapshot& snapshot);
// Encoded and handed to the packet snapshot writer with the platform's rename; its error as it is.
Status writeDNSLockdownSnapshot(const std::string& path, const DNSLockdownSnapshot& snapshot);

// Base's recovery fields (RecoveryDone cleared), base's named links, then extra's named links of
// keys base lacks.
DNSLockdownSnapshot mergeDNSLockdownSnapshots(const DNSLockdownSnapshot& base,
                                              const DNSLockdownSnapshot& extra);
// The originals of the plan's previous primary, unless it is unnamed or the same link as the
// primary or the tunnel link.
DNSLockdownSnapshot dnsLockdownSnapshotForReleasedPrimary(const DNSLockdownSnapshot& snapshot,
                                                          const DNSLockdownPlan& plan);
// The snapshot without the links of those keys; RecoveryApplied kept only for keys still among
// the links or, else, the pending originals.
DNSLockdownSnapshot removeDNSLockdownSnapshotLinks(const std::vector<DNSLockdownLinkState>& links,
                                                   const DNSLockdownSnapshot& snapshot);
// Same length and, sorted in byte order, equal entries byte for byte.
bool dnsLockdownServersEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

DNSLockdownLinkState cloneDNSLockdownLinkState(const DNSLockdownLinkState& link);

}  // namespace velto::dnslockdown
