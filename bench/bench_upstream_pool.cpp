// Datagram round trips through a session opened on the VPN runtime's upstream pool, against the
// same round trips through a session opened on the pool's client itself: what the pool's lease
// (one short mutex per send and per receive) and its wrapper cost on the datagram path.
//
// Both sessions run on the v36 rig of bench_v36_udp: an association with known keys to the
// in-process sealing peer, which answers each datagram as a node relaying to an echo target
// would. The client behind the pool is the real tunnel client of that rig; its datagram sessions
// come from the rig because the peer does no handshake.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "engine/veltovpn/upstream_pool.h"
#include "udp_round_trips.h"
#include "v36_udp_peer.h"

namespace velto::veltosocks {
namespace {

namespace asio = boost::asio;

// The rig's real client, with its datagram sessions taken from the rig.
class RigClient final : public Client {
 public:
  RigClient(std::shared_ptr<Client> real, bench::V36UDPRig* rig)
      : real_(std::move(real)), rig_(rig) {}
  asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(Context) override {
    co_return std::shared_ptr<datagram::Session>(rig_->Session());
  }
  asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override {
    return real_->OpenStream(std::move(ctx), std::move(target));
  }
  asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagramForCandidate(
      Context ctx, int index) override {
    return real_->OpenDatagramForCandidate(std::move(ctx), index);
  }
  asio::awaitable<Result<std::shared_ptr<echo::Session>>> OpenEcho(Context ctx,
                                                                   echo::IPAddr ip) override {
    return real_->OpenEcho(std::move(ctx), std::move(ip));
  }
  Result<std::shared_ptr<Client>> NewV36ProxyCompanion(LogFunc logf) override {
    return real_->NewV36ProxyCompanion(std::move(logf));
  }
  asio::awaitable<Status> Close() override { return real_->Close(); }
  asio::awaitable<Status> VerifyV36(Context ctx) override { return real_->VerifyV36(ctx); }
  void ResetSessions() override { real_->ResetSessions(); }
  void CloseIdleSessions() override { real_->CloseIdleSessions(); }
  std::pair<int, uint64_t> UDPUpstream() const override { return real_->UDPUpstream(); }
  bool ConfirmUDPUpstream(int c, uint64_t r) override { return real_->ConfirmUDPUpstream(c, r); }
  void StopUDPProbes() override { real_->StopUDPProbes(); }
  std::shared_ptr<ChangeQueue> TCPPreferredChanges() const override {
    return real_->TCPPreferredChanges();
  }
  traffic::Totals TrafficTotals() const override { return real_->TrafficTotals(); }
  ClientStats Stats() const override { return real_->Stats(); }
  stream::FailoverStats TCPFailoverStats() const override { return real_->TCPFailoverStats(); }
  stream::FailoverStats UDPFailoverStats() const override { return real_->UDPFailoverStats(); }
  const EndpointConfig& config() const override { return real_->config(); }

 private:
  std::shared_ptr<Client> real_;
  bench::V36UDPRig* rig_;
};

struct Env {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  bench::Peer sealing{true};
  std::unique_ptr<bench::V36UDPRig> rig;
  std::shared_ptr<RigClient> client;
  std::shared_ptr<veltovpn::veltoVPNUpstream> pool;

  Env() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    rig = std::make_unique<bench::V36UDPRig>(io, sealing.port());
    EndpointConfig c = rig->Config();
    client = std::make_shared<RigClient>(
        *NewClient(io.get_executor(), nullptr, c, SystemClock::Default()), rig.get());
    auto companion = std::make_shared<RigClient>(
        *NewClient(io.get_executor(), nullptr, c, SystemClock::Default()), rig.get());
    pool = veltovpn::newVeltoVPNUpstream(io.get_executor(), client, companion);
    pool->markReady();
  }
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io), std::move(a), asio::use_future).get();
  }
};

Env& Shared() {
  static Env* env = new Env();  // lives for the whole run
  return *env;
}

void RoundTrips(benchmark::State& state, datagram::Dialer& dialer, const char* name) {
  Env& env = Shared();
  env.sealing.setReplySize(64);
  Result<std::shared_ptr<datagram::Session>> s = env.Run(dialer.OpenDatagram(Context()));
  if (!s) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> payload(64, 'x');
  protocol::TargetAddr to{protocol::kAddrIPv4, "127.0.0.1", 7};
  if (!velto::bench::RunBatch(velto::bench::BatchExecutor(env.io, *s),
                              velto::bench::SessionBatch(*s, payload, to))) {
    state.SkipWithError("round trip failed");
    return;
  }
  velto::bench::SessionRoundTrips(state, env.io, *s, 64, name);
  (void)(*s)->Close();
}

void BM_UpstreamPoolDatagram_Ours(benchmark::State& state) {
  RoundTrips(state, *Shared().pool, "UpstreamPoolDatagram");
}
void BM_UpstreamPoolDatagram_Reference(benchmark::State& state) {
  RoundTrips(state, *Shared().client, "UpstreamPoolDatagramClient");
}

BENCHMARK(BM_UpstreamPoolDatagram_Ours)->UseRealTime();
BENCHMARK(BM_UpstreamPoolDatagram_Reference)->UseRealTime();

}  // namespace
}  // namespace velto::veltosocks

BENCHMARK_MAIN();
