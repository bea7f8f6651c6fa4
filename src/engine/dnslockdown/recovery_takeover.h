// Taking the shared DNS recovery record over for a lock-down, and the comparisons that decide, for
// each link, whether the value in place is the original, a value this program wrote, or one it
// cannot vouch for. The phases that read or publish the record are members of
// packetSnapshotRecovery (begin, recordApplied, requireOwner); the pure steps are here.
//
//   RecoveryLock held = rec.lock();
//   Result<DNSLockdownSnapshot> s = rec.begin(held, ctx, plan, {backend.get()}, newest);
//   s->RecoveryPlan = plan;
//   beginDNSRecoveryApply(*s, planLinks);
//   rec.publish(held, *s);                 // before the backend's Apply
//   backend->Apply(ctx, plan, {});
//   rec.recordApplied(held, ctx, *backend, *s, true, plan);
//
// Every link state put into a record is a deep copy. No function here takes a lock; the caller
// holds the recovery's lock from its first read to its last publish.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/dnslockdown/lockdown_snapshot.h"

namespace velto::dnslockdown {

// The selection's two refusals (under the stage "dns-ownership").
inline const Error ErrFamilyScopeUnverified =
    Error::Sentinel("historical Windows DNS family scope needs verification");
inline const Error ErrOwnershipUnverified =
    Error::Sentinel("historical DNS ownership cannot be verified");

inline constexpr std::string_view kOwnerAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr size_t kOwnerLength = 26;

// 26 characters of the alphabet, each one random byte of the platform's source taken modulo 32.
Result<std::string> newDNSRecoveryOwner();

// Equal in every field but the owner, the was-primary flag and the Windows DNS families.
bool dnsRecoveryValuesEqual(const DNSLockdownLinkState& a, const DNSLockdownLinkState& b);
// The link is one of `links` and holds what the plan writes on it: the plan's servers on the
// tunnel link, its primary servers on the primary link (sorted equal, not empty), and the plan's
// search domains in order when it has some.
bool dnsRecoveryMatchesPlan(const std::vector<DNSLockdownPlanLink>& links,
                            const DNSLockdownLinkState& link, const DNSLockdownPlan& plan);
// The two agree on the families the original's legacy form and the current value share.
bool windowsRecoveryOverlapEqual(const DNSLockdownLinkState& original,
                                 const DNSLockdownLinkState& current);
// Appends a copy unless an equal entry is there.
void quarantineDNSOriginal(DNSLockdownSnapshot& record, const DNSLockdownLinkState& link);
// The recorded original projected onto the current value for the emulated store's links; else
// the recorded original.
DNSLockdownLinkState legacyDNSOriginal(const DNSLockdownLinkState& original,
                                       const DNSLockdownLinkState& current,
                                       const DNSLockdownPlan& plan);
// The plan of a legacy-write hint whose effect is still on the link, or none.
std::optional<DNSLockdownPlan> legacyWriteForLink(const DNSLockdownSnapshot& record,
                                                  const DNSLockdownLinkState& present);

// The record a lock-down takes over: the originals chosen for the newest snapshot's links, the
// others pending. Only the first plan is used.
Result<DNSLockdownSnapshot> selectDNSOriginals(const std::vector<DNSLockdownPlan>& plans,
                                               const DNSLockdownSnapshot& record,
                                               const DNSLockdownSnapshot& newest);
// Marks the links as being applied.
void beginDNSRecoveryApply(DNSLockdownSnapshot& record,
                           const std::vector<DNSLockdownPlanLink>& links);
// Ends a partial restore: the flag as given, cleared when nothing is pending and every link is a
// target.
DNSLockdownSnapshot completeDNSRestorePhase(bool restoring, DNSLockdownSnapshot record);

}  // namespace velto::dnslockdown
