// The DNS lock-down's one way to the machine's DNS: what a lock-down applies, observes, snapshots
// and restores on its links, with two optional capabilities that the crash recovery tests for.
//
//   Result<std::shared_ptr<DNSLockdownBackend>> b = opts.newDNSLockdownBackend();
//   Result<DNSLockdownSnapshot> before = (*b)->Snapshot(ctx, plan);
//   Status s = (*b)->Apply(ctx, plan, {});
//   if (auto* o = (*b)->RecoveryLinkObserver()) o->ObserveRecoveryLink(ctx, recorded, &plan);
//
// Each link state a backend produces names its layer: the mechanism that holds the link's DNS
// ("windows_dns_client" the emulated per-link store, "linux_resolv_conf" /etc/resolv.conf,
// "linux_resolved" systemd-resolved's per-link settings). A record written under one layer may be
// settled by a backend whose layer in force is another, so a backend restores and observes every
// layer it knows.
//
// Ownership and threads: every applied lock-down and every recovery pass makes its own backend
// through the factory; backends share the process's one DNS guard. A backend keeps no state
// between calls besides its collaborators, so Observe may run beside an Apply or a Restore on
// another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/dnslockdown/lockdown_snapshot.h"
#include "state/diagnostics.h"

namespace velto::dnslockdown {

inline constexpr std::string_view kResolvConfLayer = "linux_resolv_conf";
inline constexpr std::string_view kResolvedLayer = "linux_resolved";

// ObserveRecoveryLink's word that nothing of the link is left to restore (it went with the link).
inline const Error ErrNoRemainingState =
    Error::Sentinel("DNS recovery layer has no remaining state");

// Destinations a lock-down's own bootstrap may still reach outside the tunnel.
struct DNSLockdownBootstrapTarget {
  std::string IP;
  uint16_t Port = 0;
  friend bool operator==(const DNSLockdownBootstrapTarget&,
                         const DNSLockdownBootstrapTarget&) = default;
};
struct DNSLockdownBootstrapAllow {
  std::vector<DNSLockdownBootstrapTarget> Targets;
  std::string Reason;
};

// In memory only.
struct DNSLockdownObservation {
  state::DNSLockdownStatus Status;
  std::vector<DNSLockdownLinkState> Links;
};

class dnsLockdownGuardCleaner {
 public:
  virtual ~dnsLockdownGuardCleaner() = default;
  virtual Status ClearGuard(const Context& ctx) = 0;
};

class dnsRecoveryLinkObserver {
 public:
  virtual ~dnsRecoveryLinkObserver() = default;
  // The link's present state (its layer's reading of the recorded link); plan may be null.
  // ErrNoRemainingState when the link went with its settings.
  virtual Result<DNSLockdownLinkState> ObserveRecoveryLink(const Context& ctx,
                                                           const DNSLockdownLinkState& recorded,
                                                           const DNSLockdownPlan* plan) = 0;
};

class DNSLockdownBackend {
 public:
  virtual ~DNSLockdownBackend() = default;
  virtual Status Apply(const Context& ctx, const DNSLockdownPlan& plan,
                       const DNSLockdownBootstrapAllow& allow) = 0;
  // Only a plan whose servers do not parse is an error; failing to observe is a "degraded"
  // status.
  virtual Result<DNSLockdownObservation> Observe(const Context& ctx,
                                                 const DNSLockdownPlan& plan) = 0;
  virtual Status Restore(const Context& ctx, const DNSLockdownSnapshot& snapshot) = 0;
  virtual Result<DNSLockdownSnapshot> Snapshot(const Context& ctx, const DNSLockdownPlan& plan) = 0;

  // The optional capabilities, null when the backend has them not. They live as long as the
  // backend.
  virtual dnsLockdownGuardCleaner* GuardCleaner() { return nullptr; }
  virtual dnsRecoveryLinkObserver* RecoveryLinkObserver() { return nullptr; }
};

// The factory a packet controller's options carry: a fresh backend per lock-down or pass.
using newDNSLockdownBackendFunc = std::function<Result<std::shared_ptr<DNSLockdownBackend>>()>;
// The factory's unbound default: no backend, packet::ErrControllerNotImplemented (a platform
// without DNS lock-down).
Result<std::shared_ptr<DNSLockdownBackend>> noDNSLockdownBackend();

}  // namespace velto::dnslockdown
