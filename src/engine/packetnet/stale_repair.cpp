#include "engine/packetnet/stale_repair.h"

#include <system_error>

#include "base/format.h"
#include "base/unicode.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/packetnet/snapshot_files.h"
#include "platform/file/atomic_file.h"

namespace velto::packetnet {

namespace {

engine::VPNRepairResult result(std::string word, std::string reason, std::string actual) {
  engine::VPNRepairResult r;
  r.Result = std::move(word);
  r.Reason = std::move(reason);
  r.Actual = std::move(actual);
  return r;
}

engine::VPNRepairResult alreadyOK() { return result("already_ok", "", ""); }

}  // namespace

staleRepairResult repairStaleNetworkSnapshots(const Context& ctx, const std::string& workingDir,
                                              const staleRepairOptions& opts) {
  if (unicode::TrimSpace(workingDir).empty()) return {alreadyOK(), Error()};
  Result<std::vector<std::string>> files = networkSnapshotFiles(workingDir);
  if (!files) {
    if (errors::CodeOf(files.error()) ==
        std::make_error_code(std::errc::no_such_file_or_directory)) {
      return {alreadyOK(), Error()};
    }
    return {{}, files.error()};
  }
  if (files->empty()) return {alreadyOK(), Error()};
  const size_t n = files->size();
  Result<std::shared_ptr<netconfig::SnapshotRestorer>> conf =
      opts.newNetworkConfigurator ? opts.newNetworkConfigurator()
                                  : Result<std::shared_ptr<netconfig::SnapshotRestorer>>(
                                        Fail(packet::ErrControllerNotImplemented));
  if (!conf) {
    if (errors::Is(conf.error(), packet::ErrControllerNotImplemented)) {
      return {result("noop", "network snapshot restore is not supported on this platform",
                     Sprintf("snapshots=%d", n)),
              Error()};
    }
    return {{}, conf.error()};
  }
  if (*conf == nullptr) {
    return {result("noop", "network snapshot restore is not supported by current configurator",
                   Sprintf("snapshots=%d", n)),
            Error()};
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string& path = (*files)[i];
    if (Error e = ctx.Err()) return {{}, e};
    Result<std::string> data =
        platform::ReadRegularFileWithin(path, kMaxNetworkSnapshotBytes, "network snapshot");
    if (!data) return {{}, data.error()};
    if (Status s = (*conf)->RestoreSnapshot(ctx, std::vector<uint8_t>(data->begin(), data->end()));
        !s) {
      return {result("verify_failed", "network snapshot restore failed: " + s.error().Message(),
                     Sprintf("snapshots=%d restored=%d", n, i)),
              Error()};
    }
    platform::snapshotRemoveFunc remove = opts.remove ? opts.remove : platform::platformRemove;
    platform::snapshotRenameFunc rename = opts.rename ? opts.rename : platform::platformRename;
    if (Status s = platform::retireSnapshotWithOps(path, "completed", remove, rename,
                                                   snapshotRetireWarning);
        !s) {
      return {result("verify_failed",
                     "restored network snapshot cleanup failed; check working-directory "
                     "permissions and file attributes: " +
                         s.error().Message(),
                     Sprintf("snapshots=%d restored=%d", n, i)),
              Error()};
    }
  }
  return {result("released", "stale network snapshot restored", Sprintf("snapshots=%d", n)),
          Error()};
}

engine::VPNRepairResult combineStalePacketRepairResults(const engine::VPNRepairResult& network,
                                                        const engine::VPNRepairResult& dns) {
  if (network.Result == "verify_failed") return network;
  if (dns.Result == "verify_failed") return dns;
  if (network.Result == "released" && dns.Result == "released") {
    return result("released", "stale packet snapshots restored",
                  unicode::TrimSpace(network.Actual + " " + dns.Actual));
  }
  if (network.Result == "released") return network;
  if (dns.Result == "released") return dns;
  if (network.Result == "already_ok") return dns;
  return network;
}

staleRepairResult repairStalePacketSnapshots(const Context& ctx, const std::string& workingDir,
                                             const staleRepairOptions& opts) {
  staleRepairResult net = repairStaleNetworkSnapshots(ctx, workingDir, opts);
  if (net.second) return {{}, net.second};
  staleRepairResult dns = opts.repairStaleDNSLockdownSnapshots
                              ? opts.repairStaleDNSLockdownSnapshots(ctx, workingDir)
                              : staleRepairResult{alreadyOK(), Error()};
  if (dns.second) return {{}, dns.second};
  return {combineStalePacketRepairResults(net.first, dns.first), Error()};
}

}  // namespace velto::packetnet
