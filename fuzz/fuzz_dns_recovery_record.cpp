// Arbitrary bytes as the shared DNS recovery record, as a per-tunnel snapshot and as a runtime's
// spec.json: decoding and validation never crash; an accepted record encodes and decodes to the
// same value; a source entry that passes never resolves outside the recovery root; the hints'
// reader of spec.json takes the same bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "engine/dnslockdown/recovery_record.h"

using namespace velto;
using namespace velto::dnslockdown;
namespace fs = std::filesystem;

namespace {

const fs::path& Root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("velto-fuzz-dns-" + std::to_string(::getpid()));
    fs::create_directories(r / "wireguard");
    fs::create_directories(r / "veltovpn");
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  packetSnapshotRecovery rec({.root = Root().string()});

  Result<DNSLockdownSnapshot> r = decodeDNSRecovery(in);
  if (r) {
    std::string once = encodeDNSLockdownSnapshot(*r).value();
    Result<DNSLockdownSnapshot> again = decodeDNSRecovery(once);
    if (!again || !(*again == *r)) std::abort();
    for (const dnsRecoverySource& s : r->RecoverySources) {
      Result<std::string> p = rec.sourcePath(s.Path, s.SHA256);
      if (!p) continue;
      fs::path rel = fs::path(*p).lexically_relative(Root());
      if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) std::abort();
      if (fs::path(*p).lexically_normal() != fs::path(*p)) std::abort();
    }
  }
  // The same bytes as a per-tunnel snapshot, and as the settings file a packet runtime keeps in
  // its working folder.
  DNSLockdownSnapshot tunnel;
  (void)json::Unmarshal(in, tunnel);
  for (const char* kind : {"wireguard", "veltovpn"}) {
    const fs::path spec = Root() / kind / "spec.json";
    FILE* f = std::fopen(spec.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::vector<dnsRecoveryLegacyWrite> w = rec.legacyWrites(
        std::string(kind) + "/dns_lockdown_snapshot_Velto.json", std::string(64, 'a'),
        {{.Name = "Velto", .Layer = "windows_dns_client", .WasPrimary = size % 2 == 0}});
    if (w.size() > 1) std::abort();
  }
  return 0;
}
