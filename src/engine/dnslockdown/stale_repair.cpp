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

}  // namespace

std::pair<state::VPNRepairResult, Error> repairStaleDNSLockdownSnapshots(
    const Context& ctx, const std::string& workingDir, const newDNSLockdownBackendFunc& factory) {
  using R = state::VPNRepairResult;
  if (workingDir.empty()) return {R{.Result = "already_ok"}, Error()};
  Result<std::vector<std::filesystem::path>> files = snapshotFiles(workingDir);
  Result<std::shared_ptr<DNSLockdownBackend>> made = makeDNSLockdownBackend(factory);
  const bool notImplemented =
      !made && errors::Is(made.error(), packet::ErrControllerNotImplemented);
  // Clears the guard when the backend offers it; its error, or none.
  auto clearGuard = [&]() -> Error {
    if (!made) return {};
    dnsLockdownGuardCleaner* g = (*made)->GuardCleaner();
    if (!g) return {};
    Status s = g->ClearGuard(ctx);
    return s ? Error() : s.error();
  };
  if (!files) {
    if (!made && !notImplemented && !errors::Is(made.error(), ErrNilDNSLockdownBackend)) {
      return {R{}, made.error()};
    }
    Error g = clearGuard();
    return {R{.Result = "verify_failed",
              .Reason = "DNS lockdown snapshot scan failed: " +
                        errors::Join({files.error(), g}).Message()},
            Error()};
  }
  const size_t n = files->size();
  if (n == 0) {
    if (!made) {
      if (notImplemented || errors::Is(made.error(), ErrNilDNSLockdownBackend)) {
        return {R{.Result = "already_ok"}, Error()};
      }
      return {R{}, made.error()};
    }
    if (Error g = clearGuard()) {
      return {R{.Result = "verify_failed", .Reason = "DNS lockdown guard cleanup failed: " +
                                                     g.Message()},
              Error()};
    }
    return {R{.Result = "already_ok"}, Error()};
  }
  const std::string found = "dns_lockdown_snapshots=" + std::to_string(n);
  if (!made) {
    if (notImplemented) {
      return {R{.Result = "noop",
                .Reason = "DNS lockdown snapshot restore is not supported on this platform",
                .Actual = found},
              Error()};
    }
    if (errors::Is(made.error(), ErrNilDNSLockdownBackend)) {
      return {R{.Result = "noop",
                .Reason = "DNS lockdown snapshot restore is not supported by current backend",
                .Actual = found},
              Error()};
    }
    return {R{}, made.error()};
  }
  DNSLockdownBackend& backend = **made;
  auto failed = [&](const std::string& reason, Error cause, size_t i) {
    Error g = clearGuard();
    return std::pair{R{.Result = "verify_failed",
                       .Reason = reason + errors::Join({cause, g}).Message(),
                       .Actual = counts(n, i)},
                     Error()};
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string path = (*files)[i].string();
    Error stop = ctx.Err();
    Result<DNSLockdownSnapshot> snap = DNSLockdownSnapshot{};
    if (!stop) {
      snap = readDNSLockdownSnapshot(path);
      if (!snap) stop = snap.error();
    }
    if (stop) {
      if (Error g = clearGuard()) {
        return {R{.Result = "verify_failed",
                  .Reason = "DNS lockdown guard cleanup failed: " + g.Message(),
                  .Actual = counts(n, i)},
                Error()};
      }
      return {R{}, stop};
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
  if (Error g = clearGuard()) {
    return {R{.Result = "verify_failed",
              .Reason = "DNS lockdown guard cleanup failed: " + g.Message(),
              .Actual = counts(n, n)},
            Error()};
  }
  return {R{.Result = "released", .Reason = "stale DNS lockdown snapshot restored", .Actual = found},
          Error()};
}

}  // namespace velto::dnslockdown
