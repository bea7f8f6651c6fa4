// v36 records against raw ChaCha20-Poly1305 (OpenSSL, same buffers and sizes), the allocations a
// record costs in the steady state, and complete handshakes per second.
//
// Records carry 16383-byte payloads, the size the stream relay reads in, so each is one record
// without padding. The allocation count comes from replacing the global operator new in this
// program.
#include "alloc_counter.h"
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "noise/noise.h"
#include "v36/frames.h"
#include "v36/record.h"
#include "v36/v36.h"

using velto::bench::AllocCount;

namespace {

using namespace velto;
using namespace velto::v36;

constexpr size_t kPayload = kMaxRecordPayload;

Key BenchKey() {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 5 + 1);
  return k;
}

// One kept OpenSSL context, as a careful caller of the raw AEAD would use it.
class RawAEAD {
 public:
  explicit RawAEAD(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    Key k = BenchKey();
    EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr, encrypt);
  }
  ~RawAEAD() { EVP_CIPHER_CTX_free(ctx_); }
  void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
    int l = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1);
    EVP_CipherUpdate(ctx_, out, &l, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx_, out + n, &l);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
  }
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
    int l = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0);
    EVP_CipherUpdate(ctx_, out, &l, in, static_cast<int>(n - 16));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + n - 16));
    return EVP_CipherFinal_ex(ctx_, out + n - 16, &l) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
};

void BM_V36RecordSeal_Ours(benchmark::State& state) {
  RecordCipher tx(BenchKey());
  std::vector<uint8_t> payload(kPayload, 0x42);
  WireBuffer out;
  out.reserve(kPayload + kRecordOverhead);
  for (auto _ : state) {
    out.clear();
    if (!tx.SealInto(out, CodeData, payload, {})) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_V36RecordSeal_Reference(benchmark::State& state) {
  RawAEAD aead(true);
  std::vector<uint8_t> payload(kPayload, 0x42), out(kPayload + 16);
  uint8_t nonce[12] = {};
  uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(nonce, &++n, 8);
    aead.Seal(nonce, payload.data(), payload.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

// A batch of records sealed from counter 0, replayed to a receiver whose counter is rewound at
// the end of each batch.
struct Batch {
  std::vector<WireBuffer> records;
  explicit Batch(int n) {
    RecordCipher tx(BenchKey());
    std::vector<uint8_t> payload(kPayload, 0x42);
    for (int i = 0; i < n; i++) {
      records.emplace_back();
      if (!tx.SealInto(records.back(), CodeData, payload, {})) std::abort();
    }
  }
};

void BM_V36RecordOpen_Ours(benchmark::State& state) {
  Batch batch(64);
  RecordCipher rx(BenchKey());
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch.records.size()) {
      i = 0;
      rx.SetCounterForTest(0);
    }
    auto r = rx.FeedBorrowed(batch.records[i++]);
    if (!r || r->payload.size() != kPayload) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(r->payload.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_V36RecordOpen_Reference(benchmark::State& state) {
  RawAEAD seal(true), open(false);
  std::vector<uint8_t> payload(kPayload, 0x42), sealed(kPayload + 16), out(kPayload);
  uint8_t nonce[12] = {};
  seal.Seal(nonce, payload.data(), payload.size(), sealed.data());
  for (auto _ : state) {
    if (!open.Open(nonce, sealed.data(), sealed.size(), out.data())) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

// Sealing and reading records the way a tunnel does: the write buffer is kept, and the reader
// takes the stream in 32768-byte reads that cut records anywhere, with small control records in
// between. After a warm-up round every buffer comes from the pool.
void BM_V36RecordSteadyState(benchmark::State& state) {
  RecordCipher tx(BenchKey()), rx(BenchKey());
  std::vector<uint8_t> payload(kPayload, 0x42), pad(7, 1);
  WireBuffer wire;
  wire.reserve(1 << 20);
  const uint8_t gen[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  auto round = [&]() -> int {
    wire.clear();
    for (int i = 0; i < 16; i++) {
      if (!tx.SealInto(wire, CodeData, std::span(payload).first(1000 + i * 900), {})) return -1;
      if (i % 4 == 0 && !tx.SealInto(wire, CodeACK, gen, pad)) return -1;
    }
    int records = 0;
    for (size_t at = 0; at < wire.size(); at += 32768) {
      const size_t n = std::min<size_t>(32768, wire.size() - at);
      for (auto r = rx.FeedBorrowed({wire.data() + at, n}); r; r = rx.FeedBorrowed({})) {
        benchmark::DoNotOptimize(r->payload.data());
        records++;
      }
    }
    return records;
  };
  for (int i = 0; i < 4; i++) round();
  uint64_t allocs = 0, records = 0;
  for (auto _ : state) {
    const uint64_t before = AllocCount();
    const int n = round();
    allocs += AllocCount() - before;
    if (n != 20) {
      state.SkipWithError("records lost");
      break;
    }
    records += uint64_t(n);
  }
  state.counters["memory_V36RecordAllocsPerRecord"] =
      records ? double(allocs) / double(records) : 0.0;
  state.SetItemsProcessed(int64_t(records));
}

// Both halves of a TCP handshake with masking, the accept and the traffic keys: what a client and
// a node spend between them per tunnel.
void BM_V36Handshake(benchmark::State& state) {
  const noise::KeyPair server = *noise::GenerateKeyPair();
  std::vector<uint8_t> prologue(kProtocolID.begin(), kProtocolID.end());
  prologue.insert(prologue.end(), {0, TransportTCP});
  Hello hello;
  hello.UID = 1;
  std::vector<uint8_t> accept(kTCPAcceptLen, 0);
  accept[0] = ProtocolVersion;
  std::vector<uint8_t> payload, msg2;
  for (auto _ : state) {
    auto started = Handshake::StartClient(TransportTCP, {}, {}, server.public_key, hello);
    noise::HandshakeConfig rc{.initiator = false, .prologue = prologue};
    rc.local_static = server;
    auto resp = noise::HandshakeState::New(std::move(rc));
    auto msg1 = started->message1;
    payload.clear();
    msg2.clear();
    bool ok = MaskEphemeral(msg1, TransportTCP, DirectionC2S, server.public_key) &&
              resp->ReadMessage(msg1, payload) && resp->WriteMessage(accept, msg2) &&
              MaskEphemeral(msg2, TransportTCP, DirectionS2C, server.public_key);
    auto res = ok ? started->handshake.ReadAccept(msg2) : Result<AcceptResult>();
    if (!ok || !res) {
      state.SkipWithError("handshake failed");
      break;
    }
    auto keys = DeriveTCPTrafficKeys(res->accept.TrafficSecret, res->handshake_hash);
    benchmark::DoNotOptimize(keys);
  }
  state.counters["handshakes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_V36RecordSeal_Ours);
BENCHMARK(BM_V36RecordSeal_Reference);
BENCHMARK(BM_V36RecordOpen_Ours);
BENCHMARK(BM_V36RecordOpen_Reference);
BENCHMARK(BM_V36RecordSteadyState);
BENCHMARK(BM_V36Handshake);

}  // namespace
BENCHMARK_MAIN();
