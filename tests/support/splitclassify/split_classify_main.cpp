// split-classify SETTINGS.json NAME|ADDRESS...
//
// Builds the classifier of the veltovpn runtime settings in SETTINGS.json (the record's JSON
// form; relative directories are read from the file's folder) and prints one line per argument:
//   <argument> <action> <source> <rule>
// with "-" for no rule. An argument that reads as an IP address (an IPv6 zone allowed) is
// classified as an address, anything else as a domain name. Exit status 1 when the settings cannot
// be read or the classifier cannot be built, 2 for a usage error.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "engine/split/split.h"
#include "netaddr/text.h"
#include "platform/file/atomic_file.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

void resolve(std::string& dir, const fs::path& base) {
  if (!dir.empty() && fs::path(dir).is_relative()) dir = (base / dir).lexically_normal().native();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: split-classify SETTINGS.json NAME|ADDRESS...\n");
    return 2;
  }
  const fs::path spec_path = argv[1];
  Result<std::string> text = platform::ReadFile(spec_path);
  if (!text) {
    std::fprintf(stderr, "split-classify: %s\n", text.error().Message().c_str());
    return 1;
  }
  packet::VeltoVPNSpec spec;
  if (Status s = json::Unmarshal(*text, spec); !s) {
    std::fprintf(stderr, "split-classify: decode %s: %s\n", spec_path.c_str(),
                 s.error().Message().c_str());
    return 1;
  }
  const fs::path base = spec_path.parent_path().empty() ? fs::path(".") : spec_path.parent_path();
  for (std::string* dir :
       {&spec.AssetsDir, &spec.BuiltinListsDir, &spec.ZoneCacheDir, &spec.CustomRulesDir}) {
    resolve(*dir, base);
  }
  Result<std::shared_ptr<split::Classifier>> c =
      split::veltoVPNRuntimeSplitClassifierForSpec(&spec, nullptr, SystemClock::Default());
  if (!c) {
    std::fprintf(stderr, "split-classify: %s\n", c.error().Message().c_str());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<netaddr::IPText> ip = netaddr::ParseIP(arg, true);
    split::Decision d = ip ? (*c)->ClassifyIP(ip) : (*c)->ClassifyDomain(arg);
    std::printf("%s %s %s %s\n", arg.c_str(), std::string(split::String(d.Action)).c_str(),
                std::string(d.Source).c_str(), d.Rule.empty() ? "-" : d.Rule.c_str());
  }
  return 0;
}
