// ParseTargetAddr on outside bytes; whatever parses must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  velto::Result<velto::protocol::ParsedTargetAddr> r = velto::protocol::ParseTargetAddr(in);
  if (!r) return 0;
  if (r->consumed > size) abort();
  const auto& a = r->addr;
  bool writable = a.Port >= 1 && !(a.AddrType == velto::protocol::kAddrDomain && a.Host.empty());
  velto::Result<std::vector<uint8_t>> packed = velto::protocol::PackTargetAddr(a);
  if (writable != packed.has_value()) abort();
  if (packed) {
    std::vector<uint8_t> want(data, data + r->consumed);
    want[0] &= 0x0F;  // the writer emits the exact type byte
    if (*packed != want) abort();
  }
  return 0;
}
