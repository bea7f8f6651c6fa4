// The per-user agent's task, two ways. On the emulated machine it is a Task Scheduler task
// driven through the "schtasks.exe" command line (the runner below, with an emulated tool over
// the machine file); under systemd it is the user unit velto-user-agent.service, enabled for
// every user with "systemctl --global" and started or stopped in the user managers that run.
//
// All functions are synchronous; the context kills a running tool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process/process.h"

namespace velto::platform {

// The failure of one schtasks.exe run: its arguments, trimmed output and cause.
struct windowsSchtasksError {
  std::vector<std::string> Args;
  std::string Output;
  ::velto::Error Err;
  std::string Error() const;
};

// Runs "schtasks.exe" with args: the trimmed combined output, or the output and an error
// carrying windowsSchtasksError.
struct SchtasksResult {
  std::string output;
  Error err;
};
using SchtasksRunner =
    std::function<SchtasksResult(const Context&, const std::vector<std::string>&)>;

// The real tool, found through the search path.
SchtasksResult runWindowsSchtasks(const Context& ctx, const std::vector<std::string>& args,
                                  std::string_view search_path);

// An emulated schtasks.exe over the machine file under root: /Create /TN name /XML file [/F],
// /Run [/I] /TN name, /End /TN name, /Delete /TN name [/F]. Faults are named "schtasks /Create"
// and so on; a fault's output is printed as the tool's.
SchtasksRunner EmulatedSchtasks(std::filesystem::path root);

// ---- the systemd user unit ----

inline constexpr std::string_view kUserAgentUnit = "velto-user-agent.service";

struct SystemdAgentOptions {
  std::filesystem::path root = "/";
  ToolRunner systemctl;  // runs {"systemctl", args...}
  // The name of a user id, for reaching that user's manager; empty when unknown.
  std::function<std::string(uint32_t uid)> user_name;
};

std::string UserAgentUnitText(std::string_view exec_start);
std::filesystem::path UserAgentUnitPath(const std::filesystem::path& root);

// Writes the user unit with the ExecStart value and enables it for every user.
Status InstallSystemdUserAgent(const Context& ctx, const SystemdAgentOptions& opts,
                               std::string_view exec_start);
// Disables and removes the unit; a unit that is not there is no error.
Status UninstallSystemdUserAgent(const Context& ctx, const SystemdAgentOptions& opts);
// "start" or "stop" in every running user manager (each <root>/run/user/<uid>).
Status SystemdUserAgentVerb(const Context& ctx, const SystemdAgentOptions& opts,
                            std::string_view verb);

}  // namespace velto::platform
