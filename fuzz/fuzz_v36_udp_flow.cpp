// The receive path of one v36 UDP flow as the association runs it: for each packet the integrity
// budget is reserved, the header and body opened, the budget finished and the replay window
// checked and committed. Packets are either genuine (sealed here with an input-chosen counter) or
// input bytes. A counter is never accepted twice, forged packets never open, and once the budget
// is spent it stays spent.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "v36/integrity.h"
#include "v36/packet.h"

using namespace velto;
using namespace velto::v36;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto header = *HeaderCipher::New(DirectionS2C, Key{7});
  static PacketCipher packet(Key{8});
  std::span<const uint8_t> in(data, size);
  auto byte = [&]() -> uint8_t {
    if (in.empty()) return 0;
    uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  };
  const uint64_t limit = 1 + byte() % 8;
  IntegrityBudget budget(limit);
  Window window(1 + byte() % 4);
  std::set<uint64_t> accepted;
  uint64_t failures = 0;
  bool spent = false;
  while (!in.empty()) {
    const uint8_t kind = byte();
    std::vector<uint8_t> wire;
    uint64_t counter = 0;
    if (kind & 1) {
      counter = uint64_t(byte()) << 8 | byte();
      const std::vector<uint8_t> msg(byte() % 32, 0x5A);
      auto sealed = SealPacket(packet, header, 1, 2, counter, 1 + kind % 3, msg, byte() % 16);
      if (!sealed) continue;
      wire = std::move(*sealed);
      if (kind & 2) wire[byte() % wire.size()] ^= 1 + byte() % 255;  // damaged on the way
    } else {
      const size_t want = byte();  // read before in.size(): byte() shortens in
      const size_t n = std::min(in.size(), want);
      wire.assign(in.begin(), in.begin() + n);
      in = in.subspan(n);
    }
    const bool reserved = budget.Reserve();
    if (spent && reserved) std::abort();
    if (!reserved) {
      spent = true;
      continue;
    }
    bool auth_failed = true;
    Result<PacketHeader> h = header.Open(wire);
    if (h && wire.size() >= kPacketHeaderLen) {
      std::vector<uint8_t> body(wire.begin() + kPacketHeaderLen, wire.end());
      Result<OpenedPacket> opened = packet.Open(h->association, h->flow, h->counter, body);
      if (opened) {
        auth_failed = false;
        if (!(kind & 1)) std::abort();  // bytes nobody sealed do not authenticate
        if (window.Check(h->counter) && window.Commit(h->counter)) {
          if (!accepted.insert(h->counter).second) std::abort();  // a replay got through
        }
      }
    }
    budget.Finish(auth_failed);
    if (auth_failed) ++failures;
    if (failures >= limit && budget.Reserve()) std::abort();
  }
  return 0;
}
