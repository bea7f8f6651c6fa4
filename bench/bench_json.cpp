// Encoding and decoding of a record with about 5,000 nested entries (a catalog-sized document),
// against Boost.JSON doing the same work on the equivalent DOM. Ours decodes into the typed
// record, strings and vectors on the heap; the reference only builds the DOM, at its fastest.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

using namespace velto;

struct Server {
  std::string host;
  int32_t port = 0;
  static constexpr auto kFields =
      std::tuple{json::Field{"host", &Server::host}, json::Field{"port", &Server::port}};
};

struct Entry {
  std::string id;
  std::string name;
  std::string country;
  int64_t ping_ms = 0;
  double load = 0;
  bool premium = false;
  std::optional<std::vector<std::string>> tags;
  std::vector<Server> servers;
  Time updated;
  static constexpr auto kFields =
      std::tuple{json::Field{"id", &Entry::id},
                 json::Field{"name", &Entry::name},
                 json::Field{"country", &Entry::country, json::OmitEmpty},
                 json::Field{"pingMs", &Entry::ping_ms, json::OmitEmpty},
                 json::Field{"load", &Entry::load, json::OmitEmpty},
                 json::Field{"premium", &Entry::premium, json::OmitEmpty},
                 json::Field{"tags", &Entry::tags, json::OmitEmpty},
                 json::Field{"servers", &Entry::servers},
                 json::Field{"updated", &Entry::updated}};
};

struct Doc {
  int64_t schema_version = 0;
  std::vector<Entry> nodes;
  Time last_updated;
  bool stale = false;
  static constexpr auto kFields = std::tuple{
      json::Field{"schema_version", &Doc::schema_version, json::OmitEmpty},
      json::Field{"nodes", &Doc::nodes, json::OmitEmpty},
      json::Field{"last_updated", &Doc::last_updated}, json::Field{"stale", &Doc::stale}};
};

Doc MakeDoc() {
  Doc d;
  d.schema_version = 5;
  d.last_updated = Time::FromCivil(2024, 5, 1, 10, 0, 0, 123000000);
  for (int i = 0; i < 5000; ++i) {
    Entry e;
    e.id = "node-" + std::to_string(i);
    e.name = "Server <" + std::to_string(i) + "> \xC3\xA9t\xC3\xA9";
    e.country = i % 3 ? "de" : "";
    e.ping_ms = i % 400;
    e.load = (i % 100) / 100.0;
    e.premium = i % 2;
    if (i % 4) e.tags = std::vector<std::string>{"p2p", "streaming"};
    e.servers = {{"10.0." + std::to_string(i % 256) + ".1", 443}, {"fallback.test", 8443}};
    e.updated = Time::FromCivil(2024, 4, 30, 12, 0, i % 60, 500000000);
    d.nodes.push_back(std::move(e));
  }
  return d;
}

// Each side grows a 1.3 MB string per run. Whether glibc hands that memory back to the system
// between runs (and the next run pays a page fault per 4 KiB) turns on small differences in the
// heap's history, which made the figures jump tenfold between builds: keep freed memory in the
// heap for the whole program, so both sides are measured on warm memory.
const bool kWarmHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

const Doc& TheDoc() {
  static const Doc d = MakeDoc();
  return d;
}
const std::string& TheText() {
  static const std::string s = json::Marshal(TheDoc());
  return s;
}

// Each encoder is credited with the bytes it wrote: Boost.JSON escapes fewer characters and
// writes numbers in other forms, so its text is not the same length as ours.
void BM_JsonEncode_Ours(benchmark::State& state) {
  const Doc& d = TheDoc();
  int64_t written = 0;
  for (auto _ : state) {
    std::string s = json::Marshal(d);
    written += static_cast<int64_t>(s.size());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(written);
}

void BM_JsonEncode_Reference(benchmark::State& state) {
  boost::json::value dom = boost::json::parse(TheText());
  int64_t written = 0;
  for (auto _ : state) {
    std::string s = boost::json::serialize(dom);
    written += static_cast<int64_t>(s.size());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(written);
}

void BM_JsonDecode_Ours(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    Doc d;
    if (!json::Unmarshal(text, d)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d.nodes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The fastest plain parse Boost.JSON offers for a document this size: one parser kept across runs
// (its value stack stays grown), the DOM built in a monotonic arena over a buffer that is kept too,
// so a run allocates nothing and frees the whole DOM at once; UTF-8 checked as ours does.
void BM_JsonDecode_Reference(benchmark::State& state) {
  const std::string& text = TheText();
  std::vector<unsigned char> arena(8 * text.size());
  boost::json::parser p;
  for (auto _ : state) {
    boost::json::monotonic_resource mr(arena.data(), arena.size());
    p.reset(&mr);
    boost::system::error_code ec;
    p.write(text, ec);
    if (ec) state.SkipWithError("parse failed");
    boost::json::value v = p.release();
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_JsonEncode_Ours);
BENCHMARK(BM_JsonEncode_Reference);
BENCHMARK(BM_JsonDecode_Ours);
BENCHMARK(BM_JsonDecode_Reference);

}  // namespace

BENCHMARK_MAIN();
