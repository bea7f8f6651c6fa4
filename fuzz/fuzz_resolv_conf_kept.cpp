// Reads arbitrary bytes as the record the resolv.conf backend keeps of the original file (the
// record a daemon that died connected leaves behind), and has the backend repair from it, with a
// file it wrote in place. Whatever the bytes: the repair never crashes; when it succeeds the
// record is gone; and the file it leaves (absent or a regular file) comes back byte for byte
// after a later connect and disconnect.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/packetnet/resolv_conf_dns.h"
#include "fuzz_files.h"
#include "netaddr/text.h"
#include "platform/file/atomic_file.h"

using namespace velto;
using namespace velto::packetnet;
namespace fs = std::filesystem;

namespace {

// What the backend wrote before the daemon died; the seeds' records name it in hex.
constexpr std::string_view kWritten = "nameserver 10.99.0.1\n";

struct FileNow {
  bool exists = false;
  bool regular = false;
  std::string content;
  bool operator==(const FileNow&) const = default;
};

FileNow Look(const fs::path& p) {
  FileNow f;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return f;
  f.exists = true;
  f.regular = S_ISREG(st.st_mode);
  if (f.regular) {
    if (Result<std::string> c = platform::ReadFile(p)) f.content = *c;
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzzing::RunDir();
  const fs::path resolv = dir + "/resolv.conf", kept = dir + "/resolv_conf_original.json";
  std::error_code ec;
  fs::remove(resolv, ec);
  fuzzing::WriteWhole(resolv, kWritten);
  fuzzing::WriteWhole(kept.string(),
                      std::string_view(reinterpret_cast<const char*>(data), size));
  Result<std::shared_ptr<linkDNSStore>> store = linkDNSStore::Open("", {{"velto0", 7}});
  if (!store) abort();
  Result<std::shared_ptr<resolvConfDNS>> dns = resolvConfDNS::Open(
      {.store = *store, .kept = kept, .warn = [](const std::string&) {}, .resolv_conf = resolv});
  if (!dns) abort();
  if (!(*dns)->Repair()) return 0;
  if (fs::exists(fs::symlink_status(kept))) abort();
  const FileNow left = Look(resolv);
  if (left.exists && !left.regular) return 0;  // a restored link: its target is not ours to read
  ::chmod(resolv.c_str(), 0644);  // a restored mode without the owner's write stops nothing here
  const FileNow before = Look(resolv);
  windowsDNSSettings on;
  on.Servers.push_back(*netaddr::ParseIP("10.99.0.2"));
  if (!(*dns)->Set("velto0", 7, 4, on)) abort();
  if (!Look(resolv).content.starts_with("# Written by velto")) abort();
  if (!(*dns)->Set("velto0", 7, 4, {})) abort();
  if (Look(resolv) != before || fs::exists(fs::symlink_status(kept))) abort();
  return 0;
}
