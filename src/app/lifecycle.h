// The command line's decisions about the daemon that is, or is not, running: whether it is
// older than this program, whether it may restart itself, whether a status shows a new daemon,
// and the daemon command's two lifecycle options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "state/daemon_status.h"
#include "state/words.h"

namespace velto::app {

// "unmanaged, launchd, systemd, windows, windows-user, linux-user"
inline constexpr std::string_view kDaemonLifecycleList =
    "unmanaged, launchd, systemd, windows, windows-user, linux-user";

struct daemonInvocation {
  std::vector<std::string> Words;  // the words that are no options, in order
  bool Service = false;
  bool SupervisorGiven = false;
  state::DaemonLifecycle Lifecycle{"unmanaged"};
};

// "--service" and "--supervisor" ("--supervisor <word>" or "--supervisor=<word>") anywhere in
// the words, exactly as written; a later "--supervisor" overrides an earlier one.
Result<daemonInvocation> parseDaemonInvocationArgs(const std::vector<std::string>& words);
// A development command line ("dev" or empty) never calls a daemon stale.
bool daemonVersionStale(std::string_view cli, std::string_view daemon);
bool daemonAllowsControlRestart(const state::DaemonStatus& st);
Error daemonRestartGuidance(const state::DaemonStatus& st);
bool daemonStatusChanged(const state::DaemonStatus& prev, const state::DaemonStatus& cur);

// The options of "status" and "watch" (after the help check). Errors are the parser's, which
// the commands wrap as usage errors.
struct statusOptions {
  bool JSON = false;
};
Result<statusOptions> parseStatusArgs(const std::vector<std::string>& words);
struct watchOptions {
  bool JSONL = false;
  Duration Interval = std::chrono::seconds(1);
};
// A zero or negative interval is refused: the timer needs a positive period.
Result<watchOptions> parseWatchArgs(const std::vector<std::string>& words);

struct restartMode {
  bool MayRestart = false;
  bool ThroughService = false;
  friend bool operator==(const restartMode&, const restartMode&) = default;
};

}  // namespace velto::app
