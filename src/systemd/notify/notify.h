// Readiness and liveness for a supervising service manager: one datagram to the Unix socket that
// "NOTIFY_SOCKET" names. A process started without the variable sends nothing and gets no error.
// A manager that watches the process passes its watchdog interval in "WATCHDOG_USEC" (and the
// process it means in "WATCHDOG_PID"); the process then sends "WATCHDOG=1" well within it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velto::notify {

struct Notifier {
  std::string Socket;  // the trimmed value of NOTIFY_SOCKET; empty means off
};

// A resolved datagram address: a file-system path, or an abstract name (a zero byte first).
struct UnixAddr {
  sockaddr_un addr{};
  socklen_t len = 0;
};

Notifier NewFromEnv();

// "READY=1", "MAINPID=<pid>" and "STATUS=running pid=<pid>" joined by line feeds; success at
// once when notification is off; "invalid pid %d" for pid <= 0.
Status NotifyReady(const Notifier& n, int64_t pid);
// The lines joined by line feeds, in one datagram from an unnamed socket. Dial and write
// errors are returned unchanged.
Status NotifyState(const Notifier& n, const std::vector<std::string>& lines);
// "WATCHDOG=1": the process is alive; the manager restarts one that stays silent for its
// interval.
Status NotifyWatchdog(const Notifier& n);

// The watchdog interval the manager asks of process `pid`, from the values of WATCHDOG_USEC and
// WATCHDOG_PID (null when unset): none when the interval is unset or zero, or when WATCHDOG_PID
// names another process (a child that inherited the variables). A value that is not a decimal
// number is an error ("invalid WATCHDOG_USEC %q", "invalid WATCHDOG_PID %q").
Result<std::optional<Duration>> ParseWatchdog(const char* usec, const char* pid_text, int64_t pid);
// ParseWatchdog on this process's environment and pid.
Result<std::optional<Duration>> WatchdogFromEnv();

// "/path" or "@abstract": "NOTIFY_SOCKET is empty", "NOTIFY_SOCKET abstract socket is empty",
// "NOTIFY_SOCKET must start with '/' or '@': %q"; a name too long for an address is refused.
Result<UnixAddr> ResolveSocketAddr(std::string_view name);

}  // namespace velto::notify
