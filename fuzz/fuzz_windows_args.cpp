// Windows argument quoting and splitting: quoting any arguments and splitting the result gives
// them back, and the parsers of a registered service command line never accept a line that is
// not exactly the installer's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "daemon/internal.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Arguments separated by NUL bytes (which no argument can hold).
  std::vector<std::string> args;
  std::string cur;
  for (char c : input) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  args.push_back(cur);
  if (platform::SplitWindowsCommandLine(platform::JoinWindowsArgs(args)) != args) abort();

  static daemon::ServicePlatform p = [] {
    daemon::ServicePlatform x;
    x.backend = daemon::ServiceBackend::kEmulated;
    x.supervisor = "windows";
    x.binaryName = "velto";
    return x;
  }();
  if (auto b = daemon::windowsVeltoServiceBinaryPathFromCommandLine(p, input)) {
    // The parser reads the trimmed line, as the registered command line is trimmed.
    auto words = platform::SplitWindowsCommandLine(unicode::TrimSpace(input));
    if (words.size() != 5 || words[1] != "run" || words[2] != "--service" ||
        words[3] != "--supervisor" || words[4] != "windows" || b->empty() || (*b)[0] != '/') {
      abort();
    }
    if (!unicode::EqualFold(std::filesystem::path(*b).parent_path().filename().native(),
                            "VeltoCLI")) {
      abort();
    }
  }
  (void)daemon::windowsServiceInstallDirFromCommandLine(p, input);
  return 0;
}
