// The network configuration's logging channel: information, warning and debug lines of every
// piece of network code (plans, monitors' holders, the configurator, DNS lock-down), and the one
// logger the control service installs for them.
//
//   auto restore = SetNetworkConfigLogger([](std::string_view level, std::string_view msg) {...});
//   networkConfigInfof("network config apply start interface=%s", name);
//   restore();  // puts back what was installed before, unless another logger came since
//
// Without a logger, information lines go to the diagnostic log (level "info", category
// "egress"), warnings to standard error as "WARN netconfig: <message>". Debug lines always go to
// the diagnostic log (level "debug", category "egress").
//
// Threads: process-wide, read under a reader-writer lock; the logger is called outside it, so a
// logger may log itself, and must be safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/format.h"
#include "base/log_func.h"
#include "engine/packetnet/warnings.h"
#include "log/diaglog/diaglog.h"

namespace velto::packetnet {

using networkConfigLogger = LogFunc;

// Installs the logger and returns its restore, which puts the logger it replaced back only while
// this one is still installed (a restore out of order never removes a later logger).
std::function<void()> SetNetworkConfigLogger(networkConfigLogger logger);
// Hands the message to the installed logger: false when there is none.
bool logNetworkConfigMessage(std::string_view level, std::string_view message);

// The channels' ends, after formatting.
void networkConfigInfo(std::string message);
void networkConfigWarn(std::string message);
// Redacts the addresses in free text (URLs, host and port pairs, IP addresses), collapses white
// space to single spaces and drops an empty message; at "WARN" to the logger, else
// "WARN netconfig: <message>\n" to out.
void writeNetworkConfigWarning(std::FILE* out, std::string message);

template <typename... Args>
void networkConfigInfof(std::string_view format, const Args&... args) {
  networkConfigInfo(Sprintf(format, args...));
}
namespace detail {
// An error argument of a warning shows as its redacted text (warnings.h); any other as it is.
template <typename T>
decltype(auto) warningArg(const T& a) {
  if constexpr (std::is_same_v<T, Error>) {
    return a ? redactNetworkWarningError(a) : std::string("<nil>");
  } else {
    return (a);
  }
}
}  // namespace detail

template <typename... Args>
void networkConfigWarnf(std::string_view format, const Args&... args) {
  networkConfigWarn(Sprintf(format, detail::warningArg(args)...));
}
template <typename... Args>
void networkConfigDebugf(std::string_view format, const Args&... args) {
  diaglog::Logf("debug", "egress", format, args...);
}

}  // namespace velto::packetnet
