// The binder's hooks without a kernel route: how a socket's family is told, when the lenient and
// the strict hook bind, refuse or leave a socket alone, and the values the index is written as.
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "engine/netconfig/binder.h"
#include "engine/netconfig/control_plane.h"

namespace velto::netconfig {
namespace {

DefaultRoute route(AddressFamily f, const char* name, int index) {
  return DefaultRoute{f, name, index, f == 4 ? "10.0.0.1" : "fd00::1"};
}

// Records which route each bind was given.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  socketBindFunc func() {
    return [this](std::string_view network, std::string_view, const DefaultRoute& r, int) {
      std::lock_guard lk(mu);
      seen.push_back(std::string(network) + " " + r.IfName);
      return Status{};
    };
  }
};

TEST(Binder, LenientAndStrictHooks) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);  // a descriptor that is no socket: setsockopt refuses it
  struct Case {
    const char* where;
    const char* network;
    const char* address;
    Primary primary;
    int fd;
    const char* lenient;  // "" success
    const char* strict;
  } cases[] = {
      {"a host name has no family",
       "tcp",
       "example.com:443",
       {route(4, "eth0", 7), {}},
       pipefd[0],
       "",
       "scoped probe requires a numeric socket family"},
      {"a family without a route",
       "tcp",
       "192.0.2.1:80",
       {{}, route(6, "eth0", 7)},
       pipefd[0],
       "",
       "scoped probe has no bindable primary route"},
      {"index 0",
       "tcp6",
       "[2001:db8::1]:443",
       {{}, route(6, "eth0", 0)},
       pipefd[0],
       "",
       "scoped probe has no bindable primary route"},
      {"no socket",
       "tcp",
       "192.0.2.1:80",
       {route(4, "eth0", 7), {}},
       -1,
       "raw socket connection is required",
       "raw socket connection is required"},
      {"setsockopt fails",
       "udp",
       "192.0.2.1:53",
       {route(4, "eth0", 7), {}},
       pipefd[0],
       "bind socket to primary route: bind socket to interface index 7: socket operation on "
       "non-socket",
       "bind socket to primary route: bind socket to interface index 7: socket operation on "
       "non-socket"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Binder> b = NewBinder();
    b->Update(c.primary);
    for (bool strict : {false, true}) {
      Status st = strict ? BoundDialControl(b)(c.network, c.address, c.fd)
                         : b->ControlDial(c.network, c.address, c.fd);
      const std::string want = strict ? c.strict : c.lenient;
      EXPECT_EQ(st ? std::string() : st.error().Message(), want) << c.where << " strict=" << strict;
    }
    Status listen = b->ControlListen(c.network, c.address, c.fd);
    EXPECT_EQ(listen ? std::string() : listen.error().Message(), c.lenient) << c.where;
  }
  ::close(pipefd[0]);
  ::close(pipefd[1]);

  EXPECT_EQ(BoundDialControl(nullptr)("tcp", "192.0.2.1:1", 3).error().Message(),
            "scoped probe binder is unavailable");
  struct otherBinder final : Binder {
    Status ControlDial(std::string_view, std::string_view, int) override { return {}; }
    Status ControlListen(std::string_view, std::string_view, int) override { return {}; }
    Primary Snapshot() override { return {}; }
    void Update(const Primary&) override {}
  };
  EXPECT_EQ(
      BoundDialControl(std::make_shared<otherBinder>())("tcp", "192.0.2.1:1", 3).error().Message(),
      "scoped probe binder is unavailable");
  EXPECT_EQ(BindSocketToInterface(3, 0, false).error().Message(), "interface index is required");
  EXPECT_EQ(bindSocketToPrimaryRoute("tcp", "", route(4, "eth0", 0), 3).error().Message(),
            "primary route interface index is required");
}

TEST(Binder, FamilyOfASocket) {
  struct Case {
    const char* network;
    const char* address;
    std::optional<AddressFamily> want;
  } cases[] = {
      {"ip4:icmp", "::", 4},  // the network's name alone decides
      {"ip6:ipv6-icmp", "0.0.0.0", 6},
      {"TCP4", "", 4},
      {"udp6", "", 6},
      {"udp", "[::ffff:192.0.2.1]:53", 6},  // a mapped address is IPv6 here
      {"tcp", "192.0.2.1:80", 4},
      {"tcp", "[fe80::1%eth0]:80", 6},
      {"tcp", "2001:db8::1", 6},
      {"tcp", "192.0.2.1", 4},
      {"tcp", "example.com:80", std::nullopt},
      {"unix", "/run/x.sock", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socketAddressFamily(c.network, c.address), c.want) << c.network << " " << c.address;
  }
}

TEST(Binder, UpdateSnapshotAndNewSockets) {
  Recorder rec;
  std::shared_ptr<Binder> b = newBinder(rec.func());
  EXPECT_TRUE(b->Snapshot().IsZero());
  ASSERT_TRUE(b->ControlDial("tcp", "192.0.2.1:80", 5));  // no routes: nothing bound
  b->Update({route(4, "eth0", 2), route(6, "eth0", 2)});
  ASSERT_TRUE(b->ControlDial("tcp", "192.0.2.1:80", 5));
  ASSERT_TRUE(b->ControlListen("ip6:ipv6-icmp", "::", 5));
  b->Update({route(4, "wlan0", 3), {}});
  ASSERT_TRUE(b->ControlDial("tcp", "192.0.2.1:80", 5));
  ASSERT_TRUE(b->ControlDial("tcp", "[2001:db8::1]:80", 5));  // no IPv6 route any more
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"tcp eth0", "ip6:ipv6-icmp eth0", "tcp wlan0"}));

  Primary copy = b->Snapshot();
  copy.IPv4->IfName = "changed";
  copy.IPv6 = route(6, "x", 9);
  EXPECT_EQ(b->Snapshot().IPv4->IfName, "wlan0");
  EXPECT_FALSE(b->Snapshot().IPv6);
}

TEST(Binder, WindowsOptionValues) {
  EXPECT_EQ(windowsIPv4UnicastIFValue(12), (std::array<uint8_t, 4>{0x00, 0x00, 0x00, 0x0C}));
  EXPECT_EQ(windowsIPv6UnicastIFValue(12), (std::array<uint8_t, 4>{0x0C, 0x00, 0x00, 0x00}));
  EXPECT_EQ(windowsIPv4UnicastIFValue(0x01020304),
            (std::array<uint8_t, 4>{0x01, 0x02, 0x03, 0x04}));
}

TEST(ControlPlaneDialerState, SwitchesAndSupport) {
  namespace ip = boost::asio::ip;
  ControlPlaneDialerState d;
  // Before any tunnel: no hook, every family.
  EXPECT_FALSE(d.DialHook());
  EXPECT_FALSE(d.ListenHook());
  EXPECT_TRUE(d.SupportsAddr(ip::make_address("192.0.2.1")));
  EXPECT_TRUE(d.SupportsAddr(ip::make_address("2001:db8::1")));
  EXPECT_FALSE(d.SupportsAddr(ip::address()));

  // On with an IPv4 primary: the previous state comes back, IPv6 is not supported.
  controlPlaneBindState before = d.setState(true, route(4, "eth0", 2), std::nullopt);
  EXPECT_EQ(before, controlPlaneBindState{});
  EXPECT_TRUE(d.Active());
  EXPECT_TRUE(d.DialHook());
  EXPECT_TRUE(d.SupportsAddr(ip::make_address("::ffff:192.0.2.1")));
  EXPECT_FALSE(d.SupportsAddr(ip::make_address("2001:db8::1")));
  EXPECT_FALSE(d.SupportsAddr(ip::address()));
  // An IPv6 dial proceeds unpinned: the lenient hook leaves it alone.
  EXPECT_TRUE(d.DialHook()("tcp", "[2001:db8::1]:443", -1));

  // Off ignores the routes; restoring the first state leaves it inactive and empty.
  controlPlaneBindState on = d.setState(false, route(4, "x", 5), route(6, "x", 5));
  EXPECT_TRUE(on.active);
  EXPECT_EQ(on.primary.IPv4->IfName, "eth0");
  EXPECT_FALSE(d.Active());
  EXPECT_TRUE(d.binder()->Snapshot().IsZero());
  (void)d.setState(before.active, before.primary.IPv4, before.primary.IPv6);
  EXPECT_FALSE(d.Active());
  EXPECT_TRUE(d.binder()->Snapshot().IsZero());

  EXPECT_EQ(setState(nullptr, true, route(4, "eth0", 2), std::nullopt), controlPlaneBindState{});
}

// A dial that finds the dialer switched on finds the routes the switch brought: the binder is
// updated before the flag is set.
TEST(ControlPlaneDialerState, ADialThatSeesActiveSeesTheRoutes) {
  int violations = 0;
  for (int i = 0; i < 300; ++i) {
    ControlPlaneDialerState d;
    bool pinned = false;
    std::thread dial([&] {
      while (!d.Active()) std::this_thread::yield();
      pinned = d.binder()->Snapshot().IPv4.has_value();
    });
    (void)d.setState(true, route(4, "eth0", 2), std::nullopt);
    dial.join();
    violations += pinned ? 0 : 1;
  }
  EXPECT_EQ(violations, 0);
}

}  // namespace
}  // namespace velto::netconfig
