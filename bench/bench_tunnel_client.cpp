// The tunnel client end to end over loopback: one stream's relay throughput through a node (legacy
// and v36) against the same bytes through a plain TCP relay, v36 against legacy, the allocations
// per relayed 16 KiB, the memory an idle pooled stream costs, and the latency of opening a fresh
// stream against claiming a pooled one. The node side is in-process (tunnel_nodes.h), with a
// thread per direction of each connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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
#include "cipher/chunk.h"
#include "engine/veltosocks/client.h"
#include "tunnel_nodes.h"
#include "v36/record.h"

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

// CPU seconds the given threads have used so far (their own clocks).
double ThreadsCPU(std::vector<std::thread>& threads) {
  double total = 0;
  for (std::thread& t : threads) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0) {
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
  }
  return total;
}
double ThisThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
constexpr double kGB = 1e9;

// kPayload bytes there and back through one stream per iteration (pooled between iterations).
// cpu_s_per_GB: the client's CPU (the threads of its executor, not the in-process node's) per GB
// relayed.
void RelayThroughClient(benchmark::State& state, std::shared_ptr<Client> c) {
  Env& env = Shared();
  const double cpu = ThreadsCPU(env.threads);
  for (auto _ : state) {
    if (!Exchange(env, *c, kPayload)) state.SkipWithError("exchange failed");
  }
  const double bytes = static_cast<double>(state.iterations()) * kPayload;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = (ThreadsCPU(env.threads) - cpu) / (bytes > 0 ? bytes : 1) * kGB;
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

// The plain relay's buffer: 64 KiB moved less than 256 KiB and 1 MiB on loopback here, which were
// within the noise of each other (the kernel takes the bytes in socket-buffer-sized pieces).
constexpr size_t kPlainBuffer = 256 << 10;

// The same bytes relayed the best plain way: a thread per direction with blocking calls and large
// buffers between the local application (its bytes are copied in as BenchConn's reads copy them,
// and counted on the way back as its writes count them) and a TCP echo peer with a thread per
// direction (ServeEcho), TCP_NODELAY as ours. No executor, no coroutine, no sealing. Returns the
// CPU seconds the two relay threads used, or a negative value on failure.
double PlainRelay(int port, size_t total) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::atomic<double> up_cpu{0};
  std::atomic<bool> up_ok{true};
  std::thread up([&] {
    const double start = ThisThreadCPU();
    std::vector<uint8_t> app(65536, 'x'), buf(kPlainBuffer);
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min(buf.size(), total - sent);
      for (size_t off = 0; off < n; off += app.size()) {
        std::memcpy(buf.data() + off, app.data(), std::min(app.size(), n - off));
      }
      if (!WriteFull(fd, buf.data(), n)) {
        up_ok = false;
        break;
      }
      sent += n;
    }
    shutdown(fd, SHUT_WR);
    up_cpu = ThisThreadCPU() - start;
  });
  const double start = ThisThreadCPU();
  std::vector<uint8_t> buf(kPlainBuffer);
  size_t received = 0;
  while (received < total) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  const double down_cpu = ThisThreadCPU() - start;
  up.join();
  close(fd);
  if (!up_ok || received < total) return -1;
  return up_cpu + down_cpu;
}

void BM_LegacyRelay_Reference(benchmark::State& state) {
  Acceptor echo(ServeEcho);
  double cpu = 0;
  for (auto _ : state) {
    double c = PlainRelay(echo.port(), kPayload);
    if (c < 0) state.SkipWithError("relay failed");
    cpu += c;
  }
  const double bytes = static_cast<double>(state.iterations()) * kPayload;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (bytes > 0 ? bytes : 1) * kGB;
}
void BM_V36Relay_Reference(benchmark::State& state) { BM_LegacyRelay_Reference(state); }

// The inherent work of the client's side of a stream: every byte sealed on its way up and opened
// on its way back, in full records of `record` bytes with the small sealed header in front of
// each, as both tunnel versions frame them (ChaCha20-Poly1305 through OpenSSL, on this thread).
// Returns the CPU seconds for `total` bytes.
double AEADWork(size_t total, size_t record) {
  const uint8_t key[32] = {7};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  std::vector<uint8_t> plain(record, 'x'), sealed(record + 16), opened(record);
  uint8_t header[4] = {1, 2, 3, 4}, header_sealed[20], header_opened[4];
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  auto seal = [&](const uint8_t* in, size_t len, uint8_t* out) {
    int n = 0, fin = 0;
    std::memcpy(nonce, &++counter, 8);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, out, &n, in, static_cast<int>(len));
    EVP_EncryptFinal_ex(enc, out + n, &fin);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out + len);
  };
  auto open = [&](uint8_t* in, size_t len, uint8_t* out) {
    int n = 0, fin = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, out, &n, in, static_cast<int>(len));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, in + len);
    return EVP_DecryptFinal_ex(dec, out + n, &fin) == 1;
  };
  bool ok = true;
  const double start = ThisThreadCPU();
  for (size_t done = 0; done < total; done += record) {
    const size_t len = std::min(record, total - done);
    seal(header, sizeof header, header_sealed);
    ok &= open(header_sealed, sizeof header, header_opened);
    seal(plain.data(), len, sealed.data());
    ok &= open(sealed.data(), len, opened.data());
  }
  const double cpu = ThisThreadCPU() - start;
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  benchmark::DoNotOptimize(opened.data());
  return ok ? cpu : -1;
}

// RelayOverhead: how close the client's relay comes to its inherent cost. Ours is the client's
// CPU per byte relayed; the reference is the plain relay's CPU per byte plus the AEAD work of the
// same bytes alone. Both report bytes per CPU second, so the ratio is (plain + AEAD) / ours: 1
// would be a tunnel that costs nothing beyond its cipher.
void RelayOverheadOurs(benchmark::State& state, std::shared_ptr<Client> c) {
  Env& env = Shared();
  for (auto _ : state) {
    const double cpu = ThreadsCPU(env.threads);
    if (!Exchange(env, *c, kPayload)) state.SkipWithError("exchange failed");
    state.SetIterationTime(ThreadsCPU(env.threads) - cpu);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  (void)env.Run(c->Close());
}
void RelayOverheadReference(benchmark::State& state, size_t record) {
  Acceptor echo(ServeEcho);
  for (auto _ : state) {
    const double plain = PlainRelay(echo.port(), kPayload);
    const double aead = AEADWork(kPayload, record);
    if (plain < 0 || aead < 0) state.SkipWithError("relay failed");
    state.SetIterationTime(plain + aead);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
void BM_LegacyRelayOverhead_Ours(benchmark::State& state) {
  RelayOverheadOurs(state, Shared().MakeClient(0));
}
void BM_LegacyRelayOverhead_Reference(benchmark::State& state) {
  RelayOverheadReference(state, cipher::kMaxChunkPayload);
}
void BM_V36RelayOverhead_Ours(benchmark::State& state) {
  RelayOverheadOurs(state, Shared().MakeV36Client(0));
}
void BM_V36RelayOverhead_Reference(benchmark::State& state) {
  RelayOverheadReference(state, v36::kMaxRecordPayload);
}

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
    const double extra = std::max(0.0, static_cast<double>(a2 - a1) - static_cast<double>(a1 - a0));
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
BENCHMARK(BM_LegacyRelayOverhead_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LegacyRelayOverhead_Reference)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_V36RelayOverhead_Ours)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_V36RelayOverhead_Reference)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RelayAllocs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePooledStreamMemory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOpenFresh)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamOpenReused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velto::veltosocks

BENCHMARK_MAIN();
