/*
 * Sets client TCP options on real loopback sockets and reads them back from the kernel. Keep-alive
 * times depend on the clock, so a fake clock makes the expected numbers exact. The tests without
 * the fixture cover the fast-open mode text, the order of the caller's hook and the option step,
 * and a handshake deadline that is set and later cleared on a recording connection.
 */
#include "sockets/socketopt/socketopt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace velto::socketopt {
namespace {

// A failed read is recorded as a test failure here, because the -1 it returns would satisfy
// callers that only check for a nonzero value.
int Get(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

// A connected loopback TCP pair; the client end is returned, both are closed by the fixture.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    // Binding to port 0 let the kernel choose a port; it has to be read back into the address
    // before connecting.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    // No accept is needed: the kernel completes the handshake and keeps the connection in the
    // listen backlog.
    ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
  }
  void TearDown() override {
    close(client_);
    close(listener_);
    close(udp_);
  }
  // With -1 as the start value, TearDown after a SetUp that stopped early just gets an error from
  // close instead of closing some other descriptor.
  int listener_ = -1, client_ = -1, udp_ = -1;
};

TEST_F(Loopback, ConfigureClientTCPConnReadsBack) {
  struct Case {
    int64_t unix_nano;
    int idle, interval;
  };
  // n multiple of 9 and n/97 multiple of 7: the lowest values; the extremes the other way.
  for (const Case& c :
       std::vector<Case>{{6111LL * 1000003, 36, 17}, {1000070, 44, 23}, {-1000070, 44, 23}}) {
    // 6111 is 9*7*97, so both remainders are 0, giving 36 and 17. For 1000070 the remainder by 9
    // is 8, and 1000070/97 = 10310 leaves 6 by 7, giving 44 and 23. A time before the epoch must
    // give the same as its positive twin.
    KeepAliveConfig k = ClientKeepAlive(Time::FromUnixNano(c.unix_nano));
    EXPECT_EQ(k.Idle, std::chrono::seconds(c.idle)) << c.unix_nano;
    EXPECT_EQ(k.Interval, std::chrono::seconds(c.interval)) << c.unix_nano;
    EXPECT_EQ(k.Count, 5);
  }
  // This is the instant of the first row, so 36 and 17 are the values to find on the socket.
  FakeClock clock(Time::FromUnixNano(6111LL * 1000003));
  EXPECT_EQ(Get(client_, IPPROTO_TCP, TCP_NODELAY), 0);
  ConfigureClientTCPConn("tcp6", client_, clock);
  EXPECT_NE(Get(client_, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(Get(client_, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(Get(client_, IPPROTO_TCP, TCP_KEEPIDLE), 36);
  EXPECT_EQ(Get(client_, IPPROTO_TCP, TCP_KEEPINTVL), 17);
  EXPECT_EQ(Get(client_, IPPROTO_TCP, TCP_KEEPCNT), 5);
}

TEST_F(Loopback, ConfigureLeavesOtherSocketsAlone) {
  // Here the socket could take the options and the network name alone rules it out; the second
  // call reverses that.
  ConfigureClientTCPConn("udp", client_, SystemClock::Default());
  EXPECT_EQ(Get(client_, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(Get(client_, SOL_SOCKET, SO_KEEPALIVE), 0);
  ConfigureClientTCPConn("tcp", udp_, SystemClock::Default());  // not a TCP socket
  EXPECT_EQ(Get(udp_, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(SocketOpt, FastOpenMode) {
  struct Case {
    std::string in, mode;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"  On ", "on", true},
                                         {"", "auto", true},
                                         {"AUTO", "auto", true},
                                         {"off", "off", true},
                                         {"yes", "", false}}) {
    EXPECT_EQ(NormalizeTCPFastOpenMode(c.in), std::make_pair(c.mode, c.ok)) << c.in;
    // Connecting with fast open stays disabled for every mode, "on" included.
    EXPECT_FALSE(ClientTCPFastOpenConnectEnabled(c.mode));
  }
}

TEST(SocketOpt, ControlWrapperRunsHookFirst) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::vector<std::string> calls;
  auto ok = WrapClientTCPControlWithOptions(
      [&](std::string_view n, std::string_view a, int) -> Status {
        calls.push_back(std::string(n) + " " + std::string(a));
        return {};
      },
      {"auto"});
  EXPECT_TRUE(ok("tcp", "127.0.0.1:1", fd));
  EXPECT_EQ(calls, (std::vector<std::string>{"tcp 127.0.0.1:1"}));
  // The hook's error must come back unchanged, with no text added around it.
  auto failing = WrapClientTCPControlWithOptions(
      [](std::string_view, std::string_view, int) -> Status { return Fail(Error::New("bind")); },
      {"auto"});
  EXPECT_EQ(failing("tcp", "x", fd).error().Message(), "bind");
  EXPECT_TRUE(WrapClientTCPControlWithOptions(nullptr, {})("tcp", "x", fd));
  close(fd);
  // A descriptor nothing can hold: one past the limit of open files. The number just closed is
  // no such thing, another thread of the process (the clock's) can be given it at once.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Descriptors count from 0, so the limit itself is the first number out of range. The cap
  // matters when the limit is unlimited and would not fit an int.
  const int unreachable = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  // The option step reports a socket that cannot be reached; the wrapper ignores it.
  EXPECT_FALSE(ApplyClientTCPControlWithOptions("tcp", "x", unreachable, "auto"));
  // A network other than TCP returns success without needing the descriptor, so the same bad
  // number passes.
  EXPECT_TRUE(ApplyClientTCPControlWithOptions("udp", "x", unreachable, "auto"));
  EXPECT_TRUE(WrapClientTCPControlWithOptions(nullptr, {})("tcp", "x", unreachable));
}

TEST(SocketOpt, HandshakeDeadline) {
  struct Conn : DeadlineConn {
    std::vector<std::optional<MonoTime>> set;
    void SetDeadline(std::optional<MonoTime> d) override { set.push_back(d); }
  } conn;
  // The returned function is called at once, so neither setting nor restoring may touch the
  // connection.
  ApplyClientTCPHandshakeDeadline(Context::Background(), &conn)();
  EXPECT_TRUE(conn.set.empty()) << "no deadline: nothing to do";
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock);
  auto restore = ApplyClientTCPHandshakeDeadline(ctx, &conn);
  ASSERT_EQ(conn.set.size(), 1u);
  EXPECT_EQ(conn.set[0], ctx.Deadline());
  restore();
  ASSERT_EQ(conn.set.size(), 2u);
  // Restoring clears the deadline altogether; an empty optional means none.
  EXPECT_FALSE(conn.set[1].has_value());
  // A null connection is accepted and still yields a function that can be called.
  ApplyClientTCPHandshakeDeadline(ctx, nullptr)();
  EXPECT_FALSE(WaitClientTCPEstablishedWithResult(ctx, -1)->Waited);
  cancel();
}

}  // namespace
}  // namespace velto::socketopt
