/*
 * Decides whether the process runs as the service by looking at its own argument words. Control
 * goes from IsServiceMode through the replaceable processArgs to isServiceModeArgs, which settles
 * the "run" form itself and hands the words after "daemon" to daemonArgsUseServiceMode. A command
 * line that cannot be read gives an empty list, and so the answer no.
 */
#include "daemon/service_mode.h"

#include <string_view>

#include "base/unicode.h"
#include "platform/file/atomic_file.h"

namespace velto::daemon {

namespace {

// A plain read rather than a file stream: every command asks this at start, where a stream's
// buffer and locale set-up cost more than the read itself.
std::vector<std::string> readOwnCmdline() {
  Result<std::string> read = platform::ReadFile("/proc/self/cmdline");
  const std::string all = read ? std::move(*read) : std::string();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

bool anyIsService(const std::vector<std::string>& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    if (words[i] == "--service") return true;
  }
  return false;
}

}  // namespace

std::function<std::vector<std::string>()> processArgs = readOwnCmdline;

bool IsServiceMode() { return isServiceModeArgs(processArgs()); }

bool isServiceModeArgs(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  std::string first = unicode::ToLower(unicode::TrimSpace(args[1]));
  if (first == "run") return anyIsService(args, 2);
  if (first == "daemon") {
    return daemonArgsUseServiceMode(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return false;
}

int firstDaemonSubcommandIndex(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--service") continue;
    // The value is stepped over so that it is not taken for the subcommand: for "--supervisor run
    // --service" the result is -1, and daemonArgsUseServiceMode then accepts the bare "--service".
    if (w == "--supervisor") {
      ++i;  // its value, when there is one
      continue;
    }
    if (w.starts_with("--supervisor=") || w.starts_with("-")) continue;
    return static_cast<int>(i);
  }
  return -1;
}

bool daemonArgsUseServiceMode(const std::vector<std::string>& words) {
  int i = firstDaemonSubcommandIndex(words);
  if (i < 0) return anyIsService(words, 0);
  // A subcommand other than "run" is never service mode, even when "--service" follows or precedes
  // it.
  if (unicode::ToLower(unicode::TrimSpace(words[i])) == "run") return anyIsService(words, i + 1);
  return false;
}

}  // namespace velto::daemon
