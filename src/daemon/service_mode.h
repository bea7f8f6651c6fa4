// Whether this process runs as the service, from its own arguments, and whether the command
// line should treat the installed service as the daemon. Kept apart from service.h so the
// command line's start-up reads only this.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velto::daemon {

// The process's arguments, the program path first. Bound to a read of /proc/self/cmdline.
extern std::function<std::vector<std::string>()> processArgs;

// isServiceModeArgs of processArgs().
bool IsServiceMode();
// "run" with a following "--service", or "daemon" whose words use service mode.
bool isServiceModeArgs(const std::vector<std::string>& args);
// The words after "daemon": "--service" alone, or a "run" subcommand followed by "--service".
bool daemonArgsUseServiceMode(const std::vector<std::string>& words);
// Position of the first word that is not a daemon option, or -1.
int firstDaemonSubcommandIndex(const std::vector<std::string>& words);
// Whether the service can be opened for status queries (the systemd unit's file exists).
extern std::function<bool()> isServiceInstalled;
// The command line treats the installed service as the daemon: isServiceInstalled.
bool ShouldUseSystemService();

}  // namespace velto::daemon
