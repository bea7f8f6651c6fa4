// Queries per second through the DNS router's Exchange, the road of every client query: one
// client socket keeps 64 queries in flight through the loopback front-end.
//   DNSRouterUncached: a name a direct rule sends to the local resolver, a dnsmasq answering
//     bench.test, each reply finalised; the reference is the same client against a dnsmasq that
//     forwards, without a cache, to that same upstream.
//   DNSRouterCached: a tunnel-ruled name answered from the fake-IP answer cache of the real store
//     (the tunnel resolver is asked once); the reference is a dnsmasq answering the same name
//     from its own cache.
// Each pair is measured in the same run.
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
#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "support/dns_frontend.h"
#include "support/fake_dns_packet.h"
#include "support/udp_packet_dialer.h"

namespace {

using velto::Context;
using velto::Result;
namespace dnsrouter = velto::dnsrouter;

constexpr int kInFlight = 64;

velto::bench::DnsmasqServer& Upstream() {
  static velto::bench::DnsmasqServer s({"--local=/test/", "--host-record=bench.test,10.0.0.1,300",
                                        "--host-record=cached.test,198.51.100.30,300"});
  return s;
}

// A query for <label>.test with the given ID.
std::vector<uint8_t> Query(uint16_t id, const char* first = "bench") {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {first, "test"}) {
    q.push_back(uint8_t(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// A UDP socket connected to 127.0.0.1:port whose reads give up after 2 s.
int ClientSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return fd;
}

// One client socket: every iteration sends kInFlight queries at once and takes their replies.
void Client(benchmark::State& state, uint16_t port, const char* name = "bench") {
  const int fd = ClientSocket(port);
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 0; i < kInFlight; i++) queries.push_back(Query(uint16_t(i + 1), name));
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

// One query for name and its reply, before the measurement: the cached pair's first answer is
// the one its tunnel resolver gives, and every later one comes from the cache. Without it, the
// first short run (a single round of 64) can have all its queries in flight before that first
// answer is stored, and the run finds no hit.
bool AskOnce(uint16_t port, const char* name) {
  const int fd = ClientSocket(port);
  const std::vector<uint8_t> q = Query(1, name);
  uint8_t buf[1500];
  const bool ok = send(fd, q.data(), q.size(), 0) == ssize_t(q.size()) &&
                  recv(fd, buf, sizeof buf, 0) >= 12 && buf[7] == 1;
  close(fd);
  return ok;
}

// A classifier that defaults to direct, with the given rule lines routed through the tunnel
// (action proxy) or directly.
std::shared_ptr<velto::split::Classifier> Rules(velto::split::RouteAction action,
                                                const char* rule) {
  auto c = std::make_shared<velto::split::Classifier>();
  c->Default = velto::split::RouteAction::Direct;
  c->Hints = velto::split::NewRouteHintStore(velto::SystemClock::Default());
  auto m = velto::split::CompileRuleMatchers("bench", {rule});
  c->Custom.push_back({"bench", action, m->Domain, m->IP});
  return c;
}

// The front-end at the router's Exchange, the client against it, then the router closed.
void ThroughExchange(benchmark::State& state, velto::IoPool& pool,
                     const std::shared_ptr<dnsrouter::PacketDNSRouter>& router, const char* name,
                     bool warm = false) {
  auto fe = velto::testing::DNSFrontEnd::Start(
      pool.executor(),
      [&](Context ctx, std::vector<uint8_t> q,
          velto::packet::FlowID flow) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        co_return co_await router->Exchange(ctx, flow, std::move(q));
      },
      [&](std::span<const uint8_t> q, const velto::packet::FlowID& flow) {
        return router->ExchangeAtOnce(flow, q);
      });
  if (warm && !AskOnce(fe->port(), name)) {
    state.SkipWithError("the first query got no answer");
  } else {
    Client(state, fe->port(), name);
  }
  fe->Stop();
  boost::asio::co_spawn(pool.executor(), router->Close(), boost::asio::use_future).get();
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
       .classifier = Rules(velto::split::RouteAction::Direct, "bench.test"),
       .policy = {"dual-auto", true},
       .clock = velto::SystemClock::Default()}));
  ThroughExchange(state, pool, router, "bench");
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

void BM_DNSRouterCached_Ours(benchmark::State& state) {
  if (!Upstream().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  velto::IoPool pool(velto::IoPool::Options{.threads = 2, .datagramThread = false});
  auto owner = std::move(
      *velto::split::NewFakeIPOwner({.V4Pool = *velto::netaddr::ParsePrefix("198.18.0.0/16"),
                                     .Now = &velto::SystemClock::Default()}));
  auto store = **owner->AttachRuntime(true, false);
  auto upstream = velto::packet::MakeAddrPort("127.0.0.1", Upstream().port());
  auto router = std::move(*dnsrouter::NewDNSRouter(
      {.dialer = std::make_shared<velto::testing::UDPPacketDialer>(),
       .local = {upstream},
       .classifier = Rules(velto::split::RouteAction::Proxy, "cached.test"),
       .policy = {"dual-auto", true},
       .fakeIP = store,
       .clock = velto::SystemClock::Default()}));
  if (!router->UpdateTunnelUpstream({upstream}, std::make_shared<velto::testing::PlainComposer>(),
                                    nullptr)) {
    state.SkipWithError("no tunnel upstream");
    return;
  }
  ThroughExchange(state, pool, router, "cached", true);
  state.counters["hits"] =
      double(router->fakeIPCacheHits.load()) / double(state.iterations() * kInFlight);
  if (router->fakeIPCacheHits.load() == 0) state.SkipWithError("no answer came from the cache");
}
BENCHMARK(BM_DNSRouterCached_Ours)->UseRealTime();

void BM_DNSRouterCached_Reference(benchmark::State& state) {
  if (!Upstream().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  static velto::bench::DnsmasqServer caching(
      {"--server=127.0.0.1#" + std::to_string(Upstream().port())});
  if (!caching.ok()) {
    state.SkipWithError("the caching dnsmasq did not start");
    return;
  }
  Client(state, caching.port(), "cached");
}
BENCHMARK(BM_DNSRouterCached_Reference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
