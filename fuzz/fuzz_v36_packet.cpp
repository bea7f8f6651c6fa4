// The packet decoder (header, body, type rules, echo messages) from arbitrary bytes, sealed
// packets built from the input that must round-trip, and the replay window against a plain model.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "v36/echo.h"
#include "v36/frames.h"
#include "v36/packet.h"

namespace {

using namespace velto;
using namespace velto::v36;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With at least four bytes of input, in holds three or more, so modes 0 and 1 can index in[0]
  // and in[1] and take subspan(2) unchecked.
  if (size < 4) return 0;
  static auto header = *HeaderCipher::New(DirectionS2C, Key{7});
  static PacketCipher packet(Key{8});
  const uint8_t mode = data[0] % 3;
  std::span<const uint8_t> in(data + 1, size - 1);

  if (mode == 0) {
    auto h = header.Open(in);
    // The body starts after the 16 header bytes; the clamp keeps the iterator inside in when the
    // input is shorter.
    std::vector<uint8_t> body(in.begin() + std::min<size_t>(16, in.size()), in.end());
    if (h) {
      auto opened = packet.Open(h->association, h->flow, h->counter, body);
      if (opened) std::abort();  // random bytes do not authenticate
    }
    for (uint8_t dir = 0; dir <= 3; dir++) {
      auto [judged, err] = ValidatePacket(in[0], in[1], dir, in.subspan(2));
      (void)judged;
      (void)err;
      auto echo = ParseEcho(in, dir);
      if (echo) {
        auto again = v36::Marshal(*echo, dir);
        if (!again || std::vector<uint8_t>(in.begin(), in.end()) != *again) std::abort();
      }
    }
    return 0;
  }
  if (mode == 1) {
    const uint8_t type = in[0];
    const int padding = in[1];
    std::span<const uint8_t> msg = in.subspan(2);
    // The first input byte is both flow and type, so type 0 is tried only on flow 0; it is the one
    // type whose sealing may fail.
    auto sealed = SealPacket(packet, header, 0x01020304, in[0], 99, type, msg, padding);
    if (!sealed) {
      if (type != 0) std::abort();
      return 0;
    }
    auto h = header.Open(*sealed);
    if (!h || h->association != 0x01020304 || h->flow != in[0] || h->counter != 99) std::abort();
    auto opened = packet.Open(h->association, h->flow, h->counter, std::span(*sealed).subspan(16));
    if (!opened || opened->type != type ||
        !std::equal(msg.begin(), msg.end(), opened->message.begin(), opened->message.end())) {
      std::abort();
    }
    return 0;
  }
  // The window against a set of accepted counters.
  Window w(2);
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    // Counters have 12 bits, which makes repeats likely: bytes 0x12 and 0x35 give 0x125, or 293.
    const uint64_t c = uint64_t(in[i]) << 4 | (in[i + 1] & 0x0F);
    // The first counter is accepted whatever it is. With highest at 300, an unseen 173 passes
    // (distance 127) and 172 does not (128). Testing c > highest first keeps the unsigned
    // subtraction from wrapping.
    bool want = seen.empty() || (c > highest) || (highest - c < 128 && !seen.count(c));
    // Commit must still agree after Check, so Check may not record the counter itself.
    if (w.Check(c) != want || w.Commit(c) != want) std::abort();
    if (want) {
      seen.insert(c);
      if (c > highest || seen.size() == 1) highest = c;
    }
  }
  return 0;
}
