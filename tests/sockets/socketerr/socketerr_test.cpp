#include "sockets/socketerr/socketerr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/format.h"

namespace velto::socketerr {
namespace {

Error Errno(int e) { return Error::FromCode(std::error_code(e, std::system_category()), "op"); }
// The way an I/O layer reports it: wrapped a few levels deep.
Error Wrapped(Error e) { return errors::Errorf("dial tcp: %w", errors::Errorf("connect: %w", e)); }

std::string Classes(const Error& e) {
  std::string s;
  if (Canceled(e)) s += "canceled ";
  if (Timeout(e)) s += "timeout ";
  if (Refused(e)) s += "refused ";
  if (Reset(e)) s += "reset ";
  if (Unreachable(e)) s += "unreachable ";
  if (NetworkDown(e)) s += "down ";
  if (TooLarge(e)) s += "toolarge ";
  if (Denied(e)) s += "denied ";
  return s;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Errors produced by real sockets on loopback.
TEST(SocketErr, RealErrnoCases) {
  // Refused: a loopback port with nobody listening (bound and released to find a free one).
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(Classes(Wrapped(Errno(errno))), "refused ");
  close(s);

  // Reset: the peer aborts the connection (linger 0), then we write.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in la = Loopback(0);
  bind(l, reinterpret_cast<sockaddr*>(&la), sizeof la);
  listen(l, 1);
  len = sizeof la;
  getsockname(l, reinterpret_cast<sockaddr*>(&la), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  int peer = accept(l, nullptr, nullptr);
  linger lg{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer);
  // The reset has arrived once the socket reports the hang-up.
  pollfd pf{c, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 30000), 1);
  char buf[16] = {};
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (send(c, buf, sizeof buf, MSG_NOSIGNAL) < 0) err = errno;
  }
  EXPECT_TRUE(err == ECONNRESET || err == EPIPE) << err;
  EXPECT_EQ(Classes(Wrapped(Errno(err))), "reset ");
  close(c);
  close(l);

  // Unreachable: a source address this machine does not have; a socket that is not connected.
  int u = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in foreign{};
  foreign.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &foreign.sin_addr);
  ASSERT_NE(bind(u, reinterpret_cast<sockaddr*>(&foreign), sizeof foreign), 0);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  EXPECT_EQ(Classes(Errno(errno)), "unreachable ");
  sockaddr_in peer_addr{};
  len = sizeof peer_addr;
  ASSERT_NE(getpeername(u, reinterpret_cast<sockaddr*>(&peer_addr), &len), 0);
  EXPECT_EQ(Classes(Errno(errno)), "unreachable ");
  close(u);

  // Too large: a UDP datagram above the IPv4 limit.
  int d = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in da = Loopback(9);
  std::vector<char> huge(70000);
  ASSERT_LT(sendto(d, huge.data(), huge.size(), 0, reinterpret_cast<sockaddr*>(&da), sizeof da), 0);
  EXPECT_EQ(Classes(Errno(errno)), "toolarge ");
  close(d);
}

TEST(SocketErr, ClassTable) {
  struct Case {
    Error err;
    std::string classes;
  };
  std::vector<Case> cases = {
      {Error(), ""},
      {Error::New("connection refused"), ""},  // text is never matched
      {Wrapped(ErrCanceled), "canceled "},
      {Wrapped(ErrDeadlineExceeded), "timeout "},
      {Wrapped(ErrIODeadline), "timeout "},
      {Errno(ETIMEDOUT), "timeout "},
      {Errno(ENETUNREACH), "unreachable "},
      {Errno(EHOSTUNREACH), "unreachable "},
      {Errno(ENETDOWN), "down "},
      {Errno(EHOSTDOWN), "down "},
      {Errno(EACCES), "denied "},
      {Errno(EPERM), "denied "},
      {Error::FromCode(std::make_error_code(std::errc::connection_refused)), "refused "},
      {Wrapped(Error::FromCode(WindowsError(10060))), "timeout "},
      {Wrapped(Error::FromCode(WindowsError(10061))), "refused "},
      {Error::FromCode(WindowsError(1225)), "refused "},
      {Error::FromCode(WindowsError(10053)), "reset "},
      {Error::FromCode(WindowsError(10052)), "reset "},
      {Error::FromCode(WindowsError(1232)), "unreachable "},
      {Error::FromCode(WindowsError(10050)), "down "},
      {Error::FromCode(WindowsError(10040)), "toolarge "},
      {Error::FromCode(WindowsError(5)), "denied "},
      {Error::FromCode(WindowsError(10013)), "denied "},
      {Error::FromCode(WindowsError(ECONNREFUSED)), ""},  // a Windows 111 is not ECONNREFUSED
      // Several causes: each is looked at.
      {errors::Errorf("%w; %w", Error::New("x"), Errno(ECONNRESET)), "reset "},
  };
  for (const Case& c : cases) EXPECT_EQ(Classes(c.err), c.classes) << c.err.Message();
}

}  // namespace
}  // namespace velto::socketerr
