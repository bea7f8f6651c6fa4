#include "sockets/socketopt/socketopt.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/unicode.h"

namespace velto::socketopt {

namespace {
bool IsTCPNetwork(std::string_view network) { return network.starts_with("tcp"); }

void SetInt(int fd, int level, int opt, int v) { (void)setsockopt(fd, level, opt, &v, sizeof v); }
}  // namespace

std::pair<TCPFastOpenMode, bool> NormalizeTCPFastOpenMode(std::string_view text) {
  std::string m = unicode::ToLower(unicode::TrimSpace(text));
  if (m.empty() || m == kFastOpenAuto) return {std::string(kFastOpenAuto), true};
  if (m == kFastOpenOn || m == kFastOpenOff) return {m, true};
  return {"", false};
}

bool ClientTCPFastOpenConnectEnabled(const TCPFastOpenMode&) { return false; }

bool CanMarkSockets() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  uint32_t mark = kServiceSocketMark;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  ::close(fd);
  return ok;
}

SocketControlFunc ServiceMarkControl() {
  return [](std::string_view network, std::string_view, int fd) -> Status {
    if (!network.starts_with("tcp") && !network.starts_with("udp") && !network.starts_with("ip")) {
      return {};
    }
    uint32_t mark = kServiceSocketMark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return Fail(
          Error::FromCode(std::error_code(errno, std::generic_category()), "mark daemon socket"));
    }
    return {};
  };
}

SocketControlFunc ChainSocketControl(SocketControlFunc first, SocketControlFunc second) {
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)](
             std::string_view network, std::string_view address, int fd) -> Status {
    if (Status st = first(network, address, fd); !st) return st;
    return second(network, address, fd);
  };
}

SocketControlFunc WrapClientTCPControlWithOptions(SocketControlFunc control,
                                                  ClientTCPOptions options) {
  return [control = std::move(control), mode = std::move(options.FastOpenMode)](
             std::string_view network, std::string_view address, int fd) -> Status {
    if (control) {
      if (Status st = control(network, address, fd); !st) return st;
    }
    (void)ApplyClientTCPControlWithOptions(network, address, fd, mode);
    return {};
  };
}

Status ApplyClientTCPControlWithOptions(std::string_view network, std::string_view, int fd,
                                        const TCPFastOpenMode&) {
  if (!IsTCPNetwork(network) || fd < 0) return {};
  if (fcntl(fd, F_GETFD) < 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "raw control"));
  }
  return {};
}

KeepAliveConfig ClientKeepAlive(Time now) {
  int64_t n = now.UnixNano();
  KeepAliveConfig k;
  k.Idle = std::chrono::seconds(40 + (std::llabs(n % 9) - 4));
  k.Interval = std::chrono::seconds(20 + (std::llabs((n / 97) % 7) - 3));
  k.Count = 5;
  return k;
}

void ConfigureClientTCPConn(std::string_view network, int fd, Clock& clock) {
  if (!IsTCPNetwork(network) || fd < 0) return;
  int type = 0, proto = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
  len = sizeof proto;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 || proto != IPPROTO_TCP) return;
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  KeepAliveConfig k = ClientKeepAlive(clock.Now());
  int idle = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(k.Idle).count());
  int intvl =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(k.Interval).count());
  SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  bool ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.Count, sizeof k.Count) == 0;
  if (!ok) {
    // Fall back to keep-alive with the idle time as its period.
    SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
    SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, idle);
  }
}

std::function<void()> ApplyClientTCPHandshakeDeadline(const Context& ctx, DeadlineConn* conn) {
  std::optional<MonoTime> d = ctx.Deadline();
  if (conn == nullptr || !d) return [] {};
  conn->SetDeadline(d);
  return [conn] { conn->SetDeadline(std::nullopt); };
}

Result<TCPHandshakeWaitResult> WaitClientTCPEstablishedWithResult(const Context&, int) {
  return TCPHandshakeWaitResult{false};
}

}  // namespace velto::socketopt
