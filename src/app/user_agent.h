// The per-user system-proxy agent's own log: where "run --user-agent --background" writes it and
// how the log command reads it back.
//
// Candidates, first that opens wins: the paths' log folder when set, else their runtime folder's
// "logs"; then $XDG_RUNTIME_DIR/VeltoCLI/logs; only without XDG_RUNTIME_DIR the system's
// temporary folder's VeltoCLI/logs, which anyone may have made first on a shared /tmp: it is
// used only when every folder from "VeltoCLI" down is this user's, no symbolic link and writable
// by this user alone (made 0700 when missing), and velto.log there is no link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "log/file/logfile.h"
#include "state/log_entry.h"

namespace velto::sysproxy {
struct SystemProxyUserAgentOptions;
}  // namespace velto::sysproxy

namespace velto::app {

// The source of the agent's lines in its file.
inline constexpr std::string_view kUserAgentLogSource = "system-proxy-agent";

// The open log (mode 0600) and its path; the last candidate's failure, or "no candidate log
// directory".
Result<logfile::Opened> openUserAgentBackgroundLog(const config::Paths& paths);

// Detaches from the terminal: a standard stream that is a terminal is reopened on /dev/null, and
// a process that leads no session starts one (else it ignores the terminal's hang-up), so that
// closing the terminal neither ends the agent nor blocks its writes. Under a service manager it
// has nothing to do.
void prepareUserAgentBackground();

// What "run --user-agent" reaches beyond this library. The agent itself belongs to the program's
// entry, which adds what only it holds (clock, the user's settings store); here run() refuses, as
// a build without the agent does. The background form's log and detach are this file's own.
class UserAgentParts {
 public:
  virtual ~UserAgentParts() = default;
  // Runs the agent until the context ends, with the options the command filled (paths, version,
  // log callback, log path and error).
  virtual Status run(const Context& ctx, const sysproxy::SystemProxyUserAgentOptions& options);
  virtual Result<logfile::Opened> openBackgroundLog(const config::Paths& paths) {
    return openUserAgentBackgroundLog(paths);
  }
  virtual void prepareBackground() { prepareUserAgentBackground(); }
};

// Every entry of logfile::Path(paths) and its ".1" backup, oldest first, whatever their source;
// the temporary folder the writer may fall back to is never read.
Result<std::vector<state::LogEntry>> readUserAgentLogEntries(const config::Paths& paths);

}  // namespace velto::app
