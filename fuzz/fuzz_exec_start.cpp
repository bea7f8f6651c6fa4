// The ExecStart reader: it never crashes, quoting any words and reading them back gives them
// back, and the purge's parser accepts only the installer's exact command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/internal.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)platform::SplitExecStart(input);

  std::vector<std::string> words;
  std::string cur;
  for (char c : input) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  words.push_back(cur);
  auto back = platform::SplitExecStart(platform::JoinExecStart(words));
  if (!back || *back != words) abort();

  static daemon::ServicePlatform p = [] {
    daemon::ServicePlatform x;
    x.backend = daemon::ServiceBackend::kSystemd;
    x.supervisor = "systemd";
    return x;
  }();
  if (auto b = daemon::windowsVeltoServiceBinaryPathFromCommandLine(p, input)) {
    auto split = platform::SplitExecStart(unicode::TrimSpace(input));
    if (!split || split->size() != 5 || (*split)[4] != "systemd" || (*split)[1] != "run" ||
        std::filesystem::path(*b).parent_path().filename() != "VeltoCLI") {
      abort();
    }
  }
  return 0;
}
