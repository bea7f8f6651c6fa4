// The router's direct path against real resolvers on loopback: kernel sockets from a recording
// dialer, the scriptable DNS double and dnsmasq, the loopback front-end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <set>
#include <string>
#include <vector>

#include "engine/dnsrouter/internal.h"
#include "router_fixture.h"
#include "support/dns_frontend.h"
#include "support/dns_servers.h"
#include "support/loopback.h"
#include "support/udp_packet_dialer.h"

namespace velto::dnsrouter {
namespace {

using testing::DNSFrontEnd;
using testing::UDPPacketDialer;

class LoopbackRouter : public ::testing::Test {
 protected:
  ~LoopbackRouter() override {
    if (router) io.Run(router->Close());
  }
  void Make(const Endpoint& resolver) {
    auto r = NewDNSRouter({.dialer = dialer, .local = {resolver}, .clock = SystemClock::Default()});
    ASSERT_TRUE(r) << r.error().Message();
    router = *r;
  }
  dnsRouterUDPPlan LocalPlan() {
    auto snap = router->configSnapshot();
    auto targets = dnsRouterLocalTargets(snap.local, snap.directSupport, snap.directQueries);
    return {.first = targets, .retry = targets};
  }

  IoLoop io{2};
  std::shared_ptr<UDPPacketDialer> dialer = std::make_shared<UDPPacketDialer>();
  std::shared_ptr<PacketDNSRouter> router;
};

TEST_F(LoopbackRouter, DirectQueriesSpreadOverManySourcePortsFromTheDialersSockets) {
  auto dd = testing::DNSDouble::Start({});
  ASSERT_TRUE(dd) << dd.error().Message();
  Make(At("127.0.0.1", (*dd)->udp_port()));
  constexpr int kQueries = 512, kBatch = 64;
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 0; i < kQueries; i++) queries.push_back(Query(uint16_t(i + 1), "spread.test"));
  for (int b = 0; b < kQueries; b += kBatch) {
    std::vector<std::future<Result<std::vector<uint8_t>>>> batch;
    for (int i = b; i < b + kBatch; i++) {
      batch.push_back(
          io.Start(router->exchangeTargets(Context::Background(), queries[i], {}, LocalPlan())));
    }
    for (int i = b; i < b + kBatch; i++) {
      auto r = batch[i - b].get();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(IDOf(*r), i + 1);
    }
  }
  std::set<int64_t> ports;
  int logged = 0;
  for (const auto& q : (*dd)->Queries()) {
    if (q.name != "spread.test") continue;
    logged++;
    ports.insert(q.port);
  }
  EXPECT_EQ(logged, kQueries);
  EXPECT_GE(ports.size(), 16u);
  RecordProperty("source_ports", int(ports.size()));
  // Every source port is one of a socket the dialer opened.
  const std::vector<uint16_t> opened = dialer->ports();
  for (int64_t p : ports) {
    EXPECT_NE(std::find(opened.begin(), opened.end(), uint16_t(p)), opened.end()) << p;
  }
  for (const auto& c : dialer->calls()) EXPECT_EQ(c, "udp4 :0");
}

TEST_F(LoopbackRouter, TheFrontEndHandsEveryDatagramToItsHandler) {
  auto dnsmasq = testing::Dnsmasq::Start({.records = {"--host-record=front.test,10.9.8.7"}});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  Make(At("127.0.0.1", (*dnsmasq)->port()));
  auto fe = DNSFrontEnd::Start(
      io.executor(),
      [this](Context ctx, std::vector<uint8_t> q,
             packet::FlowID flow) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        co_return co_await router->exchangeTargets(ctx, q, flow, LocalPlan());
      },
      3);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};  // bounds a broken test only
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in to = testing::LoopbackAddr(fe->port());
  for (uint16_t id = 1; id <= 8; id++) {
    auto q = Query(id, "front.test");
    ASSERT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(q.size()));
  }
  std::set<uint16_t> got;
  for (int i = 0; i < 8; i++) {
    uint8_t buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    got.insert(IDOf(std::span<const uint8_t>(buf, size_t(n))));
    auto q = dnsmsg::dnsFirstQuestion(std::span<const uint8_t>(buf, size_t(n)));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "front.test");
    EXPECT_EQ(buf[7], 1);  // one answer
  }
  EXPECT_EQ(got.size(), 8u);
  close(fd);
  fe->Stop();
}

}  // namespace
}  // namespace velto::dnsrouter
