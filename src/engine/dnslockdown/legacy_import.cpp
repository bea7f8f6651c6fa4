// The import of per-tunnel DNS lock-down snapshots into the shared record, and the hints of what
// the runtime that left each would have written. The record is always published before a source
// is retired: a crash between the two leaves sources whose digests the record holds already,
// which the next import skips and retires.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "engine/dnslockdown/recovery_record.h"
#include "engine/packetnet/plans.h"
#include "netaddr/prefix.h"
#include "platform/file/atomic_file.h"

namespace velto::dnslockdown {

namespace fs = std::filesystem;

namespace {

// errno is read here, so nothing that may change it can run between the failing call and this one;
// listNames puts its saved value back after closedir for that reason.
Error osError(const std::string& op, const std::string& path) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), op + " " + path);
}

bool notFound(const Error& e) {
  return errors::CodeOf(e) == std::make_error_code(std::errc::no_such_file_or_directory);
}

// The entry names of a directory, sorted; the error of opening or reading it.
Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(osError("open", dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on a failure; it leaves errno alone at the end, so
  // the zero set here tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return Fail(osError("read", dir));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True when a field of the shared record's own bookkeeping is set. importDNS refuses a source with
// such fields rather than merge one record's bookkeeping into another's.
bool carriesRecoveryKeys(const DNSLockdownSnapshot& s) {
  return !s.RecoverySources.empty() || !s.RecoveryPending.empty() ||
         !s.RecoveryQuarantined.empty() || !s.RecoveryLegacyWrites.empty() ||
         !s.RecoveryApplied.empty() || !s.RecoveryTargets.empty() ||
         !s.RecoveryApplyingLinks.empty() || s.RecoveryPlan.has_value() || s.RecoveryDone ||
         s.RecoveryRestoring || s.RecoveryApplying || !s.RecoveryOwner.empty();
}

// What the import reads of a runtime's spec.json; everything else is ignored.
struct legacyNetwork {
  std::vector<std::string> InterfaceAddresses, DNS, DNSSearchDomains;
  using R = legacyNetwork;
  static constexpr auto kFields = std::tuple{
      json::Field{"interface_addresses", &R::InterfaceAddresses}, json::Field{"dns", &R::DNS},
      json::Field{"dns_search_domains", &R::DNSSearchDomains}};
};
struct legacyVeltoVPN {
  std::optional<legacyNetwork> Netconfig;
  using R = legacyVeltoVPN;
  static constexpr auto kFields = std::tuple{json::Field{"netconfig", &R::Netconfig}};
};
struct legacySpec {
  std::string Kind;
  std::optional<legacyVeltoVPN> VeltoVPN;
  std::optional<legacyNetwork> WireGuard;
  using R = legacySpec;
  static constexpr auto kFields =
      std::tuple{json::Field{"kind", &R::Kind}, json::Field{"veltovpn", &R::VeltoVPN},
                 json::Field{"wireguard", &R::WireGuard}};
};

}  // namespace

// Rebuilds the DNS plan from the spec.json beside the source and gives one write per link that is
// not observe-only. The hints are optional: a missing, unreadable, mismatched or unparsable
// setting yields an empty list, and the import goes on without them.
std::vector<dnsRecoveryLegacyWrite> packetSnapshotRecovery::legacyWrites(
    const std::string& source, const std::string& digest,
    const std::vector<DNSLockdownLinkState>& links) const {
  Result<std::string> file = sourcePath(source, digest);
  if (!file) return {};
  const fs::path dir = fs::path(*file).parent_path();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  Result<std::string> data =
      platform::ReadRegularFileWithin(dir / "spec.json", kMaxDNSSnapshotBytes, "runtime settings");
  if (!data) return {};
  legacySpec spec;
  if (!json::Unmarshal(*data, spec)) return {};
  const std::string kind = dir.filename().native();
  // The directory's name and the file's own kind must agree, since the kind picks the section read
  // below.
  if (spec.Kind != kind) return {};
  const legacyNetwork* net = nullptr;
  if (kind == "wireguard" && spec.WireGuard) net = &*spec.WireGuard;
  if (kind == "veltovpn" && spec.VeltoVPN && spec.VeltoVPN->Netconfig) {
    net = &*spec.VeltoVPN->Netconfig;
  }
  if (net == nullptr) return {};
  netconfig::Plan plan;
  for (const std::string& a : net->InterfaceAddresses) {
    Result<netaddr::Prefix> p = netaddr::ParsePrefix(a);
    if (!p) return {};
    plan.Interface.Addresses.push_back(*p);
  }
  if (kind == "wireguard") {
    packetnet::appendPacketDNSForInterface(&plan, net->DNS);
  } else {
    packetnet::appendVeltoVPNDNSForInterface(&plan, net->DNS);
  }
  for (const std::string& d : net->DNSSearchDomains) plan.DNS.SearchDomains.push_back(d);
  std::vector<dnsRecoveryLegacyWrite> out;
  for (const DNSLockdownLinkState& l : links) {
    if (l.ObserveOnly) continue;
    DNSLockdownPlan p = dnsLockdownPlanFromNetworkPlanWithPrevious({}, {}, {}, {}, plan);
    // Each link gets its own plan with itself in one role: a link that was primary, say eth0, goes
    // into PrimaryLink and TunnelLink stays empty; another goes into TunnelLink.
    p.TunnelLink = {};
    (l.WasPrimary ? p.PrimaryLink : p.TunnelLink) = {l.Name, l.Layer};
    out.push_back({source, {l.Name, l.Layer}, std::move(p)});
  }
  return out;
}

// Merges the sources into one in-memory record and publishes it once at the end, so an error in
// one file leaves the stored record as it was and retires no source. The caller holds the
// recovery's lock throughout, as the RecoveryLock argument shows.
Status packetSnapshotRecovery::importDNS(const RecoveryLock& held, const Context& ctx) {
  Result<DNSLockdownSnapshot> read_back = read(held);
  if (!read_back) return Fail(recoveryError(ctx, "dns-read", read_back.error()));
  DNSLockdownSnapshot record = std::move(*read_back);
  // Only this copy loses the links, and it is written back only when a source was imported.
  if (record.RecoveryDone) record.Links.clear();
  std::map<std::string, std::string> digests;
  for (const dnsRecoverySource& s : record.RecoverySources) digests[s.Path] = s.SHA256;
  std::map<std::string, DNSLockdownLinkState> originals;
  for (const DNSLockdownLinkState& l : record.RecoveryPending)
    originals[dnsRecoveryIdentity(l)] = l;
  // Current links go in after the pending ones and so win where both have the same identity.
  for (const DNSLockdownLinkState& l : record.Links) originals[dnsRecoveryIdentity(l)] = l;
  bool imported = false;
  for (const std::string& dir : directories()) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(recoveryError(ctx, "dns-scan", osError("lstat", dir)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(recoveryError(ctx, "dns-scan",
                                Error::New("packet recovery directory is not a directory")));
    }
    Result<std::vector<std::string>> names = listNames(dir);
    if (!names) {
      // The directory can vanish between the lstat above and the open; that counts as absent too.
      if (notFound(names.error())) continue;
      return Fail(recoveryError(ctx, "dns-scan", names.error()));
    }
    const std::string base = fs::path(dir).filename().native();
    for (const std::string& name : *names) {
      if (::fnmatch(std::string(kSnapshotPattern).c_str(), name.c_str(), FNM_PATHNAME) != 0) {
        continue;
      }
      const std::string file = (fs::path(dir) / name).native();
      // A matching name that is a symbolic link, a directory or gone fails the whole import;
      // skipping it could lose an original without notice.
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Fail(recoveryError(ctx, "dns-read",
                                  Error::New("DNS recovery source is not a regular file")));
      }
      if (Error e = ctx.Err()) return Fail(e);
      Result<std::string> data =
          platform::ReadRegularFileWithin(file, kMaxDNSSnapshotBytes, "DNS recovery source");
      if (!data) return Fail(recoveryError(ctx, "dns-read", data.error()));
      const std::string source = base + "/" + name;
      const std::string digest = dnsRecoveryDigest(*data);
      // Same path and same digest means already in the record, so the file is only retired at the
      // end. Same path with other content is read again and its new digest replaces the old.
      if (auto it = digests.find(source); it != digests.end() && it->second == digest) continue;
      Result<DNSLockdownSnapshot> snap = decodeDNSRecovery(*data);
      if (!snap) return Fail(recoveryError(ctx, "dns-decode", snap.error()));
      if (carriesRecoveryKeys(*snap)) {
        return Fail(recoveryError(ctx, "dns-source",
                                  Error::New("nested DNS recovery metadata is unsupported")));
      }
      for (const DNSLockdownLinkState& l : snap->Links) {
        auto [it, fresh] = originals.emplace(dnsRecoveryIdentity(l), l);
        if (!fresh && !(it->second == l)) {
          return Fail(recoveryError(ctx, "dns-conflict", ErrConflictingOriginals));
        }
      }
      digests[source] = digest;
      addDNSLegacyWrites(record, legacyWrites(source, digest, snap->Links));
      imported = true;
    }
  }
  if (imported) {
    // Ordered by identity (the map's order); a done record's links were dropped above, so
    // then every original is pending.
    record.RecoveryPending.clear();
    for (auto& [identity, l] : originals) {
      bool current = std::any_of(
          record.Links.begin(), record.Links.end(),
          [&](const DNSLockdownLinkState& x) { return dnsRecoveryIdentity(x) == identity; });
      if (!current) record.RecoveryPending.push_back(l);
    }
    record.RecoverySources.clear();
    for (const auto& [path, digest] : digests) record.RecoverySources.push_back({path, digest});
    if (Error e = ctx.Err()) return Fail(e);
    if (Status s = publish(held, record); !s) {
      return Fail(recoveryError(ctx, "dns-publish", s.error()));
    }
  }
  // This runs even when nothing new was imported, which retires sources left by an interrupted
  // run. A failure to remove is ignored, since the digest in the record makes the next import skip
  // the file and try the removal again.
  for (const dnsRecoverySource& s : record.RecoverySources) {
    (void)removeSource(held, s.Path, s.SHA256, "transferred");
  }
  return {};
}

// Takes the lock itself and keeps it until the import has returned.
Status packetSnapshotRecovery::importBeforePrepare(const Context& ctx) {
  RecoveryLock held = lock();
  return importDNS(held, ctx);
}

}  // namespace velto::dnslockdown
