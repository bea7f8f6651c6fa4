// The local proxy end to end: curl through the proxy and the real v36 tunnel client against curl
// straight to the same origin (SOCKS5 with the name resolved at the far end, and the HTTP proxy),
// UDP round trips through one SOCKS5 association against direct ones to the same peer, and the
// resident memory of the proxy and the tunnel client per idle CONNECT session.
//
// The node and the origin run in a child process (this program run again with --node), so that
// their threads and buffers are neither counted in this process's memory nor compete with it for
// a lock: the node relays each stream to the origin (relay_node.h), the origin serves one large
// file from tmpfs with sendfile and holds connections that send it nothing. The UDP pair uses the
// v36 UDP benchmark's in-process peer (v36_udp_peer.h).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "engine/veltosocks/veltosocks.h"
#include "proxy/proxy.h"
#include "relay_node.h"
#include "v36_udp_peer.h"

extern char** environ;

namespace velto::proxy {
namespace {

namespace asio = boost::asio;
using veltosocks::bench::Acceptor;
using veltosocks::bench::ReadFull;
using veltosocks::bench::WriteFull;

constexpr size_t kFileSize = 256 << 20;
constexpr int kIdleSessions = 1000;

noise::KeyPair NodeKey() {
  noise::Key secret;
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(0x21 + i);
  return noise::KeyPairFromPrivate(secret);
}

// ---- the child: origin and node ----

int RunNode(const char* path) {
  return veltosocks::bench::RunOriginAndNode(path, kFileSize, NodeKey(), INADDR_LOOPBACK);
}

// ---- this process: proxy and tunnel client ----

// Streams through the tunnel client; datagrams through sessions of the UDP peer's association.
class BenchDialer final : public stream::Dialer, public datagram::Dialer {
 public:
  BenchDialer(std::shared_ptr<veltosocks::Client> c, veltosocks::bench::V36UDPRig* rig)
      : client_(std::move(c)), rig_(rig) {}
  asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override {
    return client_->OpenStream(std::move(ctx), std::move(target));
  }
  asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(Context) override {
    co_return std::shared_ptr<datagram::Session>(rig_->Session());
  }

 private:
  std::shared_ptr<veltosocks::Client> client_;
  veltosocks::bench::V36UDPRig* rig_;
};

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Env {
  std::string file = "/dev/shm/velto-bench-proxy-" + std::to_string(getpid());
  pid_t node_pid = -1;
  int node_stdin = -1;
  int origin_port = 0, node_port = 0;
  // As the daemon runs its runtimes: a pool of two threads, and one thread for datagrams.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::io_context datagram_io{1};
  asio::executor_work_guard<asio::io_context::executor_type> datagram_guard{
      datagram_io.get_executor()};
  std::vector<std::thread> threads;
  veltosocks::bench::Peer sealing{true}, reflecting{false};
  std::unique_ptr<veltosocks::bench::V36UDPRig> rig;
  std::shared_ptr<veltosocks::Client> client;
  std::shared_ptr<SOCKS5Runtime> rt;
  int port = 0;
  bool ok = false;

  Env() {
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;  // the idle sessions hold three descriptors each
    setrlimit(RLIMIT_NOFILE, &nofile);
    if (!veltosocks::bench::WriteBigFile(file, kFileSize) || !StartNode()) return;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    threads.emplace_back([this] { datagram_io.run(); });
    rig = std::make_unique<veltosocks::bench::V36UDPRig>(io, sealing.port(),
                                                         datagram_io.get_executor());
    veltosocks::EndpointConfig c;
    c.SSVersion = 36;
    c.Server = "127.0.0.1";
    c.ServerPort = node_port;
    const noise::Key pub = NodeKey().public_key;
    c.ServerPublicKey.assign(pub.begin(), pub.end());
    c.AuthUID = 1;
    c.AuthKey.assign(24, 1);
    auto made = veltosocks::NewClient(io.get_executor(), nullptr, c, SystemClock::Default(),
                                      datagram_io.get_executor());
    if (!made) return;
    client = *made;
    auto dialer = std::make_shared<BenchDialer>(client, rig.get());
    Options opts;
    opts.DatagramExecutor = datagram_io.get_executor();
    for (int i = 0; i < 20 && !rt; ++i) {
      port = FreePort();
      auto r = asio::co_spawn(io,
                              StartSOCKS5(Context::Background(), io.get_executor(),
                                          SOCKS5Config{"127.0.0.1", port}, dialer, nullptr,
                                          SystemClock::Default(), opts),
                              asio::use_future)
                   .get();
      if (r) rt = *r;
    }
    ok = rt != nullptr;
  }
  ~Env() {
    if (rt) rt->Close();
    if (client) (void)asio::co_spawn(io, client->Close(), asio::use_future).get();
    guard.reset();
    datagram_guard.reset();
    io.stop();
    datagram_io.stop();
    for (auto& t : threads) t.join();
    if (node_stdin >= 0) close(node_stdin);
    if (node_pid > 0) waitpid(node_pid, nullptr, 0);
  }
  bool StartNode() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string self = "/proc/self/exe", flag = "--node";
    char* argv[] = {self.data(), flag.data(), file.data(), nullptr};
    int rc = posix_spawn(&node_pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    node_stdin = in[1];
    if (rc != 0) {
      close(out[0]);
      node_pid = -1;
      return false;
    }
    FILE* f = fdopen(out[0], "r");
    bool got = f && std::fscanf(f, "%d %d", &origin_port, &node_port) == 2;
    if (f) std::fclose(f);
    unlink(file.c_str());  // the node has it open: the file goes with the node
    return got;
  }
};

// Made by the first benchmark that needs it and ended by main before the process exits: its I/O
// threads must be joined while the process's static objects still stand.
std::atomic<Env*> shared_env{nullptr};
Env& Shared() {
  static Env* env = shared_env = new Env();
  return *env;
}

bool RunCurl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-f", "-o", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> p;
  for (auto& a : argv) p.push_back(a.data());
  p.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, p.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CurlDownloads(benchmark::State& state, const std::vector<std::string>& args) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!RunCurl(args)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

std::string OriginByName() {
  return "http://origin.test:" + std::to_string(Shared().origin_port) + "/file";
}
std::string Proxy() { return "127.0.0.1:" + std::to_string(Shared().port); }

void BM_ProxyStream_Ours(benchmark::State& state) {
  CurlDownloads(state, {"--socks5-hostname", Proxy(), OriginByName()});
}
void BM_ProxyHTTPStream_Ours(benchmark::State& state) {
  CurlDownloads(state, {"-x", "http://" + Proxy(), OriginByName()});
}
void DirectDownloads(benchmark::State& state) {
  CurlDownloads(state, {"http://127.0.0.1:" + std::to_string(Shared().origin_port) + "/file"});
}
void BM_ProxyStream_Reference(benchmark::State& state) { DirectDownloads(state); }
void BM_ProxyHTTPStream_Reference(benchmark::State& state) { DirectDownloads(state); }

// ---- UDP round trips ----

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket connected to 127.0.0.1:port, with a receive time-out that only ends a broken run.
int UDPTo(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

constexpr size_t kDatagram = 64;
constexpr int kBatch = 64;  // round trips per iteration

// Context switches of every thread of this process so far: a round trip costs at least one per
// thread that waits for a datagram on the way (two direct, four through the relay).
double ContextSwitches() {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char line[256];
    long v = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &v) == 1) {
        total += static_cast<double>(v);
      }
    }
    std::fclose(f);
  }
  closedir(d);
  return total;
}

// Sends `datagram` and waits for an answer, kRoundTripBatch times.
bool RoundTrips(int fd, const std::vector<uint8_t>& datagram) {
  uint8_t buf[65536];
  for (int i = 0; i < kBatch; ++i) {
    if (send(fd, datagram.data(), datagram.size(), 0) < 0) return false;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return false;
  }
  return true;
}

void BM_ProxyUDP_Ours(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  env.sealing.setReplySize(kDatagram);
  int control = Connect(env.port);
  const uint8_t hello[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  uint8_t reply[12];
  if (control < 0 || !WriteFull(control, hello, sizeof hello) ||
      !ReadFull(control, reply, sizeof reply) || reply[3] != 0) {
    state.SkipWithError("udp associate failed");
    if (control >= 0) close(control);
    return;
  }
  int fd = UDPTo(env.port);
  // The SOCKS5 header for 192.0.2.1:7, then the payload.
  const uint8_t head[] = {0, 0, 0, 1, 192, 0, 2, 1, 0, 7};
  std::vector<uint8_t> datagram(sizeof head + kDatagram, 'x');
  std::copy(std::begin(head), std::end(head), datagram.begin());
  // A first batch fills the pools and caches the relay's steady state runs on.
  if (!RoundTrips(fd, datagram)) {
    state.SkipWithError("round trip failed");
    close(fd);
    close(control);
    return;
  }
  const double switches = ContextSwitches();
  const uint64_t allocs = velto::bench::AllocCount(), bytes = velto::bench::AllocBytes();
  for (auto _ : state) {
    if (!RoundTrips(fd, datagram)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // Every allocation of the process in the loop (the relay, the session and its socket; the
  // benchmark's own thread and the peer allocate nothing there), per round trip.
  const double n = static_cast<double>(state.iterations() * kBatch);
  state.counters["memory_ProxyUDPAllocsPerDatagram"] =
      static_cast<double>(velto::bench::AllocCount() - allocs) / (n > 0 ? n : 1);
  state.counters["memory_ProxyUDPHeapPerDatagram"] =
      static_cast<double>(velto::bench::AllocBytes() - bytes) / (n > 0 ? n : 1);
  state.counters["switches_per_round_trip"] = (ContextSwitches() - switches) / (n > 0 ? n : 1);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  close(fd);
  close(control);
}

void BM_ProxyUDP_Reference(benchmark::State& state) {
  int fd = UDPTo(Shared().reflecting.port());
  std::vector<uint8_t> datagram(kDatagram, 'x');
  const double switches = ContextSwitches();
  for (auto _ : state) {
    if (!RoundTrips(fd, datagram)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.counters["switches_per_round_trip"] =
      (ContextSwitches() - switches) / static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  close(fd);
}

// ---- idle sessions ----

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An HTTP CONNECT session to the origin, established and then left idle; -1 on failure. By name
// it goes through the tunnel; to 127.0.0.1 it is dialled directly, which leaves the proxy's own
// share.
int IdleSession(Env& env, const char* host = "origin.test") {
  int fd = Connect(env.port);
  if (fd < 0) return -1;
  std::string req =
      "CONNECT " + std::string(host) + ":" + std::to_string(env.origin_port) + " HTTP/1.1\r\n\r\n";
  uint8_t answer[39];
  if (!WriteFull(fd, reinterpret_cast<const uint8_t*>(req.data()), req.size()) ||
      !ReadFull(fd, answer, sizeof answer)) {
    close(fd);
    return -1;
  }
  return fd;
}

void BM_ProxyIdleConnMemory(benchmark::State& state) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    // A first round grows the pools and arenas that every later session reuses.
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) fds.push_back(IdleSession(env));
    for (int fd : fds) close(fd);
    fds.clear();
    if (!Shared().ok) break;
    malloc_trim(0);
    const size_t rss = ResidentBytes(), heap = mallinfo2().uordblks;
    for (int i = 0; i < kIdleSessions; ++i) {
      int fd = IdleSession(env);
      if (fd < 0) {
        state.SkipWithError("CONNECT failed");
        break;
      }
      fds.push_back(fd);
    }
    const double n = static_cast<double>(kIdleSessions);
    state.counters["memory_ProxyIdleConn"] = static_cast<double>(ResidentBytes() - rss) / n;
    state.counters["heap_per_session"] = static_cast<double>(mallinfo2().uordblks - heap) / n;
    state.counters["active_tcp"] = static_cast<double>(env.rt->RuntimeDiagnostics().ActiveTCP);
    for (int fd : fds) close(fd);
    fds.clear();
    // The proxy alone: the same sessions dialled directly.
    malloc_trim(0);
    const size_t direct_heap = mallinfo2().uordblks;
    for (int i = 0; i < kIdleSessions; ++i) {
      int fd = IdleSession(env, "127.0.0.1");
      if (fd < 0) break;
      fds.push_back(fd);
    }
    state.counters["proxy_heap_per_session"] =
        static_cast<double>(mallinfo2().uordblks - direct_heap) / static_cast<double>(fds.size());
    for (int fd : fds) close(fd);
  }
}

BENCHMARK(BM_ProxyStream_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ProxyStream_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ProxyHTTPStream_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ProxyHTTPStream_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ProxyUDP_Ours)->UseRealTime();
BENCHMARK(BM_ProxyUDP_Reference)->UseRealTime();
// Run once whatever the repetitions: resident memory grows once per process, and a repeat would
// reuse the pages the first run made resident and count almost nothing.
BENCHMARK(BM_ProxyIdleConnMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::proxy

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--node") return velto::proxy::RunNode(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete velto::proxy::shared_env.exchange(nullptr);
  return 0;
}
