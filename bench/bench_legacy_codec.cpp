// The legacy chunk codec against raw OpenSSL AEAD doing the same protection of the same bytes (each
// record's sealed header and sealed payload), and the heap allocations per record that the codec
// costs in steady state.
#include "alloc_counter.h"
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "cipher/chunk.h"
#include "cipher/kx.h"
#include "cipher/tunnel_aead.h"

using velto::bench::AllocCount;

namespace {

using namespace velto;
using namespace velto::cipher;

constexpr size_t kRecord = kMaxChunkPayload;  // full chunks, as a busy stream sends them
constexpr int kSealRecords = 4;               // one 64 KiB write
constexpr int kOpenRecords = 64;              // about 1 MiB of downstream

const EVP_CIPHER* Evp(const std::string& method) {
  return method == "aes-256-gcm" ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

std::vector<uint8_t> Plain(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 31);
  return p;
}

void SealOurs(benchmark::State& state, std::string method) {
  X25519KeyPair node = *GenerateX25519KeyPair(), client = *GenerateX25519KeyPair();
  auto codec = std::move(
      *ClientTunnelAEAD::New(method, client.public_key, client.secret_key, node.public_key));
  std::vector<uint8_t> p = Plain(kRecord * kSealRecords);
  (void)codec->Encrypt(p);  // preface out of the way; pool warm
  uint64_t allocs = AllocCount();
  for (auto _ : state) {
    Result<bytepool::Buffer> out = codec->Encrypt(p);
    benchmark::DoNotOptimize(out->data());
  }
  uint64_t records = state.iterations() * kSealRecords;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
  state.counters["memory_ChunkSealAllocsPerRecord"] =
      static_cast<double>(AllocCount() - allocs) / static_cast<double>(records);
}

// The small header records sealed and opened the fastest plain way: libsodium's one-shot calls
// of the same construction (AES-256-GCM from a precomputed key schedule), which skip the
// per-record set-up an OpenSSL context costs; large records stay on OpenSSL.
struct SmallRecords {
  explicit SmallRecords(const std::string& method, const uint8_t* key)
      : aes(method == "aes-256-gcm"), k(key) {
    if (sodium_init() < 0) std::abort();
    if (aes) {
      if (!crypto_aead_aes256gcm_is_available()) std::abort();
      state = static_cast<crypto_aead_aes256gcm_state*>(
          std::aligned_alloc(16, sizeof(crypto_aead_aes256gcm_state)));
      crypto_aead_aes256gcm_beforenm(state, key);
    }
  }
  ~SmallRecords() { std::free(state); }
  void Seal(const uint8_t* nonce, const uint8_t* in, size_t len, uint8_t* out) const {
    if (aes) {
      crypto_aead_aes256gcm_encrypt_detached_afternm(out, out + len, nullptr, in, len, nullptr, 0,
                                                     nullptr, nonce, state);
    } else {
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + len, nullptr, in, len, nullptr,
                                                         0, nullptr, nonce, k);
    }
  }
  int Open(const uint8_t* nonce, const uint8_t* in, size_t len, uint8_t* out) const {
    return aes ? crypto_aead_aes256gcm_decrypt_detached_afternm(out, nullptr, in, len, in + len,
                                                                nullptr, 0, nonce, state)
               : crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len,
                                                                    in + len, nullptr, 0, nonce, k);
  }
  bool aes;
  const uint8_t* k;
  crypto_aead_aes256gcm_state* state = nullptr;
};

// Raw AEAD doing the protection the wire format asks for the same plaintext: per record a sealed
// 4-byte header (SmallRecords), then the sealed payload (OpenSSL), nonce counting up.
void SealReference(benchmark::State& state, std::string method) {
  std::vector<uint8_t> key(32, 7), p = Plain(kRecord * kSealRecords);
  std::vector<uint8_t> out(p.size() + kSealRecords * (20 + 16));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, Evp(method), nullptr, key.data(), nullptr);
  const SmallRecords small(method, key.data());
  NonceCounter nonce(12);
  auto seal_small = [&](const uint8_t* in, size_t len, uint8_t* w) {
    small.Seal(nonce.bytes().data(), in, len, w);
    nonce.Increment();
  };
  auto seal = [&](const uint8_t* in, size_t len, uint8_t* w) {
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.bytes().data());
    EVP_EncryptUpdate(ctx, w, &n, in, static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, w + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, w + len);
    nonce.Increment();
  };
  const uint8_t header[4] = {0x02, 0x58, static_cast<uint8_t>(kRecord >> 8),
                             static_cast<uint8_t>(kRecord & 0xFF)};
  for (auto _ : state) {
    uint8_t* w = out.data();
    for (int r = 0; r < kSealRecords; ++r) {
      seal_small(header, sizeof header, w);
      seal(p.data() + r * kRecord, kRecord, w + 20);
      w += 20 + kRecord + 16;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}

// A node's downstream: kOpenRecords full data chunks without padding.
std::vector<uint8_t> NodeStream(const MethodSpec& spec, const std::vector<uint8_t>& key,
                                const std::vector<uint8_t>& salt) {
  auto sealer = std::move(*ChunkSealer::Make(spec, key, salt));
  std::vector<uint8_t> p = Plain(kRecord), wire;
  for (int r = 0; r < kOpenRecords; ++r) {
    uint8_t h[4] = {0x02, 0x58, static_cast<uint8_t>(kRecord >> 8),
                    static_cast<uint8_t>(kRecord & 0xFF)};  // code 600: no padding
    size_t at = wire.size();
    wire.resize(at + 20 + kRecord + 16);
    (void)sealer->SealRecord(h, &wire[at]);
    (void)sealer->SealRecord(p, &wire[at + 20]);
  }
  return wire;
}

void OpenOurs(benchmark::State& state, std::string method) {
  MethodSpec spec = *ResolveMethod(method);
  std::vector<uint8_t> key(32, 9), salt(32, 3);
  std::vector<uint8_t> wire = NodeStream(spec, key, salt);
  std::vector<AEADFrame> frames;
  frames.reserve(kOpenRecords);
  uint64_t feed_allocs = 0;
  for (auto _ : state) {
    auto opener = std::move(*ChunkOpener::Make(spec, key, salt, true));
    uint64_t before = AllocCount();
    Status st = opener->Feed(wire, &frames);
    benchmark::DoNotOptimize(frames.data());
    if (!st || frames.size() != kOpenRecords) state.SkipWithError("open failed");
    frames.clear();  // the consumer gives the payloads back
    feed_allocs += AllocCount() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOpenRecords * kRecord));
  state.counters["memory_ChunkOpenAllocsPerRecord"] =
      static_cast<double>(feed_allocs) / static_cast<double>(state.iterations() * kOpenRecords);
}

// Raw AEAD opening the same records: each header record, then its payload.
void OpenReference(benchmark::State& state, std::string method) {
  MethodSpec spec = *ResolveMethod(method);
  std::vector<uint8_t> key(32, 9), salt(32, 3);
  std::vector<uint8_t> wire = NodeStream(spec, key, salt);
  std::vector<uint8_t> out(kRecord);
  std::vector<uint8_t> sub = std::vector<uint8_t>(32, 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, Evp(method), nullptr, sub.data(), nullptr);
  const SmallRecords small(method, sub.data());
  for (auto _ : state) {
    NonceCounter nonce(12);
    auto open_small = [&](const uint8_t* r, size_t len) {
      uint8_t header[4];
      // The tag does not match this key; the work done is the same as for a good record.
      benchmark::DoNotOptimize(small.Open(nonce.bytes().data(), r, len, header));
      nonce.Increment();
    };
    auto open = [&](const uint8_t* r, size_t len) {
      int n = 0, fin = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.bytes().data());
      EVP_DecryptUpdate(ctx, out.data(), &n, r, static_cast<int>(len));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(r + len));
      // The tag does not match this key; the work done is the same as for a good record.
      benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, out.data() + n, &fin));
      nonce.Increment();
    };
    const uint8_t* r = wire.data();
    for (int i = 0; i < kOpenRecords; ++i) {
      open_small(r, 4);
      open(r + 20, kRecord);
      r += 20 + kRecord + 16;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOpenRecords * kRecord));
}

}  // namespace

BENCHMARK_CAPTURE(SealOurs, chacha, std::string("chacha20-ietf-poly1305"))
    ->Name("BM_ChunkSeal_Ours");
BENCHMARK_CAPTURE(SealReference, chacha, std::string("chacha20-ietf-poly1305"))
    ->Name("BM_ChunkSeal_Reference");
BENCHMARK_CAPTURE(OpenOurs, chacha, std::string("chacha20-ietf-poly1305"))
    ->Name("BM_ChunkOpen_Ours");
BENCHMARK_CAPTURE(OpenReference, chacha, std::string("chacha20-ietf-poly1305"))
    ->Name("BM_ChunkOpen_Reference");
BENCHMARK_CAPTURE(SealOurs, aes, std::string("aes-256-gcm"))->Name("BM_ChunkSeal_Aes256Gcm_Ours");
BENCHMARK_CAPTURE(SealReference, aes, std::string("aes-256-gcm"))
    ->Name("BM_ChunkSeal_Aes256Gcm_Reference");
BENCHMARK_CAPTURE(OpenOurs, aes, std::string("aes-256-gcm"))->Name("BM_ChunkOpen_Aes256Gcm_Ours");
BENCHMARK_CAPTURE(OpenReference, aes, std::string("aes-256-gcm"))
    ->Name("BM_ChunkOpen_Aes256Gcm_Reference");

BENCHMARK_MAIN();
