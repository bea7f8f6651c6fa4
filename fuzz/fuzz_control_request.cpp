// Raw bytes from a client of the control socket, into the whole control server in this process
// (limits, request log, caller identity, authorisation, route shapes): the server answers with
// HTTP/1.1 or closes, never hangs, and still accepts the next client. The internal routes are
// left out: they stop the server (and a restart would start this program again).
//
// The server is tests/support's in-process daemon: no input reaches past this machine.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/inprocess_daemon.h"
#include "support/scripted_server_seams.h"
#include "support/unix_socket.h"

using namespace velto;

namespace {

velto::testing::InProcessDaemon& Daemon() {
  static velto::testing::InProcessDaemon* d = [] {
    // A restart would start this program again.
    auto* daemon = new velto::testing::InProcessDaemon(2, [](compose::DaemonOptions& o) {
      velto::testing::Scripted(o).newSelfRestartCommand =
          []() -> Result<std::unique_ptr<control::server::selfRestartCommand>> {
        return Fail(Error::New("no restart while fuzzing"));
      };
    });
    // Stopped at exit before the statics it uses, which were all made before this point.
    std::atexit([] { Daemon().Stop(); });
    return daemon;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velto::testing::InProcessDaemon& d = Daemon();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find("/internal/") != std::string_view::npos) return 0;
  int fd = velto::testing::ConnectUnix(d.addr);
  if (fd < 0) std::abort();  // the server no longer accepts
  timeval limit{10, 0};      // a reply slower than this is a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) std::abort();  // hung
      break;  // reset by the server after an error reply
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
