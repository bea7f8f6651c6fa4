// Putting recorded originals back and ending the record's life. A link is settled when its
// original is in place, was written back, or nothing of it is left; a link whose value nobody can
// vouch for stays pending. Every settled link is followed by a checkpoint, and every backend
// restore is preceded by a publish of the restoring flag, so a crash repeats only what is
// unsettled.
#include <map>

#include "base/test_point.h"

#include "engine/dnslockdown/legacy_windows_link.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/dnslockdown/recovery_takeover.h"
#include "engine/packetnet/snapshot_files.h"
#include "platform/file/packet_snapshot.h"

namespace velto::dnslockdown {

namespace {

using RestoreMap = std::map<std::string, DNSLockdownLinkState>;

std::vector<DNSLockdownLinkState> ordered(const RestoreMap& m) {
  std::vector<DNSLockdownLinkState> out;
  for (const auto& [k, l] : m) out.push_back(cloneDNSLockdownLinkState(l));
  return out;
}

// The links whose originals are still to be settled: those left pending, and every recorded link
// while the record's restore is not done.
RestoreMap unsettledDNSLinks(const DNSLockdownSnapshot& record) {
  RestoreMap unsettled;
  for (const DNSLockdownLinkState& l : record.RecoveryPending) {
    unsettled[dnsRecoveryIdentity(l)] = l;
  }
  if (!record.RecoveryDone) {
    for (const DNSLockdownLinkState& l : record.Links) unsettled[dnsRecoveryIdentity(l)] = l;
  }
  return unsettled;
}

// The values this program applied, by link.
RestoreMap ownAppliedDNSLinks(const DNSLockdownSnapshot& record) {
  RestoreMap applied;
  for (const DNSLockdownLinkState& a : record.RecoveryApplied) {
    if (a.Owner == "velto") applied[dnsRecoveryIdentity(a)] = a;
  }
  return applied;
}

// The record as a checkpoint says it: the links still unsettled pending, and an unfinished
// apply's links narrowed to those.
void checkpointDNSRecord(DNSLockdownSnapshot& record, const RestoreMap& unsettled) {
  record.Links.clear();
  record.RecoveryDone = true;
  record.RecoveryPending = ordered(unsettled);
  if (!record.RecoveryApplyingLinks.empty()) {
    std::erase_if(record.RecoveryApplyingLinks, [&](const DNSLockdownPlanLink& l) {
      return !unsettled.contains(l.Layer + std::string(1, '\0') + l.Name);
    });
    record.RecoveryApplying = !record.RecoveryApplyingLinks.empty();
  }
}

// What a legacy runtime wrote and left on a link is adopted as our own applied value, with the
// original it implies; true when any link was adopted.
Result<bool> adoptLegacyDNSLinks(const Context& ctx, DNSLockdownSnapshot& record,
                                 RestoreMap& unsettled, RestoreMap& applied,
                                 dnsRecoveryLinkObserver& observer) {
  bool adopted = false;
  for (auto& [k, d] : unsettled) {
    if (Error e = ctx.Err()) return Fail(e);
    if (applied.contains(k) || d.ObserveOnly) continue;
    Result<DNSLockdownLinkState> seen =
        observer.ObserveRecoveryLink(ctx, legacyWindowsDNSLink(d), nullptr);
    if (!seen || dnsRecoveryIdentity(*seen) != k || dnsRecoveryValuesEqual(*seen, d)) continue;
    std::optional<DNSLockdownPlan> hint = legacyWriteForLink(record, *seen);
    if (!hint) continue;
    DNSLockdownLinkState original = legacyDNSOriginal(d, *seen, *hint);
    if (!(original == d)) quarantineDNSOriginal(record, d);
    d = std::move(original);
    DNSLockdownLinkState own = std::move(*seen);
    own.Owner = "velto";
    applied[k] = std::move(own);
    adopted = true;
  }
  return adopted;
}

// What to do with a link, from what it holds now (seen) against its original d and our own
// applied value (own, when there is one).
enum class linkVerdict { kPending, kSettled, kRestore };

linkVerdict judgeRecoveredDNSLink(const DNSLockdownSnapshot& record, const DNSLockdownPlan* plan,
                                  const std::string& k, const DNSLockdownLinkState& d,
                                  const DNSLockdownLinkState* own,
                                  const Result<DNSLockdownLinkState>& seen) {
  if (!seen && errors::Is(seen.error(), ErrNoRemainingState)) {
    return linkVerdict::kSettled;  // a: nothing of the link is left
  }
  if (!seen || dnsRecoveryIdentity(*seen) != k) return linkVerdict::kPending;  // b: unsettled
  if (dnsRecoveryValuesEqual(*seen, d))
    return linkVerdict::kSettled;  // c: the original is in place
  if (plan && dnsRecoveryMatchesPlan(record.RecoveryTargets, *seen, *plan)) {
    return linkVerdict::kRestore;  // d: the recorded plan's value
  }
  if (!own) return linkVerdict::kPending;
  if (dnsRecoveryValuesEqual(*seen, *own))
    return linkVerdict::kRestore;  // e: our own applied value
  // f: a restore in progress may have written it
  if (record.RecoveryRestoring) return linkVerdict::kPending;
  if (record.RecoveryApplying &&
      (record.RecoveryApplyingLinks.empty() ||
       std::any_of(record.RecoveryApplyingLinks.begin(), record.RecoveryApplyingLinks.end(),
                   [&](const DNSLockdownPlanLink& l) {
                     return l.Name == seen->Name && l.Layer == seen->Layer;
                   }))) {
    return linkVerdict::kPending;  // g: an unfinished apply may have written it
  }
  return linkVerdict::kSettled;  // h: our value is gone from the link; the new one is not ours to
                                 // undo
}

}  // namespace

Status packetSnapshotRecovery::repairDNSLinks(const RecoveryLock& held, const Context& ctx,
                                              DNSLockdownBackend& backend,
                                              DNSLockdownSnapshot& record) {
  checkHeld(held);
  RestoreMap unsettled = unsettledDNSLinks(record);
  RestoreMap applied = ownAppliedDNSLinks(record);
  dnsRecoveryLinkObserver* observer = backend.RecoveryLinkObserver();
  const DNSLockdownPlan* plan = record.RecoveryPlan ? &*record.RecoveryPlan : nullptr;

  auto checkpoint = [&]() -> Status {
    checkpointDNSRecord(record, unsettled);
    return publish(held, record);
  };

  if (!record.RecoveryPlan && !record.RecoveryApplying &&
      (!record.RecoveryRestoring || !record.RecoveryApplied.empty()) && observer) {
    Result<bool> adopted = adoptLegacyDNSLinks(ctx, record, unsettled, applied, *observer);
    if (!adopted) return Fail(adopted.error());
    if (*adopted) {
      record.RecoveryApplied = ordered(applied);
      if (Status s = checkpoint(); !s) return s;
    }
  }

  std::vector<std::string> keys;
  for (const auto& [k, d] : unsettled) keys.push_back(k);
  const bool useLegacyForm =
      !record.RecoveryPlan && !record.RecoveryRestoring && record.RecoveryApplied.empty();
  for (const std::string& k : keys) {
    // Between links only: a link's restore, once begun, runs to its checkpoint.
    if (Error e = ctx.Err()) return Fail(e);
    const DNSLockdownLinkState d = unsettled.at(k);
    if (d.ObserveOnly) {
      unsettled.erase(k);
      if (Status s = checkpoint(); !s) return s;
      continue;
    }
    if (!observer) continue;
    auto ait = applied.find(k);
    const DNSLockdownLinkState* own = ait == applied.end() ? nullptr : &ait->second;
    DNSLockdownLinkState probe = own ? *own : (useLegacyForm ? legacyWindowsDNSLink(d) : d);
    Result<DNSLockdownLinkState> seen = observer->ObserveRecoveryLink(ctx, probe, plan);

    const linkVerdict verdict = judgeRecoveredDNSLink(record, plan, k, d, own, seen);
    bool settle = verdict == linkVerdict::kSettled;
    if (verdict == linkVerdict::kRestore) {
      record.RecoveryRestoring = true;
      if (Status s = publish(held, record); !s) return s;
      TestPoint(testpoint::kDNSRestoring);
      settle = bool(backend.Restore(ctx, DNSLockdownSnapshot{.Version = 1, .Links = {d}}));
    }
    if (settle) {
      unsettled.erase(k);
      if (Status s = checkpoint(); !s) return s;
    }
  }
  return checkpoint();
}

Status packetSnapshotRecovery::restored(const RecoveryLock& held, DNSLockdownSnapshot& record) {
  checkHeld(held);
  record.RecoveryDone = true;
  record.Links.clear();
  if (record.RecoveryPending.empty()) {
    record.RecoveryRestoring = false;
    record.RecoveryApplying = false;
    record.RecoveryApplyingLinks.clear();
  }
  if (Status s = publish(held, record); !s) return s;
  TestPoint(testpoint::kDNSCleanup);
  const std::string_view suffix =
      !record.RecoveryPending.empty() || !record.RecoveryQuarantined.empty() ? "transferred"
                                                                             : "completed";
  std::vector<dnsRecoverySource> kept;
  for (const dnsRecoverySource& src : record.RecoverySources) {
    if (!removeSource(held, src.Path, src.SHA256, suffix)) kept.push_back(src);
  }
  if (!record.RecoveryQuarantined.empty()) {
    if (Status a = archiveDNSOriginals(record.RecoveryQuarantined); !a) return a;
    record.RecoveryQuarantined.clear();
  }
  if (!kept.empty() || !record.RecoveryPending.empty()) {
    record.RecoverySources = std::move(kept);
    return publish(held, record);
  }
  record.RecoverySources.clear();
  const auto removeStep = [this](const std::filesystem::path& p) { return files_->Remove(p); };
  const auto renameStep = [this](const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    return files_->Rename(from, to);
  };
  if (Status s = platform::retireSnapshotWithOps(recordPath(), "completed", removeStep, renameStep,
                                                 packetnet::snapshotRetireWarning);
      !s) {
    return s;
  }
  clearStatus();
  return {};
}

}  // namespace velto::dnslockdown
