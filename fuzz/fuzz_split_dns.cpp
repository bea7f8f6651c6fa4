// The split DNS settings file as a whole, read by LoadSplitDNSConfig. Settings that load are
// normalised: saving them and loading again gives the same settings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/split_dns.h"
#include "fuzz_files.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const config::Paths paths = [] {
    config::Paths p = fuzzing::PathsIn(fuzzing::RunDir());
    (void)config::EnsurePaths(p);
    return p;
  }();
  const std::string file = config::SplitDNSConfigFile(paths);
  fuzzing::WriteWhole(file, std::string_view(reinterpret_cast<const char*>(data), size));
  Result<config::SplitDNSConfig> cfg = config::LoadSplitDNSConfig(paths);
  if (!cfg) return 0;
  Result<config::SplitDNSConfig> saved = config::SaveSplitDNSConfig(*cfg, paths);
  if (!saved) std::abort();
  Result<config::SplitDNSConfig> again = config::LoadSplitDNSConfig(paths);
  if (!again || !(*again == *saved)) std::abort();
  return 0;
}
