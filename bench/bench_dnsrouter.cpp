// Queries per second through the DNS router's Exchange, the road of every client query: one
// client socket keeps 64 queries in flight through the loopback front end of the tests
// (tests/support/dns_frontend.h), which receives and sends in batches (recvmmsg, sendmmsg). VPN
// mode's queries reach the router through the TUN and the stack instead (the veltovpn DNS
// runtime): the VPNDNSQuery pair of bench_vpn_stream measures that road.
//   DNSRouterUncached: names a direct rule sends to the local resolver, a dnsmasq answering
//     q<n>.bench.test, each reply finalised; the reference is the same client against a dnsmasq
//     that forwards, without a cache, to that same upstream. Each query in flight asks a name of
//     its own: a forwarder that sees a question already in flight sends it upstream once and
//     answers every client that asked from that one reply (dnsmasq does, cache or not), so 64
//     copies of one question would weigh one upstream exchange per query against one per several.
//   DNSRouterCached: a tunnel-ruled name answered from the fake-IP answer cache of the real store
//     (the tunnel resolver is asked once); the reference is a dnsmasq answering the same name
//     from its own cache.
// Each pair is measured in the same run, on the same CPUs (Layout).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_pool.h"
#include "cpu_sets.h"
#include "dnsmasq_server.h"
#include "dnsmsg/dnsmsg.h"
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

// Which CPUs the upstream dnsmasq, the client and the forwarder under test (our router's pool
// threads and the front-end's reader, or the reference dnsmasq) run on, the same ones for both
// halves of a pair. Left to the scheduler, a woken upstream dnsmasq was put on the CPU of the
// thread that woke it and waited there while other CPUs idled, and this machine's wake-ups across
// CPUs are slow and vary much, so one run's ratio said where dnsmasq landed more than how fast
// either forwarder is. The upstream stands for another machine and gets a CPU of its own, the
// highest; the client the next one; the forwarder the three below them, as many as ours has
// threads (the pool's two and the front-end's reader), so that neither half's threads wait for a
// CPU, and the scheduler places them there as on a user's machine. Below five CPUs nothing is
// pinned.
struct Layout {
  std::vector<int> upstream, client, forwarder;

  static const Layout& OfThisProcess() {
    static const Layout layout = [] {
      const std::vector<int> cpus = velto::bench::CpusHighestFirst();
      if (cpus.size() < 5) return Layout{};
      return Layout{.upstream = {cpus[0]},
                    .client = {cpus[1]},
                    .forwarder = {cpus.begin() + 2, cpus.begin() + 5}};
    }();
    return layout;
  }
};

// Runs the calling thread, and the threads it makes meanwhile, on cpus (unpinned when empty)
// until the end of the scope.
class PinnedHere {
 public:
  explicit PinnedHere(const std::vector<int>& cpus) {
    if (cpus.empty() || ::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    pinned_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~PinnedHere() {
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedHere(const PinnedHere&) = delete;
  PinnedHere& operator=(const PinnedHere&) = delete;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// The name the uncached pair's query in flight slot i (from 1) asks.
std::string UncachedName(int i) {
  std::string name = "q";
  name += std::to_string(i);
  name += ".bench.test";
  return name;
}

velto::bench::DnsmasqServer& Upstream() {
  static velto::bench::DnsmasqServer s(
      [] {
        std::vector<std::string> options = {"--local=/test/",
                                            "--host-record=cached.test,198.51.100.30,300"};
        for (int i = 1; i <= kInFlight; i++) {
          options.push_back("--host-record=" + UncachedName(i) + ",10.0.0.1,300");
        }
        return options;
      }(),
      velto::bench::CpuList(Layout::OfThisProcess().upstream));
  return s;
}

// An A query for name, recursion desired, with the given ID.
std::vector<uint8_t> Query(uint16_t id, std::string_view name) {
  velto::dnsmsg::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({.name = *velto::dnsmsg::Name::Parse(name)});
  return *velto::dnsmsg::Pack(m);
}

// The cached pair asks one name in every slot: its answers never leave the first cache.
std::string CachedName(int) { return "cached.test"; }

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

// One client socket: every iteration sends kInFlight queries at once, the one in slot i for
// nameOf(i), and takes their replies.
void Client(benchmark::State& state, uint16_t port, const std::function<std::string(int)>& nameOf) {
  const int fd = ClientSocket(port);
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 1; i <= kInFlight; i++) queries.push_back(Query(uint16_t(i), nameOf(i)));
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
bool AskOnce(uint16_t port, const std::string& name) {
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
                     const std::shared_ptr<dnsrouter::PacketDNSRouter>& router,
                     const std::function<std::string(int)>& nameOf, bool warm = false) {
  auto fe = velto::testing::DNSFrontEnd::Start(
      pool.executor(),
      [&](Context ctx, std::vector<uint8_t> q,
          velto::packet::FlowID flow) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        co_return co_await router->Exchange(ctx, flow, std::move(q));
      },
      [&](std::span<const uint8_t> q, const velto::packet::FlowID& flow) {
        return router->ExchangeAtOnce(flow, q);
      });
  {
    PinnedHere client(Layout::OfThisProcess().client);
    if (warm && !AskOnce(fe->port(), nameOf(1))) {
      state.SkipWithError("the first query got no answer");
    } else {
      Client(state, fe->port(), nameOf);
    }
  }
  fe->Stop();
  boost::asio::co_spawn(pool.executor(), router->Close(), boost::asio::use_future).get();
}

void BM_DNSRouterUncached_Ours(benchmark::State& state) {
  if (!Upstream().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  PinnedHere forwarder(Layout::OfThisProcess().forwarder);  // the pool's and front-end's threads
  velto::IoPool pool(velto::IoPool::Options{.threads = 2, .datagramThread = false});
  auto router = std::move(*dnsrouter::NewDNSRouter(
      {.dialer = std::make_shared<velto::testing::UDPPacketDialer>(),
       .local = {velto::packet::MakeAddrPort("127.0.0.1", Upstream().port())},
       .classifier = Rules(velto::split::RouteAction::Direct, "bench.test"),
       .policy = {"dual-auto", true},
       .clock = velto::SystemClock::Default()}));
  ThroughExchange(state, pool, router, UncachedName);
}
BENCHMARK(BM_DNSRouterUncached_Ours)->UseRealTime();

void BM_DNSRouterUncached_Reference(benchmark::State& state) {
  if (!Upstream().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  static velto::bench::DnsmasqServer forwarder(
      {"--cache-size=0", "--server=127.0.0.1#" + std::to_string(Upstream().port())},
      velto::bench::CpuList(Layout::OfThisProcess().forwarder));
  if (!forwarder.ok()) {
    state.SkipWithError("the forwarding dnsmasq did not start");
    return;
  }
  PinnedHere client(Layout::OfThisProcess().client);
  Client(state, forwarder.port(), UncachedName);
}
BENCHMARK(BM_DNSRouterUncached_Reference)->UseRealTime();

void BM_DNSRouterCached_Ours(benchmark::State& state) {
  if (!Upstream().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  PinnedHere forwarder(Layout::OfThisProcess().forwarder);  // the pool's and front-end's threads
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
  ThroughExchange(state, pool, router, CachedName, true);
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
      {"--server=127.0.0.1#" + std::to_string(Upstream().port())},
      velto::bench::CpuList(Layout::OfThisProcess().forwarder));
  if (!caching.ok()) {
    state.SkipWithError("the caching dnsmasq did not start");
    return;
  }
  PinnedHere client(Layout::OfThisProcess().client);
  Client(state, caching.port(), CachedName);
}
BENCHMARK(BM_DNSRouterCached_Reference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
