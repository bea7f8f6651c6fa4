#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/errors.h"
#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/udp_transport.h"

namespace velto::dnsrouter {
namespace {

Endpoint EP(std::string_view ip, uint16_t port) { return packet::MakeAddrPort(ip, port); }

std::vector<std::string> Texts(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (const Endpoint& e : eps) out.push_back(e.String());
  return out;
}

TEST(DNSRouterEndpointTest, NormalisesUnmapsAndDropsTheUnusable) {
  struct Case {
    Endpoint in;
    std::string want;  // empty: not usable
  };
  const std::vector<Case> cases = {
      {EP("::ffff:192.0.2.1", 53), "192.0.2.1:53"},
      {EP("192.0.2.1", 0), ""},
      {EP("2001:db8::1", 0), ""},
      {Endpoint{.port = 53}, ""},  // no address
      {EP("fe80::1%eth0", 53), "[fe80::1%eth0]:53"},
      {EP("::ffff:192.0.2.9%eth0", 5353), "192.0.2.9:5353"},  // unmapping drops the zone
      {EP("2001:db8::53", 853), "[2001:db8::53]:853"},
  };
  for (const Case& c : cases) {
    auto [out, ok] = normalizeDNSRouterEndpoint(c.in);
    EXPECT_EQ(ok, !c.want.empty()) << c.in.String();
    EXPECT_EQ(ok ? out.String() : "", c.want) << c.in.String();
    if (!ok) {
      EXPECT_EQ(out, Endpoint{});
    }
  }
  EXPECT_EQ(Texts(normalizeDNSRouterEndpoints({EP("192.0.2.1", 53), EP("::ffff:192.0.2.1", 53),
                                               EP("192.0.2.3", 0), EP("192.0.2.2", 53),
                                               EP("192.0.2.1", 53)})),
            (std::vector<std::string>{"192.0.2.1:53", "192.0.2.2:53"}));
  EXPECT_TRUE(normalizeDNSRouterEndpoints({}).empty());
}

// A socket that reports whatever local address it is given.
class AddrOnlyConn final : public PacketConn {
 public:
  explicit AddrOnlyConn(SocketAddr local) : local_(std::move(local)) {}
  boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> ReadFrom(
      std::span<uint8_t>) override {
    co_return Fail(ErrClosedConnection);
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t>, SocketAddr) override {
    co_return Fail(ErrClosedConnection);
  }
  Status Close() override { return {}; }
  SocketAddr LocalAddr() const override { return local_; }
  std::string ConnType() const override { return "addr-only"; }

 private:
  SocketAddr local_;
};

TEST(DNSRouterEndpointTest, SourceAddressesAndLocalAddressTexts) {
  struct Case {
    SocketAddr addr;
    bool ok;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {SocketAddr::UDP(EP("::ffff:198.51.100.7", 53)), true, "198.51.100.7:53"},
      {SocketAddr::UDP(EP("2001:db8::7", 53)), true, "[2001:db8::7]:53"},
      {SocketAddr::UDP(Endpoint{.port = 53}), true, "invalid AddrPort"},  // UDP without an IP
      {SocketAddr{.kind = SocketAddr::Kind::kOther, .text = "@unix"}, false, "invalid AddrPort"},
      {SocketAddr{}, false, "invalid AddrPort"},
  };
  for (const Case& c : cases) {
    auto [ep, ok] = dnsRouterAddrPortFromAddr(c.addr);
    EXPECT_EQ(ok, c.ok) << c.addr.String();
    EXPECT_EQ(ep.String(), c.endpoint) << c.addr.String();
  }
  EXPECT_EQ(dnsRouterPacketConnLocalAddr(nullptr), "<nil>");
  AddrOnlyConn none{SocketAddr{}};
  EXPECT_EQ(dnsRouterPacketConnLocalAddr(&none), "<nil>");
  AddrOnlyConn bound{SocketAddr::FromUDP(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(40053)})};
  EXPECT_EQ(dnsRouterPacketConnLocalAddr(&bound), "127.0.0.1:40053");
  AddrOnlyConn v6{SocketAddr::FromUDP({boost::asio::ip::make_address("::"), 0})};
  EXPECT_EQ(dnsRouterPacketConnLocalAddr(&v6), "[::]:0");
  // And back: the UDP address of an endpoint.
  EXPECT_EQ(ToUDP(EP("192.0.2.1", 53)),
            boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 53));
}

TEST(DNSRouterErrorsTest, TextsAndWhatEachWraps) {
  struct Case {
    Error err;
    std::string text;
    std::vector<Error> wraps;
  };
  const Error cause = Error::New("session gone");
  const Error datagram = NewDNSDatagramError(cause);
  const std::vector<Case> cases = {
      {errInvalidDNSUDPTransport, "invalid DNS UDP transport state", {}},
      {errDNSUDPAttemptTimedOut, "DNS UDP attempt timed out", {}},
      {errDNSUDPQueryTimedOut, "DNS UDP query timed out", {}},
      {errFakeIPNoUsableAddress, "fake-IP DNS returned no usable address", {}},
      {errFakeIPIncompleteResponse, "fake-IP DNS response is incomplete or invalid", {}},
      {errDNSTCPUnavailable, "DNS TCP exchange unavailable", {}},
      {errDNSTCPConnectFailed, "DNS TCP connect failed", {}},
      {errDNSTCPFraming, "DNS TCP framing error", {}},
      {errDNSTransportReset,
       "invalid DNS UDP transport state: transport reset: use of closed network connection",
       {errInvalidDNSUDPTransport, ErrClosedConnection}},
      {errDNSRouterClosed,
       "DNS router closed: use of closed network connection",
       {ErrClosedConnection}},
      {errDNSRaceDecided, "DNS UDP/TCP race decided: context canceled", {ErrCanceled}},
      {datagram, "authenticated DNS UDP session unavailable", {errInvalidDNSUDPTransport, cause}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    for (const Error& w : c.wraps)
      EXPECT_TRUE(errors::Is(c.err, w)) << c.text << " / " << w.Message();
  }
  EXPECT_FALSE(errors::Is(errInvalidDNSUDPTransport, ErrClosedConnection));
  EXPECT_FALSE(errors::Is(errDNSRouterClosed, errInvalidDNSUDPTransport));
  const dnsDatagramError* d = errors::As<dnsDatagramError>(datagram);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->cause, cause);
}

// Waiters on a four-thread pool, half of them with a context another thread cancels, while a
// third thread sets the value (or a thread of the pool does, as a transport's read does): a
// waiter may resume on one thread while its wait is still being set up on another.
// Each waiter ends once, those whose context stayed live get the value, and no slot outlives its
// wait through its own cancel registration (the sanitizers' leak and use checks show both).
TEST(DNSRouterOneShotTest, WaitersOnManyThreadsEndOnceWhetherSetOrCancelled) {
  for (int round = 0; round < 40; ++round) {
    const bool here = round % 2 == 1;
    SCOPED_TRACE(here ? "Set on a thread of the pool" : "Set from another thread");
    boost::asio::io_context io(4);
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    OneShot<int> shot;
    constexpr int kWaiters = 200;
    std::atomic<int> ended{0}, gotValue{0}, liveWithoutValue{0};
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    for (int i = 0; i < kWaiters; ++i) ctxs.push_back(Context::WithCancel(Context::Background()));
    auto waiter = [&](Context ctx, bool cancelled) -> boost::asio::awaitable<void> {
      std::optional<int> v = co_await shot.Wait(ctx);
      if (v) gotValue.fetch_add(1);
      if (!v && !cancelled) liveWithoutValue.fetch_add(1);
      ended.fetch_add(1);
    };
    for (int i = 0; i < kWaiters; ++i)
      boost::asio::co_spawn(io, waiter(ctxs[i].first, i % 2 == 0), boost::asio::detached);
    std::thread setter([&] {
      if (!here) {
        shot.Set(7);
        return;
      }
      std::atomic<bool> set{false};
      boost::asio::post(io, [&] {
        shot.Set(7);
        set = true;
      });
      while (!set.load()) std::this_thread::yield();
    });
    for (int i = 0; i < kWaiters; i += 2) ctxs[i].second();
    setter.join();
    while (ended.load() < kWaiters) std::this_thread::yield();
    work.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(liveWithoutValue.load(), 0);
    EXPECT_GE(gotValue.load(), kWaiters / 2);
  }
}

// Where a waiter goes on: never inside Set, wherever it waits (on the loop the setter runs on,
// on a strand of it that is free, on another loop), and only once the setter has yielded; it
// still gets the value. A transport's read sets its queries' replies so, and goes on reading
// while they finish.
TEST(DNSRouterOneShotTest, SetRunsNoWaiterInsideTheCallWhereverItWaits) {
  enum class On { Loop, Strand, OtherLoop };
  struct Case {
    const char* where;
    On on;
  };
  const Case cases[] = {
      {"loop waiter", On::Loop},
      {"free strand's waiter", On::Strand},
      {"other loop's waiter", On::OtherLoop},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io(1), other(1);
    OneShot<int> shot;
    std::optional<int> got;
    bool ended = false, endedInside = true;
    auto waiter = [&]() -> boost::asio::awaitable<void> {
      got = co_await shot.Wait(Context::Background());
      ended = true;
    };
    if (c.on == On::Strand) {
      boost::asio::co_spawn(boost::asio::make_strand(io), waiter(), boost::asio::detached);
    } else {
      boost::asio::co_spawn(c.on == On::Loop ? io : other, waiter(), boost::asio::detached);
    }
    other.poll();  // the other loop's waiter waits
    // Spawned second on a one-thread loop: runs once a waiter of that loop waits.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          EXPECT_TRUE(shot.Set(3)) << c.where;
          endedInside = ended;
          co_return;
        },
        boost::asio::detached);
    io.run();
    other.run();
    EXPECT_FALSE(endedInside) << c.where;
    EXPECT_TRUE(ended) << c.where;
    EXPECT_EQ(got, 3) << c.where;
  }
}

}  // namespace
}  // namespace velto::dnsrouter
