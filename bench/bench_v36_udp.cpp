// v36 datagram sessions over loopback: datagrams per second through a session (seal, send,
// receive, open) at 64 and 1,400 bytes, against the same round trips on a plain Asio UDP socket,
// and the heap allocations per datagram of the session path.
//
// The session runs on an association set up with known keys, as a handshake would leave it (the
// handshake itself is in bench_v36). The peer answers each datagram with one packet sealed for
// the session's flow, as a node relaying to an echo target would; for the reference it reflects
// the datagram. Both halves meet the same peer thread, switched between the two answers before
// each runs. The peer seals with the raw primitives on stack buffers and allocates nothing.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "udp_round_trips.h"
#include "v36_udp_peer.h"

namespace velto::veltosocks {
namespace {

namespace asio = boost::asio;

struct Env {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  bench::Peer peer{true};
  std::unique_ptr<bench::V36UDPRig> rig;

  Env() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    rig = std::make_unique<bench::V36UDPRig>(io, peer.port());
  }
  ~Env() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io), std::move(a), asio::use_future).get();
  }
  std::shared_ptr<v36Datagram> Session() { return rig->Session(); }
};

Env& Shared() {
  static Env* env = new Env();  // lives for the whole run
  return *env;
}

void SessionRoundTrips(benchmark::State& state, size_t size) {
  Env& env = Shared();
  env.peer.setSeal(true);
  env.peer.setReplySize(size);
  std::shared_ptr<v36Datagram> s = env.Session();
  std::vector<uint8_t> payload(size, 'x');
  protocol::TargetAddr to{protocol::kAddrIPv4, "127.0.0.1", 7};
  // A warm-up, and a check that it works.
  if (!velto::bench::RunBatch(velto::bench::BatchExecutor(env.io, s),
                              velto::bench::SessionBatch(s, payload, to))) {
    state.SkipWithError("round trip failed");
    return;
  }
  velto::bench::SessionRoundTrips(state, env.io, s, size, "V36UDPDatagram" + std::to_string(size));
  (void)s->Close();
}

void PlainRoundTrips(benchmark::State& state, size_t size) {
  Env& env = Shared();
  env.peer.setSeal(false);
  velto::bench::PlainRoundTrips(state, env.io, env.peer.port(), size);
}

void BM_V36UDPDatagram64_Ours(benchmark::State& state) { SessionRoundTrips(state, 64); }
void BM_V36UDPDatagram64_Reference(benchmark::State& state) { PlainRoundTrips(state, 64); }
void BM_V36UDPDatagram1400_Ours(benchmark::State& state) { SessionRoundTrips(state, 1400); }
void BM_V36UDPDatagram1400_Reference(benchmark::State& state) { PlainRoundTrips(state, 1400); }

BENCHMARK(BM_V36UDPDatagram64_Ours)->UseRealTime();
BENCHMARK(BM_V36UDPDatagram64_Reference)->UseRealTime();
BENCHMARK(BM_V36UDPDatagram1400_Ours)->UseRealTime();
BENCHMARK(BM_V36UDPDatagram1400_Reference)->UseRealTime();

}  // namespace
}  // namespace velto::veltosocks

BENCHMARK_MAIN();
