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

}  // namespace

Status packetSnapshotRecovery::repairDNSLinks(const RecoveryLock& held, const Context& ctx,
                                              DNSLockdownBackend& backend,
                                              DNSLockdownSnapshot& record) {
  checkHeld(held);
  RestoreMap unsettled;
  for (const DNSLockdownLinkState& l : record.RecoveryPending) {
    unsettled[dnsRecoveryIdentity(l)] = l;
  }
  if (!record.RecoveryDone) {
    for (const DNSLockdownLinkState& l : record.Links) unsettled[dnsRecoveryIdentity(l)] = l;
  }
  RestoreMap applied;
  for (const DNSLockdownLinkState& a : record.RecoveryApplied) {
    if (a.Owner == "velto") applied[dnsRecoveryIdentity(a)] = a;
  }
  dnsRecoveryLinkObserver* observer = backend.RecoveryLinkObserver();
  const DNSLockdownPlan* plan = record.RecoveryPlan ? &*record.RecoveryPlan : nullptr;

  auto checkpoint = [&]() -> Status {
    record.Links.clear();
    record.RecoveryDone = true;
    record.RecoveryPending = ordered(unsettled);
    if (!record.RecoveryApplyingLinks.empty()) {
      std::erase_if(record.RecoveryApplyingLinks, [&](const DNSLockdownPlanLink& l) {
        return !unsettled.contains(l.Layer + std::string(1, '\0') + l.Name);
      });
      record.RecoveryApplying = !record.RecoveryApplyingLinks.empty();
    }
    return publish(held, record);
  };

  // What a legacy runtime wrote and left on a link is adopted as our own applied value, with the
  // original it implies.
  if (!record.RecoveryPlan && !record.RecoveryApplying &&
      (!record.RecoveryRestoring || !record.RecoveryApplied.empty()) && observer) {
    bool adopted = false;
    for (auto& [k, d] : unsettled) {
      if (Error e = ctx.Err()) return Fail(e);
      if (applied.contains(k) || d.ObserveOnly) continue;
      Result<DNSLockdownLinkState> seen =
          observer->ObserveRecoveryLink(ctx, legacyWindowsDNSLink(d), nullptr);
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
    if (adopted) {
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

    bool settle = false, restore = false;
    if (!seen && errors::Is(seen.error(), ErrNoRemainingState)) {
      settle = true;  // a: nothing of the link is left
    } else if (!seen || dnsRecoveryIdentity(*seen) != k) {
      // b: unsettled
    } else if (dnsRecoveryValuesEqual(*seen, d)) {
      settle = true;  // c: the original is in place
    } else if (plan && dnsRecoveryMatchesPlan(record.RecoveryTargets, *seen, *plan)) {
      restore = true;  // d: the recorded plan's value
    } else if (own && dnsRecoveryValuesEqual(*seen, *own)) {
      restore = true;  // e: our own applied value
    } else if (own && record.RecoveryRestoring) {
      // f: a restore in progress may have written it
    } else if (own && record.RecoveryApplying &&
               (record.RecoveryApplyingLinks.empty() ||
                std::any_of(record.RecoveryApplyingLinks.begin(),
                            record.RecoveryApplyingLinks.end(), [&](const DNSLockdownPlanLink& l) {
                              return l.Name == seen->Name && l.Layer == seen->Layer;
                            }))) {
      // g: an unfinished apply may have written it
    } else if (own) {
      settle = true;  // h: our value is gone from the link; the new one is not ours to undo
    }
    if (restore) {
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
