// Complete NK handshakes per second, initiator and responder in one process (both halves of the
// work, as a node and a client would do it between them), with the tunnel's hash and with
// BLAKE2s.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "noise/noise.h"

namespace {

using namespace velto::noise;

void RunNK(benchmark::State& state, HashKind hash) {
  auto server = GenerateKeyPair();
  if (!server) std::abort();
  const std::vector<uint8_t> prologue(16, 1);
  const std::vector<uint8_t> hello(86, 7), accept(40, 9);
  std::vector<uint8_t> msg1, msg2, payload;
  for (auto _ : state) {
    HandshakeConfig ic{.hash = hash, .initiator = true, .prologue = prologue};
    ic.remote_static = server->public_key;
    HandshakeConfig rc{.hash = hash, .initiator = false, .prologue = prologue};
    rc.local_static = *server;
    auto init = HandshakeState::New(std::move(ic));
    auto resp = HandshakeState::New(std::move(rc));
    msg1.clear();
    msg2.clear();
    payload.clear();
    bool ok = init && resp && init->WriteMessage(hello, msg1) && resp->ReadMessage(msg1, payload) &&
              resp->WriteMessage(accept, msg2) && init->ReadMessage(msg2, payload);
    auto ti = init->Split();
    auto tr = resp->Split();
    if (!ok || !ti || !tr) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(ti->receive.KeyBytes());
    benchmark::DoNotOptimize(tr->receive.KeyBytes());
  }
  state.counters["handshakes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NoiseNKHandshake_SHA256(benchmark::State& state) { RunNK(state, HashKind::kSHA256); }
void BM_NoiseNKHandshake_BLAKE2s(benchmark::State& state) { RunNK(state, HashKind::kBLAKE2s); }
BENCHMARK(BM_NoiseNKHandshake_SHA256);
BENCHMARK(BM_NoiseNKHandshake_BLAKE2s);

}  // namespace
BENCHMARK_MAIN();
