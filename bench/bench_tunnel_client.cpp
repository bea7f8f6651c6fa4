// The tunnel client end to end over loopback: one stream's relay throughput through a node (legacy
// and v36) against the same bytes through a plain TCP relay, v36 against legacy, the allocations
// per relayed 16 KiB, the memory an idle pooled stream costs, and the latency of opening a fresh
// stream against claiming a pooled one. The node side is in-process (tunnel_nodes.h), with a
// thread per direction of each connection.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "base/asio_context.h"
#include "engine/veltosocks/client.h"
#include "tunnel_nodes.h"

namespace velto::veltosocks {
namespace {

namespace asio = boost::asio;
using namespace bench;
constexpr size_t kPayload = 4 << 20;

// The local application: sends `total` bytes, then (once all came back) ends its data. A read
// gets as much as the reader's buffer holds, up to 64 KiB, as from a busy socket.
class BenchConn final : public stream::Conn {
 public:
  explicit BenchConn(size_t total) : total_(total), data_(std::min<size_t>(total, 65536), 'x') {}
  asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t> buf) override {
    if (sent_ < total_) {
      size_t n = std::min({buf.size(), data_.size(), total_ - sent_});
      std::memcpy(buf.data(), data_.data(), n);
      sent_ += n;
      co_return n;
    }
    co_await all_back_.Get();
    co_return Fail(ErrEOF);
  }
  asio::awaitable<Result<size_t>> Write(Context, std::span<const uint8_t> d) override {
    if (received_.fetch_add(d.size()) + d.size() >= total_) all_back_.Set(true);
    co_return d.size();
  }
  Status CloseWrite() override { return {}; }
  bool done() const { return received_.load() >= total_; }
  Status Close() override {
    all_back_.Set(true);
    return {};
  }

 private:
  size_t total_;
  std::vector<uint8_t> data_;
  size_t sent_ = 0;
  std::atomic<size_t> received_{0};
  ResultSlot<bool> all_back_;
};

struct Env {
  NodeKeys keys;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Acceptor node{[this](int fd) { ServeLegacy(keys, fd); }};
  noise::KeyPair v36_key = *noise::GenerateKeyPair();
  Acceptor v36_node{[this](int fd) { ServeV36(v36_key, fd); }};
  Env() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Env() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<Client> MakeClient(int pool_size) {
    EndpointConfig c;
    c.SSVersion = 35;
    c.Server = "127.0.0.1";
    c.ServerPort = node.port();
    c.ServerPublicKey.assign(keys.pk, keys.pk + 32);
    c.ServerPublicKeyText = "bench";
    c.Method = "chacha20-ietf-poly1305";
    c.UDPSessionKey = {1};
    c.AuthUID = 1;
    c.AuthKey = std::vector<uint8_t>(24, 1);
    c.TCPReusePoolSize = pool_size;
    return *NewClient(io.get_executor(), nullptr, c, SystemClock::Default());
  }
  std::shared_ptr<Client> MakeV36Client(int pool_size) {
    EndpointConfig c;
    c.SSVersion = 36;
    c.Server = "127.0.0.1";
    c.ServerPort = v36_node.port();
    c.ServerPublicKey.assign(v36_key.public_key.begin(), v36_key.public_key.end());
    c.AuthUID = 1;
    c.AuthKey = std::vector<uint8_t>(24, 1);
    c.TCPReusePoolSize = pool_size;
    return *NewClient(io.get_executor(), nullptr, c, SystemClock::Default());
  }
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

Env& Shared() {
  static Env* env = new Env();  // lives for the whole run
  return *env;
}

bool Exchange(Env& env, Client& c, size_t bytes) {
  auto s = env.Run(c.OpenStream(Context::Background(), {protocol::kAddrIPv4, "127.0.0.1", 9}));
  if (!s) return false;
  return env.Run((*s)->Run(Context::Background(), std::make_shared<BenchConn>(bytes))).has_value();
}

// kPayload bytes there and back through one stream per iteration (pooled between iterations).
void RelayThroughClient(benchmark::State& state, std::shared_ptr<Client> c) {
  Env& env = Shared();
  for (auto _ : state) {
    if (!Exchange(env, *c, kPayload)) state.SkipWithError("exchange failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  state.counters["reused"] = static_cast<double>(c->Stats().ReusedTotal);
  (void)env.Run(c->Close());
}

void BM_LegacyRelay_Ours(benchmark::State& state) {
  RelayThroughClient(state, Shared().MakeClient(0));
}
void BM_V36Relay_Ours(benchmark::State& state) {
  RelayThroughClient(state, Shared().MakeV36Client(0));
}
// v36 against the legacy stream, in the same run.
void BM_V36OverLegacyRelay_Ours(benchmark::State& state) {
  RelayThroughClient(state, Shared().MakeV36Client(0));
}
void BM_V36OverLegacyRelay_Reference(benchmark::State& state) {
  RelayThroughClient(state, Shared().MakeClient(0));
}

// The same bytes through a plain loopback TCP relay: two copy tasks between the local
// application and a TCP echo peer.
asio::awaitable<Status> PlainRelay(std::shared_ptr<BenchConn> local, int port) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  Context ctx;
  Status st = co_await Bind(
      ctx, sock->async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                               asio::deferred));
  if (!st) co_return st;
  sock->set_option(asio::ip::tcp::no_delay(true));
  auto up = [](std::shared_ptr<BenchConn> l, std::shared_ptr<asio::ip::tcp::socket> s,
               Context c) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      Result<size_t> n = co_await l->Read(c, buf);
      if (!n) break;
      if (!co_await Bind(c, asio::async_write(*s, asio::buffer(buf.data(), *n), asio::deferred)))
        break;
    }
    boost::system::error_code ec;
    s->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  };
  auto down = [](std::shared_ptr<BenchConn> l, std::shared_ptr<asio::ip::tcp::socket> s,
                 Context c) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      Result<size_t> n = co_await Bind(c, s->async_read_some(asio::buffer(buf), asio::deferred));
      if (!n) break;
      (void)co_await l->Write(c, std::span(buf).first(*n));
      if (l->done()) break;
    }
  };
  auto down_done = std::make_shared<ResultSlot<bool>>();
  asio::co_spawn(ex, down(local, sock, ctx),
                 [down_done](std::exception_ptr) { down_done->Set(true); });
  co_await up(local, sock, ctx);
  co_await down_done->Get();
  co_return Status{};
}

void RelayThroughPlainTCP(benchmark::State& state) {
  Env& env = Shared();
  Acceptor echo(ServeEcho);
  auto strand = asio::make_strand(env.io);
  for (auto _ : state) {
    auto local = std::make_shared<BenchConn>(kPayload);
    Status st = asio::co_spawn(strand, PlainRelay(local, echo.port()), asio::use_future).get();
    if (!st) state.SkipWithError("relay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void BM_LegacyRelay_Reference(benchmark::State& state) { RelayThroughPlainTCP(state); }
void BM_V36Relay_Reference(benchmark::State& state) { RelayThroughPlainTCP(state); }

// The allocation count once the client has gone quiet: a pooled stream's keep-alive task starts
// after its exchange has returned, and what it allocates then belongs to no exchange's bytes.
uint64_t QuietAllocCount() {
  uint64_t last = velto::bench::AllocCount();
  for (int still = 0, i = 0; still < 5 && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t now = velto::bench::AllocCount();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// Allocations per 16 KiB the client relays (both ways counted) once a stream is under way: the
// difference between a long and a short exchange on the same pooled stream, so that what every
// exchange costs once (claiming the stream, starting its session) cancels out. The node's threads
// are not counted. A first long exchange makes the pooled stream and lets the shared buffer pools
// (which the in-process node draws on too) grow to the use a long exchange makes of them. What
// every record costs shows in every trial; a pool that grows once more under a late wake-up shows
// in one, so the figure is the least of three trials.
double RelayAllocsPer16KiB(Env& env, Client& c) {
  constexpr size_t kShort = 1 << 20, kLong = 5 << 20;
  if (!Exchange(env, c, kLong)) return -1;
  double least = -1;
  for (int trial = 0; trial < 3; ++trial) {
    const uint64_t a0 = QuietAllocCount();
    if (!Exchange(env, c, kShort)) return -1;
    const uint64_t a1 = QuietAllocCount();
    if (!Exchange(env, c, kLong)) return -1;
    const uint64_t a2 = QuietAllocCount();
    const double extra =
        std::max(0.0, static_cast<double>(a2 - a1) - static_cast<double>(a1 - a0));
    least = least < 0 ? extra : std::min(least, extra);
  }
  return least / (2.0 * (kLong - kShort) / 16384.0);
}

void BM_RelayAllocs(benchmark::State& state) {
  Env& env = Shared();
  std::shared_ptr<Client> legacy = env.MakeClient(0), v36 = env.MakeV36Client(0);
  double l = 0, v = 0;
  for (auto _ : state) {
    l = RelayAllocsPer16KiB(env, *legacy);
    v = RelayAllocsPer16KiB(env, *v36);
    if (l < 0 || v < 0) state.SkipWithError("exchange failed");
  }
  state.counters["memory_LegacyRelayAllocsPer16KiB"] = l;
  state.counters["memory_V36RelayAllocsPer16KiB"] = v;
  state.counters["memory_RelayAllocsPer16KiB"] = std::max(l, v);
  (void)env.Run(legacy->Close());
  (void)env.Run(v36->Close());
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Heap held per idle stream in the pool (client side, plus the in-process node's state of the
// same connection).
void BM_IdlePooledStreamMemory(benchmark::State& state) {
  Env& env = Shared();
  constexpr int kStreams = 64;
  double per_stream = 0;
  for (auto _ : state) {
    std::shared_ptr<Client> c = env.MakeClient(0);
    std::vector<std::shared_ptr<stream::Session>> sessions;
    for (int i = 0; i < kStreams; ++i) {
      auto s = env.Run(c->OpenStream(Context::Background(), {protocol::kAddrIPv4, "127.0.0.1", 9}));
      if (s) sessions.push_back(*s);
    }
    for (auto& s : sessions)
      (void)env.Run(s->Run(Context::Background(), std::make_shared<BenchConn>(1)));
    sessions.clear();
    size_t with_idle = HeapInUse();
    state.counters["idle"] = c->Stats().PoolIdle;
    c->CloseIdleSessions();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(50));  // sockets are released on the strands
    size_t without = HeapInUse();
    per_stream = with_idle > without ? static_cast<double>(with_idle - without) / kStreams : 0;
    (void)env.Run(c->Close());
  }
  state.counters["memory_IdlePooledStream"] = per_stream;
}

void BM_StreamOpenFresh(benchmark::State& state) {
  Env& env = Shared();
  std::shared_ptr<Client> c = env.MakeClient(-1);
  for (auto _ : state) {
    auto s = env.Run(c->OpenStream(Context::Background(), {protocol::kAddrIPv4, "127.0.0.1", 9}));
    if (!s) state.SkipWithError("open failed");
    state.PauseTiming();
    if (s) (void)(*s)->Close();
    state.ResumeTiming();
  }
  (void)env.Run(c->Close());
}

void BM_StreamOpenReused(benchmark::State& state) {
  Env& env = Shared();
  std::shared_ptr<Client> c = env.MakeClient(0);
  Exchange(env, *c, 1);
  for (auto _ : state) {
    auto s = env.Run(c->OpenStream(Context::Background(), {protocol::kAddrIPv4, "127.0.0.1", 9}));
    if (!s) state.SkipWithError("open failed");
    state.PauseTiming();
    if (s) (void)env.Run((*s)->Run(Context::Background(), std::make_shared<BenchConn>(1)));
    state.ResumeTiming();
  }
  state.counters["reused"] = static_cast<double>(c->Stats().ReusedTotal);
  (void)env.Run(c->Close());
}

BENCHMARK(BM_LegacyRelay_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LegacyRelay_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V36Relay_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V36Relay_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V36OverLegacyRelay_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V36OverLegacyRelay_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayAllocs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePooledStreamMemory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOpenFresh)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamOpenReused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velto::veltosocks

BENCHMARK_MAIN();
