/*
 * Guards the shared DNS recovery record and the source files imported into it. Reading decodes,
 * validates and checks each source entry before a record is handed out, and both a read and a
 * successful publish refresh a cached status that can be asked for without the lock. Steps that
 * touch the record or retire a source demand the caller's lock token, so a read, change and
 * publish can be one unbroken sequence under a single lock. Source paths are rebuilt from the root
 * and a checked two-part name, never used as stored.
 */
#include "engine/dnslockdown/recovery_record.h"

#include <fnmatch.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/hex.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/snapshot_files.h"
#include "netaddr/text.h"
#include "platform/file/atomic_file.h"
#include "platform/file/packet_snapshot.h"

namespace velto::dnslockdown {

namespace fs = std::filesystem;

namespace {

bool missing(const Error& e) {
  return errors::CodeOf(e) == std::make_error_code(std::errc::no_such_file_or_directory);
}

// Reads errno, so it has to be called straight after the failed lstat, before another call can
// change it.
Error statError(const std::string& path) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), "lstat " + path);
}

bool isAddress(const std::string& s) { return netaddr::ParseIP(s, true).has_value(); }

// The layer is required along with the name, since both make up the link's identity. An empty
// server list or family list passes.
Status checkLink(const DNSLockdownLinkState& l) {
  if (l.Name.empty() || l.Layer.empty()) return Fail(ErrLinkIdentity);
  for (const std::string& s : l.Servers) {
    if (!isAddress(s)) return Fail(ErrServerAddress);
  }
  for (const std::string& f : l.WindowsDNSFamilies) {
    if (f != "ipv4" && f != "ipv6") return Fail(ErrWindowsFamily);
  }
  return {};
}

bool isWorkingDirName(std::string_view s) { return s == "wireguard" || s == "veltovpn"; }

// "<wireguard|veltovpn>/<plain file name>": the two parts, or none.
std::optional<std::pair<std::string, std::string>> splitSource(const std::string& path) {
  // "wireguard/a.json" gives {"wireguard", "a.json"}, while "wireguard/b/a.json" and
  // "other/a.json" give none. Exactly one level below a known directory is accepted, so joining
  // the parts to the root cannot climb out of it by name.
  const size_t slash = path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  if (!isWorkingDirName(dir) || name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  if (name == "." || name == "..") return std::nullopt;
  return std::pair{std::move(dir), std::move(name)};
}

bool matchesSnapshotName(const std::string& name) {
  // Zero is fnmatch's match result, so both a mismatch and a pattern error count as no match.
  return ::fnmatch(std::string(kSnapshotPattern).c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

state::DNSLockdownStatus degraded(std::string message) {
  state::DNSLockdownStatus s;
  s.State = "degraded";
  s.Message = std::move(message);
  return s;
}

}  // namespace

std::string dnsRecoveryIdentity(const DNSLockdownLinkState& link) {
  return dnsLockdownLinkKey(link);
}

std::string dnsRecoveryDigest(std::string_view bytes) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return hex::Encode(md);
}

Status validateRecoverySnapshot(const DNSLockdownSnapshot& r) {
  if (r.Version != 0 && r.Version != 1) return Fail(ErrRecordVersion);
  std::map<std::string, const DNSLockdownLinkState*> seen;
  for (const auto* list : {&r.Links, &r.RecoveryPending}) {
    for (const DNSLockdownLinkState& l : *list) {
      if (Status s = checkLink(l); !s) return s;
      // Links and pending originals share one map, so a link may appear in both, but only with
      // equal content. Two entries for one key with different servers are refused, since there
      // would be no telling which to restore. Quarantined entries are checked singly below and may
      // disagree, as they are kept for diagnosis.
      auto [it, fresh] = seen.emplace(dnsRecoveryIdentity(l), &l);
      if (!fresh && !(*it->second == l)) return Fail(ErrConflictingOriginals);
    }
  }
  for (const DNSLockdownLinkState& l : r.RecoveryQuarantined) {
    if (Status s = checkLink(l); !s) return s;
  }
  for (const dnsRecoveryLegacyWrite& w : r.RecoveryLegacyWrites) {
    std::optional<std::pair<std::string, std::string>> parts = splitSource(w.Source);
    if (!parts || w.Link.Name.empty() || w.Link.Layer.empty()) return Fail(ErrLegacyHint);
    if (!matchesSnapshotName(parts->second)) return Fail(ErrLegacySource);
    for (const std::string& s : w.Plan.Servers) {
      if (!isAddress(s)) return Fail(ErrLegacyServers);
    }
  }
  return {};
}

Result<DNSLockdownSnapshot> decodeDNSRecovery(std::string_view bytes) {
  // The optional tells a JSON null from an empty object: null leaves it unset and is refused,
  // whereas a plain struct would pass as an empty record.
  std::optional<DNSLockdownSnapshot> r;
  if (Status s = json::Unmarshal(bytes, r); !s) return Fail(s.error());
  if (!r) return Fail(ErrRecordNull);
  if (Status s = validateRecoverySnapshot(*r); !s) return Fail(s.error());
  if (r->Version == 0) r->Version = 1;
  return std::move(*r);
}

void addDNSLegacyWrites(DNSLockdownSnapshot& record,
                        const std::vector<dnsRecoveryLegacyWrite>& writes) {
  for (const dnsRecoveryLegacyWrite& w : writes) {
    // The whole entry is compared, so the same source and link with a different plan is added as
    // further evidence. Searching the growing list also drops repeats within writes, which makes a
    // repeated import harmless.
    if (std::find(record.RecoveryLegacyWrites.begin(), record.RecoveryLegacyWrites.end(), w) ==
        record.RecoveryLegacyWrites.end()) {
      record.RecoveryLegacyWrites.push_back(w);
    }
  }
}

bool dnsRecoveryHasOriginals(const DNSLockdownSnapshot& r) {
  // RecoveryDone marks only Links as dealt with. A done record with one link and nothing pending
  // has no originals left, but one pending entry makes this true whatever the flag says.
  return !r.RecoveryPending.empty() || (!r.RecoveryDone && !r.Links.empty());
}

Status recoveryFiles::PublishRecord(const std::string& path, const DNSLockdownSnapshot& record) {
  return writeDNSLockdownSnapshot(path, record);
}
Status recoveryFiles::Remove(const fs::path& path) { return platform::platformRemove(path); }
Status recoveryFiles::Rename(const fs::path& from, const fs::path& to) {
  return platform::platformRename(from, to);
}

// Normalizing keeps a final slash, so "/a/b/" has to be trimmed to "/a/b"; the size test keeps a
// root of "/" from becoming empty. Null files get the platform's own operations.
packetSnapshotRecovery::packetSnapshotRecovery(packetSnapshotRecoveryOptions opts)
    : root_(fs::path(opts.root).lexically_normal().native()),
      files_(opts.files ? std::move(opts.files) : std::make_shared<recoveryFiles>()) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

void packetSnapshotRecovery::checkHeld(const RecoveryLock& held) const {
  // A token of another mutex, or one not holding it, is a caller's fault that would let two
  // steps interleave their writes of the record.
  if (held.mutex() != &mu_ || !held.owns_lock()) std::abort();
}

std::string packetSnapshotRecovery::recordPath() const {
  return (fs::path(root_) / kRecordFileName).native();
}

Result<DNSLockdownSnapshot> packetSnapshotRecovery::read(const RecoveryLock& held) {
  checkHeld(held);
  // Every exit goes through done, so the cached status matches the latest read, failures included.
  auto done = [&](Result<DNSLockdownSnapshot> r) {
    cacheStatus(r ? Error() : r.error(), r ? *r : DNSLockdownSnapshot{});
    return r;
  };
  const std::string path = recordPath();
  struct stat st;
  // lstat does not follow a symbolic link, so a link in the record's place is refused even if it
  // points to a regular file. An absent file is let through here and becomes an empty version 1
  // record below.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return done(Fail(ErrRecordNotRegular));
  } else if (errno != ENOENT) {
    return done(Fail(statError(path)));
  }
  Result<std::string> data = platform::ReadRegularFile(path, kMaxDNSSnapshotBytes);
  if (!data) {
    if (missing(data.error())) return done(DNSLockdownSnapshot{.Version = 1});
    return done(Fail(data.error()));
  }
  if (data->size() > kMaxDNSSnapshotBytes) {
    return done(Fail(errors::Errorf("shared DNS recovery record is larger than %d bytes",
                                    kMaxDNSSnapshotBytes)));
  }
  Result<DNSLockdownSnapshot> r = decodeDNSRecovery(*data);
  if (!r) return done(Fail(r.error()));
  // One bad source path or digest fails the whole read, so no later step works from a record whose
  // sources cannot be located.
  for (const dnsRecoverySource& s : r->RecoverySources) {
    if (Result<std::string> p = sourcePath(s.Path, s.SHA256); !p) return done(Fail(p.error()));
  }
  return done(std::move(r));
}

Status packetSnapshotRecovery::publish(const RecoveryLock& held,
                                       const DNSLockdownSnapshot& record) {
  checkHeld(held);
  const std::string path = recordPath();
  // The status changes only after the file is published; on failure it still describes the record
  // that was known before.
  Status s = files_->PublishRecord(path, record);
  if (!s) return s;
  cacheStatus(Error(), record);
  return {};
}

Result<std::string> packetSnapshotRecovery::sourcePath(const std::string& path,
                                                       const std::string& sha256) const {
  std::optional<std::pair<std::string, std::string>> parts = splitSource(path);
  if (!parts) return Fail(ErrSourcePath);
  if (!matchesSnapshotName(parts->second)) return Fail(ErrSourceFilename);
  std::optional<std::vector<uint8_t>> digest = hex::Decode(sha256);
  if (!digest || digest->size() != SHA256_DIGEST_LENGTH) return Fail(ErrSourceDigest);
  return (fs::path(root_) / parts->first / parts->second).native();
}

std::vector<std::string> packetSnapshotRecovery::directories() const {
  // These names have to agree with isWorkingDirName: a directory accepted there but absent here
  // would not be searched for network snapshots.
  return {(fs::path(root_) / "wireguard").native(), (fs::path(root_) / "veltovpn").native()};
}

Status packetSnapshotRecovery::validateWorkingDir(const std::string& kind,
                                                  const std::string& dir) const {
  auto refuse = [](Error cause) {
    return Fail(packet::PacketRecoveryError("working-directory", cause));
  };
  const std::string clean = fs::path(dir).lexically_normal().native();
  // The text must match exactly: with root "/r" and kind "wireguard" only "/r/wireguard" passes,
  // not "/r/wireguard/" or "/r/x/../wireguard". A directory that does not exist yet is accepted; a
  // symbolic link to one is not.
  if (!isWorkingDirName(kind) || dir != clean || dir != (fs::path(root_) / kind).native()) {
    return refuse(ErrOutsideScope);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return refuse(statError(dir));
  }
  if (!S_ISDIR(st.st_mode)) return refuse(ErrWorkingDirNotDir);
  return {};
}

// True means the recorded source needs no more cleanup: it was retired, is already gone, or its
// bytes have changed since the import. False means the caller must keep the source entry and try
// again later. The stored digest is decoded and encoded again to give it the spelling of the fresh
// one; that is sound because sourcePath has already refused an undecodable digest.
bool packetSnapshotRecovery::removeSource(const RecoveryLock& held, const std::string& path,
                                          const std::string& sha256, std::string_view suffix) {
  checkHeld(held);
  Result<std::string> file = sourcePath(path, sha256);
  if (!file) return false;
  const fs::path dir = fs::path(*file).parent_path();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  Result<std::string> data = platform::ReadRegularFile(*file, kMaxDNSSnapshotBytes);
  if (!data) return missing(data.error());
  // Other bytes than were imported: not the source any more, and not ours to retire.
  if (dnsRecoveryDigest(*data) != hex::Encode(*hex::Decode(sha256))) return true;
  // Both steps go through files_, so a substitute given in the options also sees the removal and
  // the rename made while retiring.
  const auto removeStep = [this](const fs::path& p) { return files_->Remove(p); };
  const auto renameStep = [this](const fs::path& from, const fs::path& to) {
    return files_->Rename(from, to);
  };
  if (Status s = platform::retireSnapshotWithOps(*file, suffix, removeStep, renameStep,
                                                 packetnet::snapshotRetireWarning);
      !s) {
    packetnet::networkConfigWarnf("DNS recovery handoff source cleanup deferred");
    return false;
  }
  return true;
}

Error packetSnapshotRecovery::recoveryError(const Context& ctx, const std::string& stage,
                                            Error cause) const {
  return packetnet::recoveryError(ctx, stage, std::move(cause));
}

// A missing backend matters only if originals wait for it; with none recorded this succeeds and
// drops the cause. The read also refreshes the cached status.
Status packetSnapshotRecovery::unavailableDNSBackend(const RecoveryLock& held, const Context& ctx,
                                                     Error cause) {
  Result<DNSLockdownSnapshot> r = read(held);
  if (!r) return Fail(recoveryError(ctx, "dns-read", r.error()));
  if (dnsRecoveryHasOriginals(*r)) return Fail(recoveryError(ctx, "dns-backend", std::move(cause)));
  return {};
}

void packetSnapshotRecovery::cacheStatus(const Error& read_error, const DNSLockdownSnapshot& r) {
  std::shared_ptr<const state::DNSLockdownStatus> next;
  // The order sets the priority: an unreadable record hides everything else, then come waiting
  // originals, the archive and leftover metadata. A record with one link, no plan and nothing
  // applied gets the "Historical" text; a plan or an applied entry switches it to plain "pending".
  // If no case fits, next stays null, which clears the status.
  if (read_error) {
    next = std::make_shared<state::DNSLockdownStatus>(
        degraded("DNS recovery record unavailable; run velto repair"));
  } else if (dnsRecoveryHasOriginals(r)) {
    next = std::make_shared<state::DNSLockdownStatus>(
        degraded(r.RecoveryPlan || !r.RecoveryApplied.empty()
                     ? "DNS recovery pending; run velto repair"
                     : "Historical DNS recovery pending; connect to verify or run velto repair"));
  } else if (!r.RecoveryQuarantined.empty()) {
    next = std::make_shared<state::DNSLockdownStatus>(
        degraded("DNS diagnostic archive pending; check working-directory permissions and file "
                 "attributes"));
  } else if (r.RecoveryDone) {
    next = std::make_shared<state::DNSLockdownStatus>(
        degraded("DNS recovery metadata cleanup pending; check working-directory permissions and "
                 "file attributes"));
  }
  status_.store(std::move(next));
}

void packetSnapshotRecovery::clearStatus() { status_.store(nullptr); }

// Works from a loaded shared pointer and returns a copy, so a status stored meanwhile does not
// change what the caller got.
std::optional<state::DNSLockdownStatus> packetSnapshotRecovery::PendingDNSRecoveryStatus() const {
  std::shared_ptr<const state::DNSLockdownStatus> s = status_.load();
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace velto::dnslockdown
