// The fake-IP store, which every DNS answer of a tunnelled name and every new connection of VPN
// mode goes through under its one lock. No lease cache.
//
// FakeIPProject: ours is ProjectAnswerAtGeneration renewing one of 60,000 live leases per call
// (one A projection; the fake clock stepped past the client TTL between calls, so no cached
// answer is served; a store TTL longer than the run, so no lease ends); the reference is a plain
// std::unordered_map from "question, real address, name" to a fake address plus a reverse map
// from the fake address to the record, doing the same find-or-insert and lease-end update.
// Goal: ratio >= 0.3.
//
// FakeIPLookup: ours is Lookup of random fake addresses among the 60,000; the reference is a find
// and a record copy in that reverse map. Goal: ratio >= 0.4.
//
// memory FakeIPLease: live heap bytes per lease at 65,536 leases of 24-character names, cached
// answers included. Goal: at most 1,536.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "alloc_counter.h"
#include "base/clock.h"
#include "engine/split/fakeip_store.h"
#include "netaddr/prefix.h"

namespace {

using namespace velto;
using std::chrono::seconds;

constexpr int kLive = 60000;

// 24 characters: "n", 6 digits and ".bench-sample.tst".
std::string Name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "n%06d.bench-sample.tst", i);
  return buf;
}
netaddr::IPText Real(int i) {
  netaddr::IPText a;
  a.bytes[0] = 11;
  a.bytes[1] = static_cast<uint8_t>(i >> 16);
  a.bytes[2] = static_cast<uint8_t>(i >> 8);
  a.bytes[3] = static_cast<uint8_t>(i);
  return a;
}

split::FakeIPStore NewStore(FakeClock& clock) {
  split::FakeIPStoreConfig cfg{
      .V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"),
      .V6Pool = *netaddr::ParsePrefix("fd00::/96"),
      .ReservedPools = {*netaddr::ParsePrefix("198.18.0.0/16"), *netaddr::ParsePrefix("fd00::/96")},
      // Fifty years, longer than any run at 2 s a call. (2^40 s, the figure before, does not fit
      // the nanoseconds of a duration: it wrapped to a negative TTL, so the store took its default
      // of 600 s, every lease had ended by the time its question came back, and each call pruned
      // one lease and made another in a store of about 300 instead of renewing one of 60,000; the
      // first call of a run also pruned all 60,000 inside the timing.)
      .StoreTTL = std::chrono::hours(24 * 365 * 50),
      .Now = &clock,
      .Enabled = true};
  return *split::NewFakeIPStore(cfg);
}

std::vector<split::FakeIPProjection> One(int i) {
  return {{.Real = Real(i), .Action = split::RouteAction::Proxy, .TTL = seconds(300)}};
}

struct Filled {
  FakeClock clock;
  split::FakeIPStore store;
  std::vector<split::FakeIPQuestionKey> questions;
  std::vector<std::vector<split::FakeIPProjection>> projections;
  std::vector<netaddr::IPText> fakes;
  explicit Filled(int n) : store(NewStore(clock)) {
    for (int i = 0; i < n; ++i) {
      questions.push_back({.Name = Name(i), .Type = 1, .Class = 1});
      projections.push_back(One(i));
      Result<split::FakeIPAnswer> a =
          store.ProjectAnswerAtGeneration(questions.back(), projections.back(), 0);
      if (!a) std::abort();
      fakes.push_back(a->Records[0].Fake.Text());
    }
  }
};

// The reference: the same find-or-insert and lease-end update in plain hash maps.
struct RefRecord {
  uint32_t fake = 0;
  netaddr::IPText real;
  std::string domain;
  Time expire;
};
struct Reference {
  std::unordered_map<std::string, uint32_t> byKey;
  std::unordered_map<uint32_t, RefRecord> byFake;
  uint32_t next = 0xC6120000;  // 198.18.0.0
  FakeClock clock;
  static std::string Key(const std::string& q, const netaddr::IPText& real, const std::string& n) {
    std::string k;
    k.reserve(q.size() + n.size() + 6);
    k.append(q).push_back('\0');
    k.append(reinterpret_cast<const char*>(real.bytes.data()), 4).push_back('\0');
    k.append(n);
    return k;
  }
  uint32_t Project(const std::string& q, const netaddr::IPText& real) {
    const Time end = clock.Now().Add(seconds(600));
    auto [it, inserted] = byKey.try_emplace(Key(q, real, q), 0);
    if (inserted) {
      it->second = next++;
      byFake.emplace(it->second, RefRecord{it->second, real, q, end});
    } else {
      byFake[it->second].expire = end;
    }
    return it->second;
  }
};

// Built once per program and kept (a benchmark's statics live until exit).
Reference* FilledReference() {
  auto* ref = new Reference;
  for (int i = 0; i < kLive; ++i) ref->Project(Name(i), Real(i));
  return ref;
}

void BM_FakeIPProject_Ours(benchmark::State& state) {
  static Filled f(kLive);
  int i = 0;
  for (auto _ : state) {
    f.clock.Advance(seconds(2));
    Result<split::FakeIPAnswer> a =
        f.store.ProjectAnswerAtGeneration(f.questions[i], f.projections[i], 0);
    benchmark::DoNotOptimize(a);
    if (++i == kLive) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FakeIPProject_Reference(benchmark::State& state) {
  static Reference* r = FilledReference();
  static std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kLive; ++i) v.push_back(Name(i));
    return v;
  }();
  int i = 0;
  for (auto _ : state) {
    r->clock.Advance(seconds(2));
    benchmark::DoNotOptimize(r->Project(names[i], Real(i)));
    if (++i == kLive) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::vector<int> RandomOrder() {
  std::vector<int> v(kLive);
  std::mt19937 rng(67);
  for (int& x : v) x = static_cast<int>(rng() % kLive);
  return v;
}

// The i-th fake address the store hands out (198.18.0.0 first, then on in order), made from the
// index as the reference makes its key, so that neither side reads a table of addresses.
netaddr::IPText Fake(int i) {
  netaddr::IPText a;
  a.bytes[0] = 198;
  a.bytes[1] = 18;
  a.bytes[2] = static_cast<uint8_t>(i >> 8);
  a.bytes[3] = static_cast<uint8_t>(i);
  return a;
}

void BM_FakeIPLookup_Ours(benchmark::State& state) {
  static Filled f(kLive);
  static const std::vector<int> order = RandomOrder();
  for (int k = 0; k < kLive; ++k) {
    if (Fake(k).bytes != f.fakes[k].bytes) state.SkipWithError("fake addresses out of order");
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = f.store.Lookup(Fake(order[i]));
    benchmark::DoNotOptimize(r);
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FakeIPLookup_Reference(benchmark::State& state) {
  static Reference* r = FilledReference();
  static const std::vector<int> order = RandomOrder();
  size_t i = 0;
  for (auto _ : state) {
    auto it = r->byFake.find(0xC6120000 + static_cast<uint32_t>(order[i]));
    RefRecord copy = it->second;
    benchmark::DoNotOptimize(copy);
    if (++i == order.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_FakeIPLease(benchmark::State& state) {
  constexpr int kLeases = 65536;
  double per_lease = 0;
  for (auto _ : state) {
    FakeClock clock;
    std::vector<split::FakeIPQuestionKey> qs;
    for (int i = 0; i < kLeases; ++i) qs.push_back({.Name = Name(i), .Type = 1, .Class = 1});
    std::vector<split::FakeIPProjection> one = One(0);
    const int64_t before = bench::LiveBytes();
    {
      split::FakeIPStore store = NewStore(clock);
      for (int i = 0; i < kLeases; ++i) {
        one[0].Real = Real(i);
        if (!store.ProjectAnswerAtGeneration(qs[i], one, 0)) state.SkipWithError("projection");
      }
      if (store.Stats().Questions != kLeases) state.SkipWithError("answers not cached");
      per_lease = static_cast<double>(bench::LiveBytes() - before) / kLeases;
    }
  }
  state.counters["memory_FakeIPLease"] = per_lease;
}

BENCHMARK(BM_FakeIPProject_Ours);
BENCHMARK(BM_FakeIPProject_Reference);
BENCHMARK(BM_FakeIPLookup_Ours);
BENCHMARK(BM_FakeIPLookup_Reference);
BENCHMARK(BM_FakeIPLease)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
