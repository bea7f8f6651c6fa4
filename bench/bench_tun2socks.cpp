// The stack on the kernel path, in namespaces the benchmark makes (skipped without root):
// - StackStream: one TCP stream from an application socket through the TUN, the stack and the
//   recording handler's relay (bound to the veth) to a sink in the other namespace, against the
//   same stream over the plain veth between the same namespaces.
// - memory StackIdleFlow: heap bytes held per idle flow, 1,000 flows accepted through the stack.
// - memory StackAllocsPerTCPPacket: allocations per TCP packet the stack forwards, in steady
//   state (the sender, the sink and the relay's loop are left uncounted).
// - RuntimeDirectStream: the same stream through the TUN, the stack and the veltovpn runtime on
//   its direct path (every destination direct, the direct dialer bound to the veth), against the
//   stack's plain relay handler over the same stack (StackStream's own path).
// - memory RuntimeIdleFlow: heap bytes held per idle direct flow of the runtime, 1,000 flows,
//   the stack and the runtime together.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "alloc_counter.h"
#include "engine/split/split.h"
#include "engine/veltovpn/veltovpn.h"
#include "support/bypass_direct_dialer.h"
#include "support/fake_dns_packet.h"
#include "support/fake_veltovpn_parts.h"
#include "support/tun_stack.h"

namespace velto::bench {
namespace {

using velto::testing::NetNamespace;
using velto::testing::RecordingHandler;
using velto::testing::TunStackFixture;

constexpr int kSinkPort = 9300;

// Accepts every connection on kSinkPort in the internet namespace, on a thread of its own, and
// drains it; with `hold`, keeps it open reading nothing (the far ends of idle flows).
class Sink {
 public:
  explicit Sink(const NetNamespace& ns, bool hold = false) {
    std::atomic<bool> up{false};
    thread_ = std::thread([this, &ns, &up, hold] {
      LeaveThreadUncounted();
      if (!ns.Enter()) return;
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int zero = 0, one = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a{.sin6_family = AF_INET6, .sin6_port = htons(kSinkPort)};
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd_, 4096);
      up = true;
      std::vector<std::thread> drains;
      std::vector<int> held;
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        if (hold) {
          held.push_back(c);
          continue;
        }
        drains.emplace_back([c] {
          LeaveThreadUncounted();
          std::vector<char> buf(1 << 20);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
        });
      }
      for (auto& t : drains) t.join();
      for (int c : held) ::close(c);
    });
    while (!up) std::this_thread::yield();
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A socket of the client namespace connected to 10.99.0.2:port, bound to the veth when bypass.
int ConnectFrom(const NetNamespace& ns, int port, bool bypass) {
  int fd = -1;
  (void)velto::testing::RunInNamespace(&ns, [&]() -> Status {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bypass) (void)velto::testing::BindToInterface(fd, "vc");
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    ::inet_pton(AF_INET, "10.99.0.2", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    return {};
  });
  return fd;
}

// 16 MiB per iteration on fd, in 1 MiB sends.
void SendStream(benchmark::State& state, int fd) {
  std::vector<char> chunk(1 << 20, 'x');
  constexpr size_t kPerIteration = 16 << 20;
  for (auto _ : state) {
    for (size_t sent = 0; sent < kPerIteration;) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send");
        break;
      }
      sent += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

struct Setup {
  std::unique_ptr<TunStackFixture> f;
  std::shared_ptr<RecordingHandler> handler;
};

Setup Make() {
  Setup s;
  auto f = TunStackFixture::Create({.offload = true}, [&](boost::asio::any_io_executor ex) {
    s.handler = std::make_shared<RecordingHandler>(ex, "vc");
    return s.handler;
  });
  if (f) s.f = std::move(*f);
  return s;
}

void Stream(benchmark::State& state, bool through_stack) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces and /dev/net/tun");
    return;
  }
  Setup s = Make();
  if (!s.f) {
    state.SkipWithError("fixture");
    return;
  }
  Sink sink(s.f->internet());
  int fd = ConnectFrom(s.f->client(), kSinkPort, !through_stack);
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  SendStream(state, fd);
  ::close(fd);
  s.handler->Stop();
}

void BM_StackStream_Ours(benchmark::State& state) { Stream(state, true); }
void BM_StackStream_Reference(benchmark::State& state) { Stream(state, false); }

// The veltovpn runtime behind the stack, every destination direct: its direct dialer binds to
// the client namespace's veth, as the process binds it to the primary interface.
struct RuntimeSetup {
  FakeClock packet_clock;  // the unused direct datagram dialer's
  std::shared_ptr<veltovpn::Runtime> rt;
  std::shared_ptr<velto::testing::FakeSessionDialer> tunnel;
  std::unique_ptr<TunStackFixture> f;
  ~RuntimeSetup() {
    if (rt) {
      rt->Close();
      rt->Wait();
    }
    rt.reset();
    tunnel.reset();
    f.reset();
  }
};

std::unique_ptr<RuntimeSetup> MakeRuntime() {
  auto s = std::make_unique<RuntimeSetup>();
  RuntimeSetup* raw = s.get();
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Direct;
  auto f = TunStackFixture::Create({.offload = true}, [&](boost::asio::any_io_executor ex) {
    raw->tunnel = std::make_shared<velto::testing::FakeSessionDialer>(ex);
    auto rt = veltovpn::NewRuntime(
        {.Dialer = raw->tunnel,
         .DirectDialer = std::make_shared<velto::testing::BypassDirectDialer>("vc"),
         .DirectPacketDialer =
             std::make_shared<velto::testing::FakePacketDialer>(raw->packet_clock),
         .Split = classifier,
         .Logf = [](std::string_view, std::string_view) {},
         .executor = ex,
         .clock = &SystemClock::Default()});
    if (!rt) {
      std::fprintf(stderr, "veltovpn runtime: %s\n", rt.error().Message().c_str());
      return std::shared_ptr<tun2socks::TransportHandler>();
    }
    raw->rt = *rt;
    return std::shared_ptr<tun2socks::TransportHandler>(*rt);
  });
  if (!f) std::fprintf(stderr, "stack fixture: %s\n", f.error().Message().c_str());
  if (!f || !raw->rt) return nullptr;
  s->f = std::move(*f);
  return s;
}

void BM_RuntimeDirectStream_Ours(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces and /dev/net/tun");
    return;
  }
  auto s = MakeRuntime();
  if (!s) {
    state.SkipWithError("fixture");
    return;
  }
  Sink sink(s->f->internet());
  int fd = ConnectFrom(s->f->client(), kSinkPort, false);
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  SendStream(state, fd);
  ::close(fd);
}
void BM_RuntimeDirectStream_Reference(benchmark::State& state) { Stream(state, true); }

void BM_RuntimeIdleFlow(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces and /dev/net/tun");
    return;
  }
  constexpr int kFlows = 1000;
  for (auto _ : state) {
    auto s = MakeRuntime();
    if (!s) {
      state.SkipWithError("fixture");
      return;
    }
    Sink sink(s->f->internet(), /*hold=*/true);
    std::vector<int> fds;
    std::thread([&] {
      LeaveThreadUncounted();
      fds.reserve(kFlows);
    }).join();
    const int64_t before = LiveBytes();
    for (int i = 0; i < kFlows; i++) {
      int fd = ConnectFrom(s->f->client(), kSinkPort, false);
      if (fd >= 0) fds.push_back(fd);
    }
    // Every flow dialled and relaying (idle: nothing is sent either way).
    while (s->rt->RuntimeDiagnostics().DirectTCP < static_cast<int64_t>(fds.size())) {
      std::this_thread::yield();
    }
    const int64_t after = LiveBytes();
    state.counters["memory_RuntimeIdleFlow"] =
        static_cast<double>(after - before) / static_cast<double>(kFlows);
    for (int fd : fds) ::close(fd);
    s->f->CloseStack();
  }
}

// Accepts every flow and keeps its connection, relaying nothing.
class KeepHandler final : public tun2socks::TransportHandler {
 public:
  explicit KeepHandler(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~KeepHandler() override {
    workers_.Cancel();
    workers_.Wait();
  }
  void HandleTCP(std::shared_ptr<tun2socks::TCPRequest> req) override {
    workers_.Spawn(ex_, [this, req](const Context& ctx) -> boost::asio::awaitable<void> {
      auto c = co_await req->Accept(ctx);
      if (!c) co_return;
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
    });
  }
  void HandleUDP(std::shared_ptr<tun2socks::UDPConn>) override {}
  size_t Kept() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  void Reserve(size_t n) {
    std::lock_guard lk(mu_);
    conns_.reserve(n);
  }

 private:
  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tun2socks::TCPConn>> conns_;
  WorkerGroup workers_;
};

void BM_StackIdleFlow(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces and /dev/net/tun");
    return;
  }
  constexpr int kFlows = 1000;
  for (auto _ : state) {
    // The handler (and the connections it keeps) go before the fixture's loop does.
    std::shared_ptr<KeepHandler> handler;
    Result<std::unique_ptr<TunStackFixture>> f = Fail(ErrClosedConnection);
    f = TunStackFixture::Create({.offload = true}, [&](boost::asio::any_io_executor ex) {
      handler = std::make_shared<KeepHandler>(ex);
      return handler;
    });
    auto release = [&] {
      handler.reset();
      if (f) f->reset();
    };
    if (!f) {
      state.SkipWithError("fixture");
      return;
    }
    handler->Reserve(kFlows);
    Sink sink((*f)->internet());
    std::vector<int> fds;
    std::thread([&] {
      LeaveThreadUncounted();
      fds.reserve(kFlows);
    }).join();
    const int64_t before = LiveBytes();
    for (int i = 0; i < kFlows; i++) {
      int fd = ConnectFrom((*f)->client(), kSinkPort, false);
      if (fd >= 0) fds.push_back(fd);
    }
    while (handler->Kept() < fds.size()) std::this_thread::yield();
    const int64_t after = LiveBytes();
    state.counters["memory_StackIdleFlow"] =
        static_cast<double>(after - before) / static_cast<double>(kFlows);
    for (int fd : fds) ::close(fd);
    if (f) (*f)->CloseStack();
    release();
  }
}

uint64_t TunPackets(const NetNamespace& ns) {
  const std::string cmd = "ip netns exec " + ns.name() +
                          " cat /sys/class/net/Velto/statistics/rx_packets"
                          " /sys/class/net/Velto/statistics/tx_packets";
  uint64_t rx = 0, tx = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lu %lu", &rx, &tx) != 2) rx = tx = 0;
    ::pclose(p);
  }
  return rx + tx;
}

void BM_StackAllocsPerTCPPacket(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for network namespaces and /dev/net/tun");
    return;
  }
  Setup s = Make();
  if (!s.f) {
    state.SkipWithError("fixture");
    return;
  }
  // The relay is the benchmark's peer: its loop thread is left out.
  s.f->loop().Run([]() -> boost::asio::awaitable<void> {
    LeaveThreadUncounted();
    co_return;
  }());
  Sink sink(s.f->internet());
  int fd = ConnectFrom(s.f->client(), kSinkPort, false);
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  std::vector<char> chunk(1 << 20, 'x');
  auto send_mib = [&](size_t mib) {
    for (size_t i = 0; i < mib; i++) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return false;
    }
    return true;
  };
  send_mib(64);  // past slow start and every first-time allocation
  for (auto _ : state) {
    const uint64_t packets = TunPackets(s.f->client());
    const uint64_t allocs = AllocCount();
    if (!send_mib(256)) state.SkipWithError("send");
    const uint64_t made = AllocCount() - allocs;
    const uint64_t forwarded = TunPackets(s.f->client()) - packets;
    if (forwarded == 0) {
      state.SkipWithError("no packet counts from the TUN");
      break;
    }
    state.counters["memory_StackAllocsPerTCPPacket"] =
        static_cast<double>(made) / static_cast<double>(forwarded);
  }
  ::close(fd);
  s.handler->Stop();
}

BENCHMARK(BM_StackStream_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackStream_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackIdleFlow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackAllocsPerTCPPacket)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeDirectStream_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeDirectStream_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeIdleFlow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::bench

BENCHMARK_MAIN();
