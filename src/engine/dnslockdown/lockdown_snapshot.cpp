/*
 * Turns lists of per-link DNS originals into files and back, and merges, filters and thins them.
 * Merging and removal treat two entries as one link by comparing link keys, whatever servers the
 * entries hold. Writing goes through the encoder, and both it and the reader turn version 0 into
 * 1, so a stored value comes back versioned. The list functions leave their arguments alone, so a
 * caller has to use the returned value for a change to take effect.
 */
#include "engine/dnslockdown/lockdown_snapshot.h"

#include <algorithm>
#include <set>

#include "platform/file/atomic_file.h"
#include "platform/file/packet_snapshot.h"

namespace velto::dnslockdown {

// The NUL byte keeps apart pairs that plain joining would mix: layer "ab" with name "c" and layer
// "a" with name "bc" would both read "abc". An empty key means the link has no identity, so it
// must not be matched against others.
std::string dnsLockdownLinkKey(const DNSLockdownLinkState& link) {
  if (link.Name.empty()) return {};
  std::string key = link.Layer;
  key += '\0';
  key += link.Name;
  return key;
}

// With "/run/v" and "a/b/Velto" the cut leaves "Velto" and the result is
// "/run/v/dns_lockdown_snapshot_Velto.json". An empty working directory gets no slash, which
// leaves a bare relative file name.
std::string dnsLockdownSnapshotPath(const std::string& workingDir, const std::string& tunnelName) {
  std::string name = tunnelName;
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == "\\") name = "unknown";
  std::string dir = workingDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "dns_lockdown_snapshot_" + name + ".json";
}

Result<DNSLockdownSnapshot> readDNSLockdownSnapshot(const std::string& path) {
  Result<std::string> data =
      platform::ReadRegularFileWithin(path, kMaxDNSSnapshotBytes, "DNS lockdown snapshot");
  if (!data) return Fail(data.error());
  DNSLockdownSnapshot snap;
  if (Status s = json::Unmarshal(*data, snap); !s) {
    return Fail(errors::Errorf("decode DNS lockdown snapshot: %w", s.error()));
  }
  if (snap.Version == 0) snap.Version = 1;
  return snap;
}

Result<std::string> encodeDNSLockdownSnapshot(const DNSLockdownSnapshot& snapshot) {
  if (snapshot.Version != 0) return json::MarshalIndent(snapshot, "", "  ");
  DNSLockdownSnapshot copy = snapshot;
  copy.Version = 1;
  return json::MarshalIndent(copy, "", "  ");
}

Status writeDNSLockdownSnapshot(const std::string& path, const DNSLockdownSnapshot& snapshot) {
  Result<std::string> text = encodeDNSLockdownSnapshot(snapshot);
  if (!text) return Fail(errors::Errorf("encode DNS lockdown snapshot: %w", text.error()));
  return platform::writePacketSnapshotWithRename(
      path, std::vector<uint8_t>(text->begin(), text->end()), platform::platformRename);
}

DNSLockdownSnapshot mergeDNSLockdownSnapshots(const DNSLockdownSnapshot& base,
                                              const DNSLockdownSnapshot& extra) {
  DNSLockdownSnapshot out = base;
  out.Version = 1;
  out.RecoveryDone = false;
  out.Links.clear();
  std::set<std::string> keys;
  for (const DNSLockdownLinkState& l : base.Links) {
    if (l.Name.empty()) continue;
    out.Links.push_back(l);
    keys.insert(dnsLockdownLinkKey(l));
  }
  // Base wins for a shared key: base {A} and extra {A with other servers, B} give base's A, then
  // B. The insert also drops repeats within extra, while entries repeated in base all stay.
  // Extra's recovery fields are not carried over.
  for (const DNSLockdownLinkState& l : extra.Links) {
    if (l.Name.empty() || !keys.insert(dnsLockdownLinkKey(l)).second) continue;
    out.Links.push_back(l);
  }
  return out;
}

DNSLockdownSnapshot dnsLockdownSnapshotForReleasedPrimary(const DNSLockdownSnapshot& snapshot,
                                                          const DNSLockdownPlan& plan) {
  DNSLockdownSnapshot out{.Version = 1};
  const DNSLockdownPlanLink& prev = plan.PreviousPrimaryLink;
  if (prev.Name.empty() || sameDNSLockdownLink(prev, plan.PrimaryLink) ||
      sameDNSLockdownLink(prev, plan.TunnelLink)) {
    return out;
  }
  for (const DNSLockdownLinkState& l : snapshot.Links) {
    // A previous primary without a layer matches by name alone, so the entries of that name from
    // several layers can all be returned.
    if (l.Name == prev.Name && (prev.Layer.empty() || l.Layer == prev.Layer)) {
      out.Links.push_back(l);
    }
  }
  return out;
}

DNSLockdownSnapshot removeDNSLockdownSnapshotLinks(const std::vector<DNSLockdownLinkState>& links,
                                                   const DNSLockdownSnapshot& snapshot) {
  std::set<std::string> gone;
  for (const DNSLockdownLinkState& l : links) {
    if (std::string k = dnsLockdownLinkKey(l); !k.empty()) gone.insert(std::move(k));
  }
  DNSLockdownSnapshot out = snapshot;
  if (out.Version == 0) out.Version = 1;
  std::erase_if(out.Links, [&](const DNSLockdownLinkState& l) {
    const std::string k = dnsLockdownLinkKey(l);
    return !k.empty() && gone.contains(k);
  });
  if (!out.RecoveryApplied.empty()) {
    auto held = [&](const std::string& k, const std::vector<DNSLockdownLinkState>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const DNSLockdownLinkState& l) { return dnsLockdownLinkKey(l) == k; });
    };
    // An applied entry is useful only while an original for its link remains. If A and B were
    // applied, A is removed above and nothing is pending, only B stays; if A is also pending, both
    // stay.
    std::erase_if(out.RecoveryApplied, [&](const DNSLockdownLinkState& a) {
      const std::string k = dnsLockdownLinkKey(a);
      return !held(k, out.Links) && !held(k, out.RecoveryPending);
    });
  }
  return out;
}

// Sorting copies ignores order but still counts repeats: {x, x, y} and {x, y, y} differ here,
// though as sets they would be equal.
bool dnsLockdownServersEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

DNSLockdownLinkState cloneDNSLockdownLinkState(const DNSLockdownLinkState& link) { return link; }

}  // namespace velto::dnslockdown
