#include "engine/dnslockdown/recovery_takeover.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/error.h"
#include "config/config.h"
#include "engine/dnslockdown/legacy_windows_link.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/packetnet/logging.h"
#include "netaddr/text.h"

namespace velto::dnslockdown {

namespace {

using LinkMap = std::map<std::string, DNSLockdownLinkState>;

bool listsLink(const std::vector<DNSLockdownPlanLink>& links, const std::string& name,
               const std::string& layer) {
  return std::any_of(links.begin(), links.end(), [&](const DNSLockdownPlanLink& l) {
    return l.Name == name && l.Layer == layer;
  });
}

void addLinkOnce(std::vector<DNSLockdownPlanLink>& links, const std::string& name,
                 const std::string& layer) {
  if (!listsLink(links, name, layer)) links.push_back({name, layer});
}

// "ipv4" or "ipv6" for an address text, "" for anything else.
std::string familyWord(const std::string& s) {
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(s, true);
  if (!ip) return "";
  return ip->v6 ? "ipv6" : "ipv4";
}

bool holdsWord(const std::vector<std::string>& list, const std::string& w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

std::vector<DNSLockdownLinkState> copies(const LinkMap& m) {
  std::vector<DNSLockdownLinkState> out;
  for (const auto& [k, l] : m) out.push_back(cloneDNSLockdownLinkState(l));
  return out;
}

// Pending first, then the links unless the record is done (a link replaces a pending one).
LinkMap recordedOriginals(const DNSLockdownSnapshot& r) {
  LinkMap m;
  for (const DNSLockdownLinkState& l : r.RecoveryPending) m[dnsRecoveryIdentity(l)] = l;
  if (!r.RecoveryDone) {
    for (const DNSLockdownLinkState& l : r.Links) m[dnsRecoveryIdentity(l)] = l;
  }
  return m;
}

}  // namespace

Result<std::string> newDNSRecoveryOwner() {
  std::array<uint8_t, kOwnerLength> b{};
  Result<size_t> n = config::randomRead(b);
  if (!n) return Fail(errors::Errorf("read DNS recovery owner token: %w", n.error()));
  if (*n != b.size()) return Fail(Error::New("read DNS recovery owner token: short read"));
  std::string out;
  // 256 is a multiple of 32: the remainder of a random byte is uniform.
  for (uint8_t c : b) out.push_back(kOwnerAlphabet[c % 32]);
  return out;
}

bool dnsRecoveryValuesEqual(const DNSLockdownLinkState& a, const DNSLockdownLinkState& b) {
  auto values = [](DNSLockdownLinkState l) {
    l.Owner.clear();
    l.WasPrimary = false;
    l.WindowsDNSFamilies.clear();
    return l;
  };
  return values(a) == values(b);
}

bool dnsRecoveryMatchesPlan(const std::vector<DNSLockdownPlanLink>& links,
                            const DNSLockdownLinkState& link, const DNSLockdownPlan& plan) {
  if (!listsLink(links, link.Name, link.Layer)) return false;
  std::vector<std::string> expected;
  if (link.Name == plan.TunnelLink.Name) {
    expected = plan.Servers;
  } else if (link.Name == plan.PrimaryLink.Name) {
    expected = dnsLockdownPlanPrimaryServers(plan);
  } else {
    return false;
  }
  if (expected.empty() || !dnsLockdownServersEqual(link.Servers, expected)) return false;
  return plan.SearchDomains.empty() || link.SearchDomains == plan.SearchDomains;
}

bool windowsRecoveryOverlapEqual(const DNSLockdownLinkState& original,
                                 const DNSLockdownLinkState& current) {
  const DNSLockdownLinkState legacy = legacyWindowsDNSLink(original);
  std::vector<std::string> common;
  for (const std::string& f : legacy.WindowsDNSFamilies) {
    if (holdsWord(current.WindowsDNSFamilies, f) && !holdsWord(common, f)) common.push_back(f);
  }
  const bool keepAuto = holdsWord(common, "ipv6") && legacy.WindowsIPv6AutoDNS.has_value();
  auto reduce = [&](DNSLockdownLinkState l) {
    std::erase_if(l.Servers, [&](const std::string& s) {
      const std::string w = familyWord(s);
      return w.empty() || !holdsWord(common, w);
    });
    l.Automatic = l.Servers.empty();
    if (!keepAuto) l.WindowsIPv6AutoDNS.reset();
    return l;
  };
  return dnsRecoveryValuesEqual(reduce(legacy), reduce(current));
}

void quarantineDNSOriginal(DNSLockdownSnapshot& record, const DNSLockdownLinkState& link) {
  std::vector<DNSLockdownLinkState>& q = record.RecoveryQuarantined;
  if (std::find(q.begin(), q.end(), link) == q.end()) q.push_back(cloneDNSLockdownLinkState(link));
}

DNSLockdownLinkState legacyDNSOriginal(const DNSLockdownLinkState& original,
                                       const DNSLockdownLinkState& current,
                                       const DNSLockdownPlan& plan) {
  if (original.Layer == kWindowsDNSClientLayer) {
    return projectLegacyWindowsOriginal(original, current, plan);
  }
  return cloneDNSLockdownLinkState(original);
}

std::optional<DNSLockdownPlan> legacyWriteForLink(const DNSLockdownSnapshot& record,
                                                  const DNSLockdownLinkState& present) {
  for (const dnsRecoveryLegacyWrite& w : record.RecoveryLegacyWrites) {
    if (w.Link.Name != present.Name || w.Link.Layer != present.Layer) continue;
    DNSLockdownPlan q = cloneDNSLockdownPlan(w.Plan);
    if (q.SearchDomains != present.SearchDomains) q.SearchDomains.clear();
    if (present.Layer == kWindowsDNSClientLayer && !present.WindowsDNSFamilies.empty()) {
      std::erase_if(q.Servers, [&](const std::string& s) {
        const std::string f = familyWord(s);
        return f.empty() || !holdsWord(present.WindowsDNSFamilies, f);
      });
    }
    if (present.WasPrimary) {
      q.PrimaryFamilies.clear();
      for (const std::string& s : present.Servers) {
        const std::string f = familyWord(s);
        if (f.empty()) continue;
        const AddressFamily af = f == "ipv6" ? 6 : 4;
        if (std::find(q.PrimaryFamilies.begin(), q.PrimaryFamilies.end(), af) ==
            q.PrimaryFamilies.end()) {
          q.PrimaryFamilies.push_back(af);
        }
      }
    }
    if (dnsRecoveryMatchesPlan({w.Link}, present, q)) return q;
  }
  return std::nullopt;
}

Result<DNSLockdownSnapshot> selectDNSOriginals(const std::vector<DNSLockdownPlan>& plans,
                                               const DNSLockdownSnapshot& r,
                                               const DNSLockdownSnapshot& newest) {
  const DNSLockdownPlan* p = plans.empty() ? nullptr : &plans.front();
  LinkMap originals = recordedOriginals(r);
  LinkMap applied;
  for (const DNSLockdownLinkState& a : r.RecoveryApplied) {
    const std::string k = dnsRecoveryIdentity(a);
    if (a.Owner == "velto" && originals.contains(k)) applied[k] = a;
  }

  DNSLockdownSnapshot s{.Version = 1};
  s.RecoverySources = r.RecoverySources;
  s.RecoveryLegacyWrites = r.RecoveryLegacyWrites;
  s.RecoveryApplyingLinks = r.RecoveryApplyingLinks;
  s.RecoveryRestoring = r.RecoveryRestoring;
  s.RecoveryApplying = r.RecoveryApplying;
  for (const DNSLockdownLinkState& l : newest.Links) s.RecoveryTargets.push_back({l.Name, l.Layer});
  for (const DNSLockdownLinkState& q : r.RecoveryQuarantined) quarantineDNSOriginal(s, q);

  for (const DNSLockdownLinkState& L : newest.Links) {
    const std::string k = dnsRecoveryIdentity(L);
    DNSLockdownLinkState chosen;
    auto it = originals.find(k);
    if (it == originals.end() || L.ObserveOnly) {
      chosen = L;
    } else {
      const DNSLockdownLinkState t = it->second;
      if (legacyWindowsDNSLink(t).Layer == kWindowsDNSClientLayer &&
          !windowsDNSRecoveryFamiliesEqual(t, L)) {
        return Fail(ErrFamilyScopeUnverified);
      }
      auto ait = applied.find(k);
      const DNSLockdownLinkState* A = ait == applied.end() ? nullptr : &ait->second;
      const bool covered =
          r.RecoveryApplying &&
          (r.RecoveryApplyingLinks.empty() || listsLink(r.RecoveryApplyingLinks, L.Name, L.Layer));
      const bool claimable =
          !A && !covered &&
          (!r.RecoveryRestoring || (!r.RecoveryPlan && !r.RecoveryApplied.empty())) &&
          (!r.RecoveryPlan || !listsLink(r.RecoveryTargets, L.Name, L.Layer));
      std::optional<DNSLockdownPlan> hint;
      if (dnsRecoveryValuesEqual(L, t)) {  // 1: the original is in place
        chosen = t;
        applied.erase(k);
      } else if (r.RecoveryPlan && dnsRecoveryMatchesPlan(r.RecoveryTargets, L, *r.RecoveryPlan)) {
        chosen = t;  // 2: the recorded plan's value
      } else if (A && dnsRecoveryValuesEqual(L, *A)) {
        chosen = t;  // 3: our own applied value
      } else if (claimable && (hint = legacyWriteForLink(r, L))) {
        chosen = legacyDNSOriginal(t, L, *hint);  // 4: what a legacy runtime wrote
        if (!(chosen == t)) quarantineDNSOriginal(s, t);
      } else if (claimable && p && dnsRecoveryMatchesPlan(s.RecoveryTargets, L, *p)) {
        chosen = legacyDNSOriginal(t, L, *p);  // 5: the value this plan is about to write
        if (!dnsRecoveryValuesEqual(chosen, t)) quarantineDNSOriginal(s, t);
      } else if (claimable) {
        chosen = L;  // 6: nobody recorded this value: it is the user's now
        quarantineDNSOriginal(s, t);
      } else if (!A || r.RecoveryRestoring || covered) {
        return Fail(ErrOwnershipUnverified);  // 7
      } else {
        chosen = L;  // 8: our applied value is gone from the link
        applied.erase(k);
      }
    }
    s.Links.push_back(cloneDNSLockdownLinkState(chosen));
    originals.erase(k);
  }
  s.RecoveryPending = copies(originals);
  s.RecoveryApplied = copies(applied);
  return s;
}

void beginDNSRecoveryApply(DNSLockdownSnapshot& record,
                           const std::vector<DNSLockdownPlanLink>& links) {
  std::vector<DNSLockdownPlanLink>& list = record.RecoveryApplyingLinks;
  if (record.RecoveryApplying && list.empty()) {
    for (const DNSLockdownLinkState& l : record.Links) addLinkOnce(list, l.Name, l.Layer);
    for (const DNSLockdownLinkState& l : record.RecoveryPending) addLinkOnce(list, l.Name, l.Layer);
  }
  for (const DNSLockdownPlanLink& l : links) addLinkOnce(list, l.Name, l.Layer);
  record.RecoveryApplying = true;
}

DNSLockdownSnapshot completeDNSRestorePhase(bool restoring, DNSLockdownSnapshot record) {
  record.RecoveryRestoring = restoring;
  const bool allTargets =
      std::all_of(record.Links.begin(), record.Links.end(), [&](const DNSLockdownLinkState& l) {
        return listsLink(record.RecoveryTargets, l.Name, l.Layer);
      });
  if (record.RecoveryPending.empty() && allTargets) record.RecoveryRestoring = false;
  return record;
}

// ---- the phases that read or publish the record ----

Result<DNSLockdownSnapshot> packetSnapshotRecovery::begin(
    const RecoveryLock& held, const Context& ctx, const DNSLockdownPlan& plan,
    const std::vector<DNSLockdownBackend*>& observers, const DNSLockdownSnapshot& newest) {
  Result<DNSLockdownSnapshot> read_ = read(held);
  if (!read_) return Fail(recoveryError(ctx, "dns-read", read_.error()));
  DNSLockdownSnapshot r = std::move(*read_);
  if (Status v = validateRecoverySnapshot(newest); !v) {
    return Fail(recoveryError(ctx, "dns-observe", v.error()));
  }
  dnsRecoveryLinkObserver* observer =
      observers.empty() || !observers.front() ? nullptr : observers.front()->RecoveryLinkObserver();
  if (observer) {
    // An original recorded for fewer families than the link now covers: when the link still
    // holds it and the shared families agree, the current value is the original for them all.
    const DNSLockdownPlan* recordPlan = r.RecoveryPlan ? &*r.RecoveryPlan : nullptr;
    for (const DNSLockdownLinkState& L : newest.Links) {
      if (L.Layer != kWindowsDNSClientLayer) continue;
      const std::string k = dnsRecoveryIdentity(L);
      for (std::vector<DNSLockdownLinkState>* list : {&r.Links, &r.RecoveryPending}) {
        for (const DNSLockdownLinkState& entry : *list) {
          if (dnsRecoveryIdentity(entry) != k || windowsDNSRecoveryFamiliesEqual(entry, L)) {
            continue;
          }
          const DNSLockdownLinkState legacy = legacyWindowsDNSLink(entry);
          Result<DNSLockdownLinkState> seen =
              observer->ObserveRecoveryLink(ctx, legacy, recordPlan);
          if (!seen || !dnsRecoveryValuesEqual(*seen, legacy) ||
              !windowsRecoveryOverlapEqual(legacy, L)) {
            continue;
          }
          for (DNSLockdownLinkState& e : *list) {
            if (dnsRecoveryIdentity(e) == k) e = cloneDNSLockdownLinkState(L);
          }
          break;
        }
      }
    }
  }
  Result<DNSLockdownSnapshot> s = selectDNSOriginals({plan}, r, newest);
  if (!s) return Fail(recoveryError(ctx, "dns-ownership", s.error()));
  Result<std::string> owner = newDNSRecoveryOwner();
  if (!owner) return Fail(owner.error());
  s->RecoveryOwner = std::move(*owner);
  if (Error e = ctx.Err()) return Fail(e);
  return s;
}

void packetSnapshotRecovery::recordApplied(const RecoveryLock& held, const Context& ctx,
                                           DNSLockdownBackend& backend, DNSLockdownSnapshot& s,
                                           bool first_apply, const DNSLockdownPlan& plan) {
  checkHeld(held);
  if (first_apply && s.RecoveryPending.empty()) s.RecoveryRestoring = false;
  Result<DNSLockdownSnapshot> n2 = backend.Snapshot(ctx, plan);
  if (!n2) {
    packetnet::networkConfigWarnf(
        "DNS recovery applied-state observation failed; original "
        "evidence retained");
    return;
  }
  LinkMap known;
  for (const DNSLockdownLinkState& l : s.RecoveryPending) known[dnsRecoveryIdentity(l)] = l;
  for (const DNSLockdownLinkState& l : s.Links) known[dnsRecoveryIdentity(l)] = l;
  LinkMap applied;
  for (const DNSLockdownLinkState& a : s.RecoveryApplied) {
    const std::string k = dnsRecoveryIdentity(a);
    const bool observed = std::any_of(n2->Links.begin(), n2->Links.end(),
                                      [&](const auto& f) { return dnsRecoveryIdentity(f) == k; });
    if (known.contains(k) && !observed) applied[k] = a;
  }
  if (dnsRecoveryLinkObserver* observer = backend.RecoveryLinkObserver()) {
    for (const DNSLockdownLinkState& f : n2->Links) {
      if (f.Owner != "velto" || f.ObserveOnly) continue;
      Result<DNSLockdownLinkState> seen = observer->ObserveRecoveryLink(ctx, f, &plan);
      if (!seen) continue;
      DNSLockdownLinkState want = cloneDNSLockdownLinkState(f);
      if (want.RawConfig.empty()) want.RawConfig = seen->RawConfig;
      if (!dnsRecoveryValuesEqual(*seen, want)) continue;
      DNSLockdownLinkState v = std::move(*seen);
      v.Owner = "velto";
      applied[dnsRecoveryIdentity(f)] = std::move(v);
    }
  }
  s.RecoveryApplied = copies(applied);
  for (const DNSLockdownLinkState& f : n2->Links) {
    std::erase_if(s.RecoveryApplyingLinks, [&](const DNSLockdownPlanLink& l) {
      return l.Name == f.Name && l.Layer == f.Layer;
    });
  }
  s.RecoveryApplying = !s.RecoveryApplyingLinks.empty();
  if (Status p = publish(held, s); !p) {
    packetnet::networkConfigWarnf(
        "DNS recovery applied-state checkpoint failed; original "
        "evidence retained");
  }
}

Status packetSnapshotRecovery::requireOwner(const RecoveryLock& held, const std::string& owner) {
  Result<DNSLockdownSnapshot> r = read(held);
  if (!r) return Fail(r.error());
  if (!owner.empty() && owner == r->RecoveryOwner && !r->RecoveryDone) return {};
  return Fail(errors::Errorf("DNS recovery owner has changed: %w", ErrClosedConnection));
}

}  // namespace velto::dnslockdown
