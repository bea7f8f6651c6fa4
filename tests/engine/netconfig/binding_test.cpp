// Binding for real: with a TUN device carrying the four half-default routes in the client
// namespace, a connect pinned by the binder's hook reaches the internet namespace through the
// veth, and the same connect without the hook sends its SYN into the TUN.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/format.h"
#include "engine/netconfig/binder.h"
#include "support/netns.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace velto::netconfig {
namespace {

using velto::testing::TestTun;
using velto::testing::Topology;

// Room for an address of either family. len is the size of the one stored, which bind and connect
// need, not the size of the storage.
struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Any family but AF_INET is treated as IPv6. The port comes in host order and is stored in network
// order; 0 leaves the choice to the kernel when the endpoint is bound.
Endpoint endpointOf(int family, const char* addr, uint16_t port) {
  Endpoint e;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr, &a->sin_addr);
    e.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr, &a->sin6_addr);
    e.len = sizeof(sockaddr_in6);
  }
  return e;
}

TEST(BindingForReal, PinnedConnectLeavesThroughTheVethUnpinnedOneEntersTheTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
  auto topo = Topology::Create();
  ASSERT_TRUE(topo) << topo.error().Message();
  Topology& t = **topo;
  auto tun = TestTun::Open(t.client(), "tun0");
  ASSERT_TRUE(tun) << tun.error().Message();
  // Two /1 routes cover a whole family and are more specific than the /0 default, so they win
  // without replacing it. A socket bound to the veth cannot use them and falls back to the default
  // route there.
  ASSERT_TRUE(
      t.client().RunBatch("route add 0.0.0.0/1 dev tun0\nroute add 128.0.0.0/1 dev tun0\n"
                          "route add ::/1 dev tun0\nroute add 8000::/1 dev tun0\n"));
  const int veth = t.IfIndex("veth0");
  // The binder refuses to bind to index 0, so a failed lookup has to stop the test here.
  ASSERT_GT(veth, 0);
  std::shared_ptr<Binder> binder = NewBinder();
  binder->Update(
      {DefaultRoute{4, "veth0", veth, "10.60.1.1"}, DefaultRoute{6, "veth0", veth, "fd60:1::1"}});

  for (int family : {AF_INET, AF_INET6}) {
    const char* host =
        family == AF_INET ? velto::testing::kInternetHostV4 : velto::testing::kInternetHostV6;
    const std::string where = family == AF_INET ? "IPv4" : "IPv6";
    // A listener in the internet namespace on its address outside every uplink's subnet.
    int listener = -1;
    uint16_t port = 0;
    // A socket stays in the namespace it was created in. The listener can therefore be accepted on
    // further down from a function that runs in the client's namespace.
    ASSERT_TRUE(velto::testing::RunInNamespace(&t.internet(), [&]() -> Status {
      listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      Endpoint e = endpointOf(family, host, 0);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&e.ss), e.len) != 0 ||
          ::listen(listener, 4) != 0) {
        return Fail(Error::New("listen"));
      }
      sockaddr_storage got{};
      socklen_t len = sizeof(got);
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&got), &len);
      // Reads back the port the kernel chose; the connects and the SYN filter below use it.
      port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
      return {};
    })) << where;
    const std::string address = netaddr::JoinHostPort(host, port);
    const Endpoint target = endpointOf(family, host, port);

    // Pinned: accepted in the internet namespace, bound to the veth.
    ASSERT_TRUE(velto::testing::RunInNamespace(&t.client(), [&]() -> Status {
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Must come before connect, which looks up the route and sends the SYN.
      Status hooked = binder->ControlDial("tcp", address, fd);
      if (!hooked) return hooked;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.ss), target.len) != 0) {
        // The error is built before the descriptor is closed, as close may overwrite errno.
        Error e = Error::FromCode(std::error_code(errno, std::generic_category()), "connect");
        ::close(fd);
        return Fail(e);
      }
      int bound = 0;
      socklen_t len = sizeof(bound);
      ::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len);
      EXPECT_EQ(bound, veth) << where;
      // The blocking connect has returned, so the handshake is done and the connection waits in
      // the listener's backlog. That is why one thread can play both ends.
      int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_GE(accepted, 0) << where;
      if (accepted >= 0) ::close(accepted);
      ::close(fd);
      return {};
    })) << where;

    // Unpinned: the routing table sends the SYN into the TUN, where the test reads it.
    ASSERT_TRUE(velto::testing::RunInNamespace(&t.client(), [&]() -> Status {
      // Nothing answers a SYN that enters the TUN. A blocking connect would wait for its timeout
      // before the test could read the packet, so EINPROGRESS is the expected result.
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target.ss), target.len);
      EXPECT_TRUE(rc != 0 && errno == EINPROGRESS) << where;
      // The device may carry other packets, such as the kernel's own IPv6 traffic, so the filter
      // waits for a TCP SYN with this port.
      Result<std::vector<uint8_t>> syn = (*tun)->ReadPacket(
          [&](const std::vector<uint8_t>& p) { return velto::testing::IsTCPSyn(p, port); });
      EXPECT_TRUE(syn) << where << ": " << (syn ? "" : syn.error().Message());
      ::close(fd);
      return {};
    })) << where;
    ::close(listener);
  }
}

}  // namespace
}  // namespace velto::netconfig
