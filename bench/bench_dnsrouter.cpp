// Uncached queries per second through the DNS router's direct path: one client socket keeps 64
// queries in flight through the loopback front-end into the target exchange over one local
// resolver (the path of every uncached direct query), a dnsmasq answering bench.test. The
// reference is the same client against a dnsmasq that forwards, without a cache, to that same
// upstream, measured in the same run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/io_pool.h"
#include "dnsmasq_server.h"
#include "engine/dnsrouter/internal.h"
#include "support/dns_frontend.h"
#include "support/udp_packet_dialer.h"

namespace {

using velto::Context;
using velto::Result;
namespace dnsrouter = velto::dnsrouter;

constexpr int kInFlight = 64;

velto::bench::DnsmasqServer& Upstream() {
  static velto::bench::DnsmasqServer s({"--local=/test/", "--host-record=bench.test,10.0.0.1,300"});
  return s;
}

// A query for bench.test with the given ID.
std::vector<uint8_t> Query(uint16_t id) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"bench", "test"}) {
    q.push_back(uint8_t(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// One client socket: every iteration sends kInFlight queries at once and takes their replies.
void Client(benchmark::State& state, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 0; i < kInFlight; i++) queries.push_back(Query(uint16_t(i + 1)));
  uint8_t buf[1500];
  for (auto _ : state) {
    for (const auto& q : queries) send(fd, q.data(), q.size(), 0);
    for (int i = 0; i < kInFlight; i++) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 12 || buf[7] != 1) {
        state.SkipWithError("a query got no answer");
        close(fd);
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
  close(fd);
}

void BM_DNSRouterUncached_Ours(benchmark::State& state) {
  if (!Upstream().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  velto::IoPool pool(velto::IoPool::Options{.threads = 2, .datagramThread = false});
  auto router = std::move(*dnsrouter::NewDNSRouter(
      {.dialer = std::make_shared<velto::testing::UDPPacketDialer>(),
       .local = {velto::packet::MakeAddrPort("127.0.0.1", Upstream().port())},
       .clock = velto::SystemClock::Default()}));
  auto snap = router->configSnapshot();
  auto targets =
      dnsrouter::dnsRouterLocalTargets(snap.local, snap.directSupport, snap.directQueries);
  const dnsrouter::dnsRouterUDPPlan plan{.first = targets, .retry = targets};
  auto fe = velto::testing::DNSFrontEnd::Start(
      pool.executor(),
      [&](Context ctx, std::vector<uint8_t> q,
          velto::packet::FlowID flow) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        co_return co_await router->exchangeTargets(ctx, q, flow, plan);
      });
  Client(state, fe->port());
  fe->Stop();
  boost::asio::co_spawn(pool.executor(), router->Close(), boost::asio::use_future).get();
}
BENCHMARK(BM_DNSRouterUncached_Ours)->UseRealTime();

void BM_DNSRouterUncached_Reference(benchmark::State& state) {
  if (!Upstream().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  static velto::bench::DnsmasqServer forwarder(
      {"--cache-size=0", "--server=127.0.0.1#" + std::to_string(Upstream().port())});
  if (!forwarder.ok()) {
    state.SkipWithError("the forwarding dnsmasq did not start");
    return;
  }
  Client(state, forwarder.port());
}
BENCHMARK(BM_DNSRouterUncached_Reference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
