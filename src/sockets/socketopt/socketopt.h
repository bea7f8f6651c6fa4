// Client TCP settings of the tunnel client: the fast-open preference, no-delay and keep-alive on
// every upstream connection, and the handshake deadline taken from the caller's context.
// Functions work on native socket handles (an Asio socket's native_handle()); all are safe from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velto::socketopt {

using TCPFastOpenMode = std::string;  // "auto", "on" or "off"
inline constexpr std::string_view kFastOpenAuto = "auto";
inline constexpr std::string_view kFastOpenOn = "on";
inline constexpr std::string_view kFastOpenOff = "off";

struct ClientTCPOptions {
  TCPFastOpenMode FastOpenMode;
};

struct TCPHandshakeWaitResult {
  bool Waited = false;
};

struct KeepAliveConfig {
  bool Enable = true;
  Duration Idle{};
  Duration Interval{};
  int Count = 0;
};

// A hook run on a socket after it is made and before it connects or binds.
using SocketControlFunc =
    std::function<Status(std::string_view network, std::string_view address, int fd)>;

// The mark every inet socket of the daemon carries (SO_MARK): the kill switch and the DNS guard
// let the daemon's own traffic through by it. Setting it needs CAP_NET_ADMIN.
inline constexpr uint32_t kServiceSocketMark = 0x56454c54;
// Whether this process may mark its sockets (checked once, on a throw-away socket).
bool CanMarkSockets();
// The hook that marks a socket of an inet network ("tcp*", "udp*", "ip*") with
// kServiceSocketMark; other networks are left alone. A failure to mark aborts the dial or bind.
SocketControlFunc ServiceMarkControl();
// Runs first, then second; the first error aborts. Either may be empty.
SocketControlFunc ChainSocketControl(SocketControlFunc first, SocketControlFunc second);

// Trimmed and lower-cased; empty is "auto". ok is false for anything but auto, on and off.
std::pair<TCPFastOpenMode, bool> NormalizeTCPFastOpenMode(std::string_view text);
// The client never connects with fast open: the Windows stack it was built for cannot.
bool ClientTCPFastOpenConnectEnabled(const TCPFastOpenMode& mode);

// Runs control first (its error aborts), then the client options, whose result is ignored.
SocketControlFunc WrapClientTCPControlWithOptions(SocketControlFunc control,
                                                  ClientTCPOptions options);
// Sets nothing before connecting; reports whether the raw socket can be reached.
Status ApplyClientTCPControlWithOptions(std::string_view network, std::string_view address, int fd,
                                        const TCPFastOpenMode& mode);

// Idle 36..44 s and interval 17..23 s, jittered by the clock's time; 5 probes.
KeepAliveConfig ClientKeepAlive(Time now);
// No-delay and keep-alive on a connected TCP socket of a "tcp*" network; anything else is left
// alone. Errors are ignored.
void ConfigureClientTCPConn(std::string_view network, int fd, Clock& clock);

// A connection whose reads and writes can be bounded by a deadline (none clears it).
class DeadlineConn {
 public:
  virtual ~DeadlineConn() = default;
  virtual void SetDeadline(std::optional<MonoTime> deadline) = 0;
};
// Bounds the connection by the context's deadline; the returned function clears it again.
std::function<void()> ApplyClientTCPHandshakeDeadline(const Context& ctx, DeadlineConn* conn);
// Never waits.
Result<TCPHandshakeWaitResult> WaitClientTCPEstablishedWithResult(const Context& ctx, int fd);

}  // namespace velto::socketopt
