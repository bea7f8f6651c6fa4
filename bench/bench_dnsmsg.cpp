// Parsing and packing a typical answer (a CNAME, two A records, an SOA, EDNS), in messages per
// second. Parsing is compared with glibc's resolver library reading every record of the same
// bytes (owner names and the names inside CNAME and SOA data expanded), loaded at run time so
// that nothing else links against it.
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <vector>

#include "dnsmsg/dnsmsg.h"

namespace {

using namespace velto::dnsmsg;

// Dereferences the parse result without a check, so t has to be a valid name; the callers in this
// benchmark pass only literals.
Name N(std::string_view t) { return *Name::Parse(t); }

Resource RR(std::string_view owner, Type t, uint32_t ttl, RData d) {
  return Resource{{N(owner), t, Class::kIN, ttl}, std::move(d)};
}

// One question, three answers, one authority and one additional record. The CNAME points at the
// owner of both A records, so the answers form a complete chain from the name asked.
Message TypicalAnswer() {
  Message m;
  m.header = Header{
      .id = 0x1234, .response = true, .recursion_desired = true, .recursion_available = true};
  m.questions.push_back({N("www.example.com"), Type::kA, Class::kIN});
  m.answers.push_back(
      RR("www.example.com", Type::kCNAME, 300, CNAMEData{N("edge.cdn.example.net")}));
  m.answers.push_back(RR("edge.cdn.example.net", Type::kA, 60, AData{{192, 0, 2, 1}}));
  m.answers.push_back(RR("edge.cdn.example.net", Type::kA, 60, AData{{192, 0, 2, 2}}));
  m.authorities.push_back(
      RR("cdn.example.net", Type::kSOA, 900,
         SOAData{N("ns1.example.net"), N("hostmaster.example.net"), 1, 2, 3, 4, 5}));
  m.additionals.push_back(Resource{ResourceHeader::EDNS0(1232, false), OPTData{}});
  return m;
}

void BM_DnsParse_Ours(benchmark::State& state) {
  // Packed once before the loop, so the timing covers parsing alone.
  auto bytes = *Pack(TypicalAnswer());
  for (auto _ : state) {
    auto m = Parse(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsParse_Ours);

// Each pointer stays null until its symbol is found, and ok() wants all three before any is
// called.
struct Resolv {
  int (*initparse)(const u_char*, int, ns_msg*) = nullptr;
  int (*parserr)(ns_msg*, ns_sect, int, ns_rr*) = nullptr;
  int (*uncompress)(const u_char*, const u_char*, const u_char*, char*, size_t) = nullptr;
  bool ok() const { return initparse && parserr && uncompress; }
};

// A failed dlopen returns the pointers still null. The handle is never closed, which keeps the
// functions mapped for as long as the pointers are used.
Resolv LoadResolv() {
  Resolv r;
  void* h = dlopen("libresolv.so.2", RTLD_NOW);
  if (!h) return r;
  r.initparse = reinterpret_cast<decltype(r.initparse)>(dlsym(h, "ns_initparse"));
  r.parserr = reinterpret_cast<decltype(r.parserr)>(dlsym(h, "ns_parserr"));
  r.uncompress = reinterpret_cast<decltype(r.uncompress)>(dlsym(h, "ns_name_uncompress"));
  return r;
}

void BM_DnsParse_Reference(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the symbols are looked up only once.
  static const Resolv lib = LoadResolv();
  if (!lib.ok()) {
    state.SkipWithError("libresolv.so.2 not available");
    return;
  }
  auto bytes = *Pack(TypicalAnswer());
  for (auto _ : state) {
    ns_msg h;
    if (lib.initparse(bytes.data(), static_cast<int>(bytes.size()), &h) != 0) abort();
    for (ns_sect s : {ns_s_qd, ns_s_an, ns_s_ns, ns_s_ar}) {
      // The question is read through parserr too, so one message takes 1 + 3 + 1 + 1 = 6 calls.
      for (int i = 0; i < ns_msg_count(h, s); ++i) {
        ns_rr rr;
        if (lib.parserr(&h, s, i, &rr) != 0) abort();
        char name[NS_MAXDNAME];
        if (ns_rr_type(rr) == ns_t_cname || ns_rr_type(rr) == ns_t_soa) {
          // The data of both types begins with a name. Compression pointers count from the start
          // of the message, so the call needs the message's bounds as well as the record data.
          lib.uncompress(ns_msg_base(h), ns_msg_end(h), ns_rr_rdata(rr), name, sizeof name);
        }
        benchmark::DoNotOptimize(rr);
        benchmark::DoNotOptimize(name);
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsParse_Reference);

void BM_DnsPack(benchmark::State& state) {
  Message m = TypicalAnswer();
  for (auto _ : state) {
    auto b = Pack(m);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsPack);

// The router's common case: read the question only.
void BM_DnsQuestionOnly(benchmark::State& state) {
  auto bytes = *Pack(TypicalAnswer());
  for (auto _ : state) {
    // A fresh parser each round, since Start has to take in the header before NextQuestion can
    // read; the records after the question are never asked for.
    Parser p;
    auto h = p.Start(bytes);
    auto q = p.NextQuestion();
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsQuestionOnly);

}  // namespace
BENCHMARK_MAIN();
