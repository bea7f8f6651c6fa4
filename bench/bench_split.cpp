// The domain matcher of the split rules, which every DNS query and every new flow of VPN mode
// goes through.
//
// SplitMatch: ours is DomainMatcher::Match over 100,000 suffix rules (two and three labels, a
// real mix of top-level domains) for a fixed mix of hits (subdomains of three to five labels,
// some in upper case) and misses; the reference is a plain std::unordered_set<std::string> of the
// same suffixes, probed with the whole name and then with each suffix after a dot, after the same
// ASCII lower-casing (into a stack buffer, looked up by view, so neither side allocates).
// Goal: ratio >= 1.0.
//
// memory SplitRule: live heap bytes of that compiled matcher, per rule. Goal: at most 256.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "alloc_counter.h"
#include "engine/split/compile.h"

namespace {

using namespace velto;

constexpr size_t kRules = 100000;

struct Corpus {
  std::vector<std::string> suffixes;
  std::vector<std::string> names;
};

const Corpus& TheCorpus() {
  static const Corpus corpus = [] {
    std::mt19937 rng(66);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Weighted like the lists people download: mostly .com, then the large country and generic
    // domains, some under a second-level domain.
    const std::vector<std::string> tlds = {
        "com",  "com",    "com",   "com",    "com",   "com",    "net",    "net",    "org",
        "cn",   "cn",     "de",    "jp",     "ru",    "io",     "co",     "tv",     "me",
        "info", "com.cn", "co.uk", "com.tw", "co.jp", "com.hk", "net.cn", "org.uk", "com.au",
        "fr",   "it",     "nl",    "br",     "in",    "kr",     "hk",     "tw"};
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    auto label = [&](size_t lo, size_t hi) {
      std::string s;
      size_t n = lo + pick(hi - lo + 1);
      for (size_t i = 0; i < n; ++i) s += letters[pick(i == 0 ? 26 : letters.size())];
      return s;
    };
    Corpus c;
    std::unordered_set<std::string> seen;
    while (c.suffixes.size() < kRules) {
      std::string s = label(4, 12) + "." + tlds[pick(tlds.size())];
      if (pick(5) == 0 && s.find('.') == s.rfind('.')) s = label(2, 6) + "." + s;
      if (seen.insert(s).second) c.suffixes.push_back(std::move(s));
    }
    const std::vector<std::string> subs = {"www", "api",  "cdn", "static", "m",
                                           "img", "mail", "a1",  "edge",   "login"};
    for (int i = 0; i < 4096; ++i) {
      std::string name;
      if (i % 2 == 0) {  // a hit: one or two labels in front of a rule
        name = c.suffixes[pick(c.suffixes.size())];
        size_t labels = std::count(name.begin(), name.end(), '.') + 1;
        while (labels < 3 + pick(3)) {
          name = subs[pick(subs.size())] + "." + name;
          ++labels;
        }
      } else {  // a miss: a name of three to five labels that no rule covers
        do {
          name = label(4, 12) + "." + tlds[pick(tlds.size())];
          for (size_t extra = pick(3) + 1; extra > 0; --extra) {
            name = subs[pick(subs.size())] + "." + name;
          }
        } while (seen.contains(name.substr(name.find('.') + 1)));
      }
      if (i % 7 == 0) {
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
      c.names.push_back(std::move(name));
    }
    return c;
  }();
  return corpus;
}

std::shared_ptr<const split::DomainMatcher> TheMatcher() {
  static const auto m = [] {
    std::vector<std::string> lines = TheCorpus().suffixes;
    return split::CompileDomainMatcher("bench.list", lines)->Domain;
  }();
  return m;
}

void BM_SplitMatch_Ours(benchmark::State& state) {
  auto m = TheMatcher();
  const std::vector<std::string>& names = TheCorpus().names;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m->Match(names[i]);
    i = (i + 1) % names.size();
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

void BM_SplitMatch_Reference(benchmark::State& state) {
  static const std::unordered_set<std::string, ViewHash, std::equal_to<>> set(
      TheCorpus().suffixes.begin(), TheCorpus().suffixes.end());
  const std::vector<std::string>& names = TheCorpus().names;
  size_t i = 0, hits = 0;
  char buf[256];
  for (auto _ : state) {
    const std::string& name = names[i];
    i = (i + 1) % names.size();
    size_t n = std::min(name.size(), sizeof(buf));
    for (size_t k = 0; k < n; ++k) {
      char ch = name[k];
      buf[k] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
    }
    std::string_view v(buf, n);
    bool hit = false;
    while (true) {
      if (set.find(v) != set.end()) {
        hit = true;
        break;
      }
      size_t dot = v.find('.');
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    hits += hit;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_SplitRule(benchmark::State& state) {
  const std::vector<std::string> lines = TheCorpus().suffixes;
  double per_rule = 0;
  for (auto _ : state) {
    const int64_t before = bench::LiveBytes();
    Result<split::CompiledDomainList> r = split::CompileDomainMatcher("bench.list", lines);
    if (!r) state.SkipWithError("compile failed");
    per_rule = static_cast<double>(bench::LiveBytes() - before) / static_cast<double>(kRules);
    benchmark::DoNotOptimize(r->Domain.get());
  }
  state.counters["memory_SplitRule"] = per_rule;
}

BENCHMARK(BM_SplitMatch_Ours);
BENCHMARK(BM_SplitMatch_Reference);
BENCHMARK(BM_SplitRule)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
