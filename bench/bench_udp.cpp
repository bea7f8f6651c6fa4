// Legacy UDP sessions over loopback: datagrams per second through a session (seal, send, receive,
// open) at 64 and 1,400 bytes, against the same round trips on a plain Asio UDP socket, and the
// heap allocations per datagram of the session path.
//
// The peer reflects every datagram unchanged. A legacy datagram's reply carries the source
// address in front of the payload, and a reflected request carries the target there, so the
// reflection is exactly what a node relaying to an echo target would send back; the peer costs
// the same for both sides of the comparison and allocates nothing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "base/asio_context.h"
#include "datagram/datagram.h"
#include "engine/veltosocks/client.h"
#include "support/loopback.h"
#include "udp_round_trips.h"

namespace velto::veltosocks {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

using Reflector = velto::testing::ReflectingUDP;

struct Env {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Reflector peer;
  Env() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Env() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<Client> MakeClient() {
    EndpointConfig c;
    c.SSVersion = 35;
    c.Server = "127.0.0.1";
    c.ServerPort = peer.port();
    c.ServerPublicKey.assign(32, 7);
    c.ServerPublicKeyText = "bench";
    c.Method = "chacha20-ietf-poly1305";
    c.UDPSessionKey = std::vector<uint8_t>(32, 9);
    return *NewClient(io.get_executor(), nullptr, c, SystemClock::Default());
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

void SessionRoundTrips(benchmark::State& state, size_t size) {
  Env& env = Shared();
  std::shared_ptr<Client> c = env.MakeClient();
  Result<std::shared_ptr<datagram::Session>> s = env.Run(c->OpenDatagram(Context::Background()));
  if (!s) {
    state.SkipWithError("open failed");
    return;
  }
  // A fresh 64 KiB receive buffer per datagram would show in the heap figure.
  bench::SessionRoundTrips(state, env.io, *s, size, "UDPDatagram" + std::to_string(size));
  (void)(*s)->Close();
  (void)env.Run(c->Close());
}

void PlainRoundTrips(benchmark::State& state, size_t size) {
  bench::PlainRoundTrips(state, Shared().io, Shared().peer.port(), size);
}

void BM_UDPDatagram64_Ours(benchmark::State& state) { SessionRoundTrips(state, 64); }
void BM_UDPDatagram64_Reference(benchmark::State& state) { PlainRoundTrips(state, 64); }
void BM_UDPDatagram1400_Ours(benchmark::State& state) { SessionRoundTrips(state, 1400); }
void BM_UDPDatagram1400_Reference(benchmark::State& state) { PlainRoundTrips(state, 1400); }

BENCHMARK(BM_UDPDatagram64_Ours)->UseRealTime();
BENCHMARK(BM_UDPDatagram64_Reference)->UseRealTime();
BENCHMARK(BM_UDPDatagram1400_Ours)->UseRealTime();
BENCHMARK(BM_UDPDatagram1400_Reference)->UseRealTime();

}  // namespace
}  // namespace velto::veltosocks

BENCHMARK_MAIN();
