// Whether this process runs as the service, from its own arguments. Kept apart from service.h so
// the command line's start-up reads only this.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velto::daemon {

// The process's arguments, the program path first: a leaf seam bound to a read of
// /proc/self/cmdline. Tests put a fixed argument list there.
extern std::function<std::vector<std::string>()> processArgs;

// isServiceModeArgs of processArgs().
bool IsServiceMode();
// "run" with a following "--service", or "daemon" whose words use service mode.
bool isServiceModeArgs(const std::vector<std::string>& args);
// The words after "daemon": "--service" alone, or a "run" subcommand followed by "--service".
bool daemonArgsUseServiceMode(const std::vector<std::string>& words);
// Position of the first word that is not a daemon option, or -1.
int firstDaemonSubcommandIndex(const std::vector<std::string>& words);

}  // namespace velto::daemon
