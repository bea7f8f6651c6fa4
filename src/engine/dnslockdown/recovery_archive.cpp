// The diagnostic archive of originals that recovery set aside: named by the digest of its exact
// bytes (so there is no trailing line break), so equal content gives one file.
#include <filesystem>

#include "engine/dnslockdown/recovery_record.h"
#include "platform/file/packet_snapshot.h"

namespace velto::dnslockdown {

Status packetSnapshotRecovery::archiveDNSOriginals(
    const std::vector<DNSLockdownLinkState>& links) const {
  if (links.empty()) return {};
  DNSLockdownSnapshot archive{.Version = 1, .RecoveryQuarantined = links};
  Result<std::string> text = encodeDNSLockdownSnapshot(archive);
  if (!text) return Fail(text.error());
  const std::filesystem::path path =
      std::filesystem::path(root_) / ("dns_recovery_archive_" + dnsRecoveryDigest(*text) + ".json");
  return platform::writePacketSnapshotWithRename(
      path, std::vector<uint8_t>(text->begin(), text->end()), platform::platformRename);
}

}  // namespace velto::dnslockdown
