// Readiness for a supervising service manager: one datagram to the Unix socket that
// "NOTIFY_SOCKET" names. A process started without the variable sends nothing and gets no error.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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
// "/path" or "@abstract": "NOTIFY_SOCKET is empty", "NOTIFY_SOCKET abstract socket is empty",
// "NOTIFY_SOCKET must start with '/' or '@': %q"; a name too long for an address is refused.
Result<UnixAddr> ResolveSocketAddr(std::string_view name);

}  // namespace velto::notify
