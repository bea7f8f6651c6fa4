// The legacy chunk opener on a node stream shaped by the input: chunk headers (padding codes,
// control words, lengths) and payloads come from the input and are sealed with a fixed key, so
// the opener's state machine sees every shape; the stream is then fed in input-chosen splits,
// with raw input bytes (forged records) at its end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cipher/chunk.h"
#include "cipher/tunnel_aead.h"

using namespace velto;
using namespace velto::cipher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MethodSpec spec = *ResolveMethod("chacha20-ietf-poly1305");
  static const std::vector<uint8_t> key(32, 0x11), salt(32, 0x22);
  size_t pos = 0;
  auto take = [&](size_t n) {
    std::span<const uint8_t> s(data + pos, std::min(n, size - pos));
    pos += s.size();
    return s;
  };
  auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };

  std::unique_ptr<ChunkSealer> sealer = std::move(*ChunkSealer::Make(spec, key, salt));
  std::vector<uint8_t> wire;
  int chunks = byte() % 8;
  for (int i = 0; i < chunks; ++i) {
    uint16_t word = static_cast<uint16_t>(byte() << 8 | byte());
    uint16_t len = static_cast<uint16_t>((byte() << 8 | byte()) % 1200);
    if (byte() & 1) len = static_cast<uint16_t>(16380 + byte() % 8);  // around the limit
    size_t pad = (word & 0x8000) ? (word & 0xFF) : (word <= 512 ? word : 0);
    uint8_t h[4] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
                    static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    size_t at = wire.size();
    wire.resize(at + 20 + pad + len + 16);
    sealer->SealRecord(h, &wire[at]);
    std::vector<uint8_t> payload(len, 0x5A);
    sealer->SealRecord(payload, &wire[at + 20 + pad]);
  }
  uint8_t step = byte();
  bool allow_control = byte() & 1;
  std::span<const uint8_t> rest = take(size);
  wire.insert(wire.end(), rest.begin(), rest.end());

  std::unique_ptr<ChunkOpener> opener =
      std::move(*ChunkOpener::Make(spec, key, salt, allow_control));
  std::vector<AEADFrame> frames;
  size_t n = step == 0 ? wire.size() : step;
  for (size_t i = 0; i < wire.size(); i += n) {
    frames.clear();
    Status st = opener->Feed(std::span(wire).subspan(i, std::min(n, wire.size() - i)), &frames);
    for (const AEADFrame& f : frames) {
      if (f.Payload().size() > kMaxChunkPayload) abort();
      if (!f.Control && f.Payload().empty()) abort();
    }
    if (!st && !errors::Is(st.error(), ErrAEADNeedMoreData)) break;
  }
  return 0;
}
