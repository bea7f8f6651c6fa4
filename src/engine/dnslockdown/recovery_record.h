// The shared DNS recovery record, "dns_lockdown_snapshot_owner.json" in the packet recovery root
// (the folder of the working directories "wireguard" and "veltovpn"): the evidence from which a
// later daemon, or a repair, learns what a link's DNS was before a DNS lock-down changed it and
// whether the value in place is ours. One packetSnapshotRecovery per packet controller owns it.
//
//   packetSnapshotRecovery rec({.root = root});
//   RecoveryLock held = rec.lock();          // every read-modify-write of the record
//   Result<DNSLockdownSnapshot> r = rec.read(held);
//   ...                                      // change it
//   Status p = rec.publish(held, *r);
//   auto pending = rec.PendingDNSRecoveryStatus();  // any thread, no lock
//
// Locking: mu is a plain mutex taken before nothing of the recovery's own and never twice by one
// caller; the operations that read or write the record take the held guard as their token. The
// packet controller's lock comes before it. The pending status is replaced atomically as a whole
// and read without the lock.
//
// Errors of a recovery step are packetRecoveryErrors (engine/interfaces/packet_parts.h) with a
// stage word, logged once as "packet recovery blocked stage=%s"; a cancelled context gives its own
// error, unlogged.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/dnslockdown/lockdown_snapshot.h"
#include "platform/file/packet_snapshot.h"
#include "state/diagnostics.h"

namespace velto::dnslockdown {

class DNSLockdownBackend;

inline constexpr std::string_view kRecordFileName = "dns_lockdown_snapshot_owner.json";
inline constexpr std::string_view kSnapshotPattern = "dns_lockdown_snapshot_*.json";

// The record's and the import's fixed failures.
inline const Error ErrRecordNotRegular =
    Error::Sentinel("shared DNS recovery record is not a regular file");
inline const Error ErrRecordNull = Error::Sentinel("DNS recovery snapshot is null");
inline const Error ErrRecordVersion = Error::Sentinel("unsupported DNS recovery snapshot version");
inline const Error ErrLinkIdentity = Error::Sentinel("invalid DNS recovery link identity");
inline const Error ErrServerAddress = Error::Sentinel("invalid DNS recovery server address");
inline const Error ErrWindowsFamily = Error::Sentinel("invalid Windows DNS recovery family");
inline const Error ErrConflictingOriginals = Error::Sentinel("conflicting DNS recovery originals");
inline const Error ErrLegacyHint = Error::Sentinel("invalid legacy DNS write hint");
inline const Error ErrLegacySource = Error::Sentinel("invalid legacy DNS write source");
inline const Error ErrLegacyServers = Error::Sentinel("invalid legacy DNS write servers");
inline const Error ErrSourcePath = Error::Sentinel("invalid DNS recovery source path");
inline const Error ErrSourceFilename = Error::Sentinel("invalid DNS recovery source filename");
inline const Error ErrSourceDigest = Error::Sentinel("invalid DNS recovery source digest");
inline const Error ErrOutsideScope =
    Error::Sentinel("packet working directory is outside recovery scope");
inline const Error ErrWorkingDirNotDir =
    Error::Sentinel("packet working directory is not a directory");

// The identity of a link state: layer, one NUL byte, name; "" without a name. Lists ordered "by
// identity" sort these byte strings ascending.
std::string dnsRecoveryIdentity(const DNSLockdownLinkState& link);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string dnsRecoveryDigest(std::string_view bytes);
// Parses and validates one record or per-tunnel snapshot; version 0 becomes 1.
Result<DNSLockdownSnapshot> decodeDNSRecovery(std::string_view bytes);
Status validateRecoverySnapshot(const DNSLockdownSnapshot& record);
// Appends the writes the record does not hold yet (equal in every field).
void addDNSLegacyWrites(DNSLockdownSnapshot& record,
                        const std::vector<dnsRecoveryLegacyWrite>& writes);
// Whether the record still holds originals to restore: pending ones, or links not yet done.
bool dnsRecoveryHasOriginals(const DNSLockdownSnapshot& record);

using RecoveryLock = std::unique_lock<std::mutex>;
// What the recovery changes on disk: the record's publish and the steps that retire an imported
// source. This class is the platform's (writeDNSLockdownSnapshot, remove(3), rename(2)); a test
// overrides a step to fail it.
class recoveryFiles {
 public:
  virtual ~recoveryFiles() = default;
  virtual Status PublishRecord(const std::string& path, const DNSLockdownSnapshot& record);
  virtual Status Remove(const std::filesystem::path& path);
  virtual Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);
};

struct packetSnapshotRecoveryOptions {
  std::string root;                      // cleaned on construction
  std::shared_ptr<recoveryFiles> files;  // null: the platform's
};

class packetSnapshotRecovery {
 public:
  explicit packetSnapshotRecovery(packetSnapshotRecoveryOptions opts);

  // The guard every record operation asks for.
  RecoveryLock lock() { return RecoveryLock(mu_); }
  const std::string& root() const { return root_; }
  std::string recordPath() const;

  // The record; a missing file is the empty record of version 1. Refuses a record path that is
  // no regular file (without waiting on a FIFO), a file over 16 MiB, an invalid record or
  // source. Recomputes the pending status every time, also on failure.
  Result<DNSLockdownSnapshot> read(const RecoveryLock& held);
  // Writes the record; on success the pending status follows it, on failure both stay.
  Status publish(const RecoveryLock& held, const DNSLockdownSnapshot& record);
  // One source entry checked and resolved under the root.
  Result<std::string> sourcePath(const std::string& path, const std::string& sha256) const;
  // root/wireguard, root/veltovpn.
  std::vector<std::string> directories() const;
  // The kind's working directory must be root joined with the kind, in clean form, and missing
  // or a directory (stage "working-directory", not logged).
  Status validateWorkingDir(const std::string& kind, const std::string& dir) const;
  // Retires one imported source; true when it is gone or no longer the imported bytes.
  bool removeSource(const RecoveryLock& held, const std::string& path, const std::string& sha256,
                    std::string_view suffix);
  // The context's error when it is done; else logged and wrapped with the stage.
  Error recoveryError(const Context& ctx, const std::string& stage, Error cause) const;
  // A missing DNS backend blocks the apply only while originals wait (stage "dns-backend").
  Status unavailableDNSBackend(const RecoveryLock& held, const Context& ctx, Error cause);

  void cacheStatus(const Error& read_error, const DNSLockdownSnapshot& record);
  void clearStatus();
  // A copy of the pending-recovery status, or none; no lock.
  std::optional<state::DNSLockdownStatus> PendingDNSRecoveryStatus() const;

  // The per-tunnel snapshots of the working directories moved into the record (legacy_import).
  Status importDNS(const RecoveryLock& held, const Context& ctx);
  Status importBeforePrepare(const Context& ctx);
  // The hints of one source from its runtime's spec.json; empty when anything is missing.
  std::vector<dnsRecoveryLegacyWrite> legacyWrites(
      const std::string& source, const std::string& digest,
      const std::vector<DNSLockdownLinkState>& links) const;
  // Writes the set-aside link states to root/dns_recovery_archive_<digest>.json.
  Status archiveDNSOriginals(const std::vector<DNSLockdownLinkState>& links) const;

  // A lock-down's phases against the record (recovery_takeover.cpp). begin reads the record and
  // returns the one to publish (originals chosen, a new owner token); it writes nothing. The
  // first observer, when it has ObserveRecoveryLink, checks originals of fewer families.
  Result<DNSLockdownSnapshot> begin(const RecoveryLock& held, const Context& ctx,
                                    const DNSLockdownPlan& plan,
                                    const std::vector<DNSLockdownBackend*>& observers,
                                    const DNSLockdownSnapshot& newest);
  // Records the values a successful apply wrote and publishes; failures are warnings only.
  void recordApplied(const RecoveryLock& held, const Context& ctx, DNSLockdownBackend& backend,
                     DNSLockdownSnapshot& record, bool first_apply, const DNSLockdownPlan& plan);
  // Succeeds while the record names this owner and is not done; else an error wrapping
  // ErrClosedConnection.
  Status requireOwner(const RecoveryLock& held, const std::string& owner);

  // The recorded originals put back (restore_links.cpp): a checkpoint after every settled link;
  // a failed backend restore leaves its link pending and is no error.
  Status repairDNSLinks(const RecoveryLock& held, const Context& ctx, DNSLockdownBackend& backend,
                        DNSLockdownSnapshot& record);
  // The final cleanup: the record done, the sources retired, the quarantined values archived,
  // and the record file retired when nothing remains.
  Status restored(const RecoveryLock& held, DNSLockdownSnapshot& record);

 private:
  void checkHeld(const RecoveryLock& held) const;

  std::mutex mu_;
  std::string root_;
  std::shared_ptr<recoveryFiles> files_;
  std::atomic<std::shared_ptr<const state::DNSLockdownStatus>> status_;
};

}  // namespace velto::dnslockdown
