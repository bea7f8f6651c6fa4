// The control-plane resolver's lookups per second: from its answer cache against a plain hash-map
// lookup of the same answers, and through a real dnsmasq on loopback against a dig-style direct
// query of the same dnsmasq (glibc's stub resolver asking for A and then AAAA, and reading the
// addresses out of both replies), measured in the same run. The program starts and ends its own
// dnsmasq.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <resolv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "controldns/controldns.h"
#include "dnsmasq_server.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using velto::Context;
using velto::Result;
using namespace velto::controldns;

constexpr const char* kHost = "api.velto.test";

velto::bench::DnsmasqServer& TheServer() {
  static velto::bench::DnsmasqServer s(
      {"--local=/velto.test/", "--host-record=api.velto.test,10.0.0.1,fd01::1,300"});
  return s;
}

// ---- ours ----

size_t Lookup(asio::io_context& io, Resolver& r) {
  size_t n = 0;
  asio::co_spawn(io, r.LookupIPAddr(Context::Background(), kHost),
                 [&n](std::exception_ptr, Result<std::vector<asio::ip::address>> got) {
                   n = got ? got->size() : 0;
                 });
  io.restart();
  io.run();
  return n;
}

void RunOurs(benchmark::State& state, ResolverOptions opts) {
  if (!TheServer().ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  asio::io_context io;
  auto r = NewResolver(std::move(opts));
  if (Lookup(io, *r) != 2) {
    state.SkipWithError("the resolver did not answer");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Lookup(io, *r));
  state.SetItemsProcessed(state.iterations());
}

// A table entry without bootstraps: the encrypted tiers have nothing to ask, so the lookups go
// to the user-local server, dnsmasq.
ResolverOptions ThroughDnsmasq(bool cache) {
  ResolverOptions o;
  o.clock = &velto::SystemClock::Default();
  o.Resolvers = {ControlPlaneResolver{.Name = "none", .TLSHostname = "dns.velto.test"}};
  o.UserDNSEndpoints = {{asio::ip::make_address("127.0.0.1"), TheServer().port()}};
  if (!cache) o.AnswerCacheCapacity = -1;
  return o;
}

void BM_CachedLookup_Ours(benchmark::State& state) { RunOurs(state, ThroughDnsmasq(true)); }
BENCHMARK(BM_CachedLookup_Ours);

// A lookup that waits on dnsmasq: its rate comes from real time, not from the CPU it used.
void BM_DnsmasqLookup_Ours(benchmark::State& state) { RunOurs(state, ThroughDnsmasq(false)); }
BENCHMARK(BM_DnsmasqLookup_Ours)->UseRealTime();

// ---- the reference of a cache hit: a plain hash-map lookup of the same answers ----

void BM_CachedLookup_Reference(benchmark::State& state) {
  std::unordered_map<std::string, std::vector<asio::ip::address>> answers;
  answers[kHost] = {asio::ip::make_address("10.0.0.1"), asio::ip::make_address("fd01::1")};
  const std::string host = kHost;
  for (auto _ : state) {
    auto it = answers.find(host);
    std::vector<asio::ip::address> got =
        it == answers.end() ? std::vector<asio::ip::address>{} : it->second;
    benchmark::DoNotOptimize(got.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookup_Reference);

// ---- the reference: glibc's stub resolver, loaded at run time ----

struct Stub {
  int (*ninit)(res_state) = nullptr;
  int (*nquery)(res_state, const char*, int, int, unsigned char*, int) = nullptr;
  int (*initparse)(const u_char*, int, ns_msg*) = nullptr;
  int (*parserr)(ns_msg*, ns_sect, int, ns_rr*) = nullptr;
  bool ok() const { return ninit && nquery && initparse && parserr; }
};

Stub LoadStub() {
  Stub s;
  void* h = dlopen("libresolv.so.2", RTLD_NOW);
  if (!h) return s;
  s.ninit = reinterpret_cast<decltype(s.ninit)>(dlsym(h, "__res_ninit"));
  s.nquery = reinterpret_cast<decltype(s.nquery)>(dlsym(h, "res_nquery"));
  s.initparse = reinterpret_cast<decltype(s.initparse)>(dlsym(h, "ns_initparse"));
  s.parserr = reinterpret_cast<decltype(s.parserr)>(dlsym(h, "ns_parserr"));
  return s;
}

size_t DirectQuery(const Stub& stub, res_state st, int type) {
  unsigned char answer[4096];
  int len = stub.nquery(st, kHost, ns_c_in, type, answer, sizeof answer);
  if (len < 0) return 0;
  ns_msg msg;
  if (stub.initparse(answer, len, &msg) != 0) return 0;
  size_t n = 0;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (stub.parserr(&msg, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == type) ++n;
  }
  return n;
}

void BM_Reference(benchmark::State& state) {
  static const Stub stub = LoadStub();
  if (!stub.ok() || !TheServer().ok()) {
    state.SkipWithError("libresolv or dnsmasq is unavailable");
    return;
  }
  struct __res_state st {};
  if (stub.ninit(&st) != 0) {
    state.SkipWithError("res_ninit failed");
    return;
  }
  st.nscount = 1;
  st.nsaddr_list[0].sin_family = AF_INET;
  st.nsaddr_list[0].sin_port = htons(TheServer().port());
  st.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  st.options &= ~(RES_DNSRCH | RES_DEFNAMES);
  st.options |= RES_RECURSE;
  st.retry = 1;
  if (DirectQuery(stub, &st, ns_t_a) + DirectQuery(stub, &st, ns_t_aaaa) != 2) {
    state.SkipWithError("dnsmasq did not answer the stub resolver");
    return;
  }
  for (auto _ : state) {
    size_t n = DirectQuery(stub, &st, ns_t_a) + DirectQuery(stub, &st, ns_t_aaaa);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DnsmasqLookup_Reference(benchmark::State& state) { BM_Reference(state); }
BENCHMARK(BM_DnsmasqLookup_Reference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
