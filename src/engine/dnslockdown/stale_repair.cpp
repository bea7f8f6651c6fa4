#include "engine/dnslockdown/stale_repair.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "engine/dnslockdown/applied_lockdown.h"
#include "engine/dnslockdown/lockdown_snapshot.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/packetnet/snapshot_files.h"

namespace velto::dnslockdown {

namespace {

constexpr std::string_view kPrefix = "dns_lockdown_snapshot_";
constexpr std::string_view kSuffix = ".json";

// The working directory's snapshot files in name order. Only a missing directory holds none: a
// directory that cannot be listed (EIO, a file in its place) may hold originals that a repair
// reporting "already_ok" would never restore.
Result<std::vector<std::filesystem::path>> snapshotFiles(const std::string& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return Fail(Error::FromCode(ec, "list " + dir));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
        name.ends_with(kSuffix)) {
      out.push_back(it->path());
    }
  }
  if (ec) return Fail(Error::FromCode(ec, "list " + dir));
  std::sort(out.begin(), out.end());
  return out;
}

std::string counts(size_t n, size_t restored) {
  return "dns_lockdown_snapshots=" + std::to_string(n) + " restored=" + std::to_string(restored);
}

using repairOutcome = std::pair<state::VPNRepairResult, Error>;
using staleRepair = state::VPNRepairResult;
using madeBackend = Result<std::shared_ptr<DNSLockdownBackend>>;

// Whether the backend failed only for want of one (none on this platform, or none made).
bool noLockdownBackend(const madeBackend& made) {
  return !made && (errors::Is(made.error(), packet::ErrControllerNotImplemented) ||
                   errors::Is(made.error(), ErrNilDNSLockdownBackend));
}

// Clears the guard when the backend offers it; its error, or none.
Error clearLockdownGuard(const Context& ctx, const madeBackend& made) {
  if (!made) return {};
  dnsLockdownGuardCleaner* g = (*made)->GuardCleaner();
  if (!g) return {};
  Status s = g->ClearGuard(ctx);
  return s ? Error() : s.error();
}

repairOutcome guardCleanupFailed(const Error& g, std::string actual) {
  return {staleRepair{.Result = "verify_failed",
                      .Reason = "DNS lockdown guard cleanup failed: " + g.Message(),
                      .Actual = std::move(actual)},
          Error()};
}

// The snapshots could not be listed: the guard is cleared, and the repair cannot say all is well.
repairOutcome snapshotScanFailed(const Context& ctx, const madeBackend& made, const Error& scan) {
  if (!made && !noLockdownBackend(made)) return {staleRepair{}, made.error()};
  Error g = clearLockdownGuard(ctx, made);
  return {staleRepair{
              .Result = "verify_failed",
              .Reason = "DNS lockdown snapshot scan failed: " + errors::Join({scan, g}).Message()},
          Error()};
}

// No snapshot left behind: only the guard, when there is a backend to clear it.
repairOutcome noStaleSnapshots(const Context& ctx, const madeBackend& made) {
  if (!made) {
    if (noLockdownBackend(made)) return {staleRepair{.Result = "already_ok"}, Error()};
    return {staleRepair{}, made.error()};
  }
  if (Error g = clearLockdownGuard(ctx, made)) {
    return {staleRepair{.Result = "verify_failed",
                        .Reason = "DNS lockdown guard cleanup failed: " + g.Message()},
            Error()};
  }
  return {staleRepair{.Result = "already_ok"}, Error()};
}

// Snapshots found, but no backend to restore them with.
repairOutcome snapshotsWithoutBackend(const madeBackend& made, const std::string& found) {
  if (errors::Is(made.error(), packet::ErrControllerNotImplemented)) {
    return {staleRepair{.Result = "noop",
                        .Reason = "DNS lockdown snapshot restore is not supported on this platform",
                        .Actual = found},
            Error()};
  }
  if (errors::Is(made.error(), ErrNilDNSLockdownBackend)) {
    return {
        staleRepair{.Result = "noop",
                    .Reason = "DNS lockdown snapshot restore is not supported by current backend",
                    .Actual = found},
        Error()};
  }
  return {staleRepair{}, made.error()};
}

// Each snapshot put back and retired in order, then the guard cleared; the first failure ends it
// with the count restored so far.
repairOutcome restoreStaleSnapshots(const Context& ctx, const madeBackend& made,
                                    const std::vector<std::filesystem::path>& files,
                                    const std::string& found) {
  DNSLockdownBackend& backend = **made;
  const size_t n = files.size();
  auto failed = [&](const std::string& reason, Error cause, size_t i) {
    Error g = clearLockdownGuard(ctx, made);
    return repairOutcome{staleRepair{.Result = "verify_failed",
                                     .Reason = reason + errors::Join({cause, g}).Message(),
                                     .Actual = counts(n, i)},
                         Error()};
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string path = files[i].string();
    Error stop = ctx.Err();
    Result<DNSLockdownSnapshot> snap = DNSLockdownSnapshot{};
    if (!stop) {
      snap = readDNSLockdownSnapshot(path);
      if (!snap) stop = snap.error();
    }
    if (stop) {
      if (Error g = clearLockdownGuard(ctx, made)) return guardCleanupFailed(g, counts(n, i));
      return {staleRepair{}, stop};
    }
    if (Status r = backend.Restore(ctx, *snap); !r) {
      return failed("DNS lockdown snapshot restore failed: ", r.error(), i);
    }
    if (Status r = packetnet::retirePacketSnapshot(path); !r) {
      return failed(
          "restored DNS lockdown snapshot cleanup failed; check working-directory permissions "
          "and file attributes: ",
          r.error(), i);
    }
  }
  if (Error g = clearLockdownGuard(ctx, made)) return guardCleanupFailed(g, counts(n, n));
  return {
      staleRepair{
          .Result = "released", .Reason = "stale DNS lockdown snapshot restored", .Actual = found},
      Error()};
}

}  // namespace

std::pair<state::VPNRepairResult, Error> repairStaleDNSLockdownSnapshots(
    const Context& ctx, const std::string& workingDir, const newDNSLockdownBackendFunc& factory) {
  if (workingDir.empty()) return {staleRepair{.Result = "already_ok"}, Error()};
  Result<std::vector<std::filesystem::path>> files = snapshotFiles(workingDir);
  madeBackend made = makeDNSLockdownBackend(factory);
  if (!files) return snapshotScanFailed(ctx, made, files.error());
  if (files->empty()) return noStaleSnapshots(ctx, made);
  const std::string found = "dns_lockdown_snapshots=" + std::to_string(files->size());
  if (!made) return snapshotsWithoutBackend(made, found);
  return restoreStaleSnapshots(ctx, made, *files, found);
}

}  // namespace velto::dnslockdown
