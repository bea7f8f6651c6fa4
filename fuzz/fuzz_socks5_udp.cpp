// The SOCKS5 UDP datagram header on outside bytes; what parses builds back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proxy/socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = velto::proxy::parseSOCKS5UDPPacket(in);
  if (!p) return 0;
  auto built = velto::proxy::buildSOCKS5UDPPacket(p->target, p->payload);
  if (!built) return 0;  // a name of length 0 or a port 0 parses but is not written
  if (built->size() != size) abort();
  for (size_t i = 0; i < size; ++i) {
    uint8_t want = i == 3 ? (data[i] & 0x0F) : data[i];
    if ((*built)[i] != want) abort();
  }
  return 0;
}
