// The tunnel client end to end over loopback: one stream's relay throughput through a node
// against the same bytes through a plain TCP relay, the memory an idle pooled stream costs, and
// the latency of opening a fresh stream against claiming a pooled one.
//
// The node side is a small in-process server on the project's own chunk codec (the Python test
// node would be the bottleneck); correctness against an independent node is the tests' job. It
// echoes every data chunk back and answers the client's FIN with its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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
#include "cipher/kx.h"
#include "cipher/tunnel_aead.h"
#include "engine/veltosocks/client.h"

namespace velto::veltosocks {
namespace {

namespace asio = boost::asio;
constexpr size_t kPayload = 4 << 20;

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 512);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// One thread per accepted connection; stops when the listener is shut down.
class Acceptor {
 public:
  template <typename F>
  explicit Acceptor(F serve) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this, serve] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard l(mu_);
        conns_.push_back(c);
        workers_.emplace_back([serve, c] { serve(c); });
      }
    });
  }
  ~Acceptor() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard l(mu_);
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

struct NodeKeys {
  uint8_t sk[32], pk[32];
  NodeKeys() {
    randombytes_buf(sk, sizeof sk);
    crypto_scalarmult_base(pk, sk);
  }
};

// The node's side of one legacy stream: opens the client's chunks, seals its own, switches to its
// ephemeral key, echoes data and answers FIN with FIN.
void ServeLegacy(const NodeKeys& keys, int fd) {
  const cipher::MethodSpec spec = *cipher::ResolveMethod("chacha20-ietf-poly1305");
  uint8_t pre[64];
  if (!ReadFull(fd, pre, sizeof pre)) return;
  uint8_t rx[32], tx[32], erx[32], etx[32], esk[32], epk[32], salt[32];
  if (crypto_kx_server_session_keys(rx, tx, keys.pk, keys.sk, pre) != 0) return;
  randombytes_buf(esk, 32);
  crypto_scalarmult_base(epk, esk);
  if (crypto_kx_server_session_keys(erx, etx, epk, esk, pre) != 0) return;
  randombytes_buf(salt, 32);
  auto opener = std::move(*cipher::ChunkOpener::Make(spec, rx, {pre + 32, 32}, true));
  auto sealer =
      std::move(*cipher::ChunkSealer::Make(spec, etx, std::span<const uint8_t>(salt, 32)));
  std::vector<uint8_t> out;
  out.insert(out.end(), epk, epk + 32);
  out.insert(out.end(), salt, salt + 32);
  auto seal = [&](bool control, uint8_t code, std::span<const uint8_t> p) {
    size_t at = out.size();
    out.resize(at + cipher::kHeaderRecord + p.size() + cipher::kTagSize);
    uint16_t word = control ? static_cast<uint16_t>(0x8000 | code << 8) : 600;  // no padding
    uint8_t* w = out.data() + at;
    w[0] = static_cast<uint8_t>(word >> 8);
    w[1] = static_cast<uint8_t>(word);
    w[2] = static_cast<uint8_t>(p.size() >> 8);
    w[3] = static_cast<uint8_t>(p.size());
    (void)sealer->SealRecord({w, 4}, w);
    std::memcpy(w + cipher::kHeaderRecord, p.data(), p.size());
    (void)sealer->SealRecord({w + cipher::kHeaderRecord, p.size()}, w + cipher::kHeaderRecord);
  };
  bool fresh = true, have_target = false, acked = false;
  // On the thread's stack, so that the heap figure of an idle stream is the client's own.
  std::array<uint8_t, 65536> buf;
  std::vector<cipher::AEADFrame> frames;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    size_t off = 0, end = static_cast<size_t>(n);
    while (off < end) {
      // Until the client acknowledged the ephemeral key, bytes go in one at a time: the chunks
      // after the acknowledgement need the new opener.
      size_t step = acked ? end - off : 1;
      frames.clear();
      Status st = opener->Feed({buf.data() + off, step}, &frames);
      off += step;
      if (!st && !errors::Is(st.error(), cipher::ErrAEADNeedMoreData)) return;
      for (cipher::AEADFrame& f : frames) {
        if (f.Control && f.ControlCode == 8) {
          opener = std::move(*cipher::ChunkOpener::Make(spec, erx, f.Payload(), true));
          acked = true;
          continue;
        }
        if (f.Control && f.ControlCode == 1) {
          seal(true, 1, {});
          have_target = false;
          continue;
        }
        if (f.Control) continue;
        std::span<const uint8_t> p = f.Payload();
        if (!have_target) {
          if (fresh) p = p.subspan(12 + p[1]);  // the auth header
          fresh = false;
          Result<protocol::ParsedTargetAddr> t = protocol::ParseTargetAddr(p);
          if (!t) return;
          p = p.subspan(t->consumed);
          have_target = true;
        }
        for (size_t o = 0; o < p.size(); o += cipher::kMaxChunkPayload) {
          seal(false, 0, p.subspan(o, std::min(cipher::kMaxChunkPayload, p.size() - o)));
        }
      }
      ReleaseFrames(frames);
    }
    if (!out.empty()) {
      if (!WriteFull(fd, out.data(), out.size())) return;
      out.clear();
    }
  }
}

void ServeEcho(int fd) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    if (!WriteFull(fd, buf.data(), static_cast<size_t>(n))) return;
  }
}

// The local application: sends `total` bytes, then (once all came back) ends its data.
class BenchConn final : public stream::Conn {
 public:
  explicit BenchConn(size_t total) : total_(total), data_(std::min<size_t>(total, 32768), 'x') {}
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
    return *Client::New(io.get_executor(), nullptr, c);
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

void BM_LegacyRelay_Ours(benchmark::State& state) {
  Env& env = Shared();
  std::shared_ptr<Client> c = env.MakeClient(0);
  for (auto _ : state) {
    if (!Exchange(env, *c, kPayload)) state.SkipWithError("exchange failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  state.counters["reused"] = static_cast<double>(c->Stats().ReusedTotal);
  (void)env.Run(c->Close());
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

void BM_LegacyRelay_Reference(benchmark::State& state) {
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
BENCHMARK(BM_IdlePooledStreamMemory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOpenFresh)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StreamOpenReused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velto::veltosocks

BENCHMARK_MAIN();
