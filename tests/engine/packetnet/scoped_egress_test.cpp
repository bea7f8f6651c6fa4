// The scoped egress dialer in the test topology: a listener in the internet namespace sees which
// uplink a connection came from (its source address), and the socket reports the interface it
// is pinned to.
#include "engine/packetnet/scoped_egress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "base/format.h"
#include "support/netns.h"

namespace velto::packetnet {
namespace {

namespace asio = boost::asio;
using testing::kInternetHostV4;
using testing::kInternetHostV6;

// Dials TCP and UDP through a scoped egress runtime from a client namespace with two uplinks and
// checks both ends: options read from the client's socket, and the source address seen in the
// internet namespace. The fixture prepares an IPv4 route over the second uplink, while the system
// prefers the first, so a pinned socket can be told from an unpinned one. Each successful TCP dial
// to a listener is followed by one accept, which keeps the accept queues in step with the checks.
// intOption gives -1 on failure, which differs from the 0 of an unpinned socket.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

class ScopedEgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::Topology>> t =
        testing::Topology::Create({.second_uplink = true});
    // A fatal failure here leaves SetUp at once and the test body is not run, but TearDown still
    // is, so it has to cope with a null loop and descriptors of -1.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    topo = std::move(*t);
    listen4 = listenIn(AF_INET, kInternetHostV4, port4);
    listen6 = listenIn(AF_INET6, kInternetHostV6, port6);
    ASSERT_GE(listen4, 0);
    ASSERT_GE(listen6, 0);
    loop = std::make_unique<testing::NamespaceLoop>(&topo->client());
    second = topo->uplinks()[1];
    // Only an IPv4 route is prepared; the tests pass no IPv6 one, which is what makes the lenient
    // and strict IPv6 cases differ.
    secondRoute = {.Family = 4,
                   .IfName = second.dev,
                   .IfIndex = topo->IfIndex(second.dev),
                   .Gateway = second.peer_v4};
  }
  void TearDown() override {
    loop.reset();
    if (listen4 >= 0) ::close(listen4);
    if (listen6 >= 0) ::close(listen6);
  }

  // A listening TCP socket in the internet namespace.
  int listenIn(int family, const char* addr, uint16_t& port) {
    // A socket belongs to the namespace it was created in, so the descriptor can be carried out of
    // the callback and used by the test while still listening in the internet namespace.
    int fd = -1;
    Status st = testing::RunInNamespace(&topo->internet(), [&]() -> Status {
      fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Zeroing also leaves the port at 0, so the kernel picks a free one at bind.
      sockaddr_storage ss{};
      socklen_t len = 0;
      asio::ip::address ip = asio::ip::make_address(addr);
      if (family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        auto b = ip.to_v4().to_bytes();
        std::memcpy(&s->sin_addr, b.data(), 4);
        len = sizeof(sockaddr_in);
      } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        auto b = ip.to_v6().to_bytes();
        std::memcpy(&s->sin6_addr, b.data(), 16);
        len = sizeof(sockaddr_in6);
      }
      // The kernel completes handshakes into the backlog, so a dial can succeed before anyone
      // accepts; the tests rely on this by dialing first and accepting afterwards.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "listen"));
      }
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
      return {};
    });
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return fd;
  }
  // The source address of the next connection the listener accepts.
  std::string acceptedFrom(int listener) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // Blocks until a connection is queued, so call it only after a successful dial. Connections
    // come out in order; a dial left without its accept would make the next check see the older
    // peer.
    int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) return "accept failed";
    ::close(c);
    char buf[64] = {};
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf));
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf));
    }
    return buf;
  }
  std::string to4() { return Sprintf("%s:%d", kInternetHostV4, port4); }
  std::string to6() { return Sprintf("[%s]:%d", kInternetHostV6, port6); }

  using Conn = Result<std::shared_ptr<veltosocks::NetConn>>;
  // Runs the lenient dial on the client namespace's loop and waits for it: without a usable route
  // it still connects, unbound.
  Conn dial(windowsScopedEgressDialer& d, const std::string& addr) {
    return loop->Run(d.DialContext(Context::Background(), loop->strand(), "tcp", addr));
  }
  // The strict counterpart of dial: without a usable route for the family it returns an error
  // instead of going unbound.
  Conn probe(windowsScopedEgressDialer& d, const std::string& addr) {
    return loop->Run(d.DialProbe(Context::Background(), loop->strand(), "tcp", addr));
  }

  SystemClock clock;
  std::unique_ptr<testing::Topology> topo;
  // Built from a pointer into topo, so it is declared after topo and destroyed before it.
  std::unique_ptr<testing::NamespaceLoop> loop;
  int listen4 = -1, listen6 = -1;
  uint16_t port4 = 0, port6 = 0;
  testing::Uplink second;
  netmon::DefaultRoute secondRoute;
};

TEST_F(ScopedEgressTest, PinnedToThePrimaryOfTheFamilyLenientlyOrStrictly) {
  Result<std::shared_ptr<windowsScopedEgressRuntime>> rt =
      startScopedEgressRuntime(Context::Background(), "velto0", secondRoute, std::nullopt, clock);
  ASSERT_TRUE(rt.has_value());
  windowsScopedEgressDialer& d = *(*rt)->NetworkDialer();

  // IPv4: pinned to the second uplink, though the system's default is the first.
  Conn c = dial(d, to4());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(intOption((*c)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX), secondRoute.IfIndex);
  EXPECT_EQ(intOption((*c)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption((*c)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  // The option alone shows what was asked for; the peer's view of the source address shows that
  // the traffic really took the second uplink.
  EXPECT_EQ(acceptedFrom(listen4), second.v4);
  Conn p = probe(d, to4());
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(intOption((*p)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX), secondRoute.IfIndex);
  EXPECT_EQ(intOption((*p)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(intOption((*p)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(acceptedFrom(listen4), second.v4);

  // IPv6 without an IPv6 primary: the lenient dial goes unbound (the system's first uplink),
  // the probe fails.
  Conn c6 = dial(d, to6());
  ASSERT_TRUE(c6.has_value()) << c6.error().Message();
  EXPECT_EQ(intOption((*c6)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  EXPECT_EQ(acceptedFrom(listen6), topo->uplinks()[0].v6);
  Conn p6 = probe(d, to6());
  ASSERT_FALSE(p6.has_value());
  // Matching the text tells a refusal for lack of a route from an ordinary connection error.
  EXPECT_NE(p6.error().Message().find("scoped probe has no bindable primary route"),
            std::string::npos)
      << p6.error().Message();

  EXPECT_TRUE(d.SupportsAddr(asio::ip::make_address("198.51.100.1")));
  EXPECT_TRUE(d.SupportsAddr(asio::ip::make_address("::ffff:198.51.100.1")));
  EXPECT_FALSE(d.SupportsAddr(asio::ip::make_address("2001:db8::1")));
  // A default-constructed address is the IPv4 unspecified address; it is refused although an IPv4
  // route exists.
  EXPECT_FALSE(d.SupportsAddr(asio::ip::address()));

  // A packet socket is pinned leniently too.
  Result<asio::ip::udp::socket> u =
      d.ListenPacket(Context::Background(), loop->strand(), "udp4", "0.0.0.0:0");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  // The wildcard bind address names no interface, so the index read here can only come from the
  // dialer.
  EXPECT_EQ(intOption(u->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX), secondRoute.IfIndex);
}

// Keeps one dialer while its runtime's routes change, so the dials show that an update reaches a
// dialer already handed out.
TEST_F(ScopedEgressTest, UpdatesIndexZeroAndClose) {
  Result<std::shared_ptr<windowsScopedEgressRuntime>> rt =
      startScopedEgressRuntime(Context::Background(), "velto0", secondRoute, std::nullopt, clock);
  ASSERT_TRUE(rt.has_value());
  windowsScopedEgressDialer& d = *(*rt)->NetworkDialer();

  // No routes at all: nothing is supported, lenient dials are unbound.
  ASSERT_TRUE((*rt)->UpdatePrimary(Context::Background(), {}));
  for (const char* a : {"198.51.100.1", "::ffff:198.51.100.1", "2001:db8::1", "0.0.0.0"}) {
    EXPECT_FALSE(d.SupportsAddr(asio::ip::make_address(a))) << a;
  }
  Conn c = dial(d, to4());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(intOption((*c)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  EXPECT_EQ(acceptedFrom(listen4), topo->uplinks()[0].v4);

  // A route with index 0 is no route: unbound, and the probe fails.
  netmon::DefaultRoute zero = secondRoute;
  // Name and gateway stay as they were and only the index is cleared. Binding a socket to index 0
  // means no binding on Linux, so such a route cannot pin anything.
  zero.IfIndex = 0;
  ASSERT_TRUE((*rt)->UpdatePrimary(Context::Background(), {zero, std::nullopt}));
  c = dial(d, to4());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(intOption((*c)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  EXPECT_EQ(acceptedFrom(listen4), topo->uplinks()[0].v4);
  Conn p = probe(d, to4());
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("scoped probe has no bindable primary route"),
            std::string::npos);

  // After Close the dialer still dials, with the routes it had last.
  ASSERT_TRUE((*rt)->UpdatePrimary(Context::Background(), {secondRoute, std::nullopt}));
  // The usable route is put back before closing: had Close dropped it, the dial would leave by the
  // first uplink and the source address would differ.
  ASSERT_TRUE((*rt)->Close());
  c = dial(d, to4());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(acceptedFrom(listen4), second.v4);
}

// The tunnel client dials its UDP association through the same dialer: "udp" gives a connected
// UDP socket, pinned like the TCP ones, whose datagrams leave by the second uplink.
TEST_F(ScopedEgressTest, AUDPDialIsAConnectedUDPSocketPinnedToThePrimary) {
  Result<std::shared_ptr<windowsScopedEgressRuntime>> rt =
      startScopedEgressRuntime(Context::Background(), "velto0", secondRoute, std::nullopt, clock);
  ASSERT_TRUE(rt.has_value());
  windowsScopedEgressDialer& d = *(*rt)->NetworkDialer();
  int receiver = -1;
  uint16_t port = 0;
  Status st = testing::RunInNamespace(&topo->internet(), [&]() -> Status {
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kInternetHostV4, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&a), len) != 0)
      return Fail(Error::New("bind"));
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  Conn c = loop->Run(d.DialContext(Context::Background(), loop->strand(), "udp",
                                   Sprintf("%s:%d", kInternetHostV4, port)));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(intOption((*c)->NativeHandle(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(intOption((*c)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX), secondRoute.IfIndex);
  const std::string text = "datagram";
  // Write takes no destination, so it works only because the dial connected the socket to the
  // receiver.
  Result<size_t> wrote =
      loop->Run((*c)->Write(Context::Background(),
                            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // Stop here on failure, since recvfrom below would otherwise wait for a datagram that was not
  // sent.
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();

  char buf[64] = {};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(receiver, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  ::close(receiver);
  ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
  char addr[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  EXPECT_EQ(std::string(addr), second.v4);
  (void)(*c)->Close();
}

}  // namespace
}  // namespace velto::packetnet
