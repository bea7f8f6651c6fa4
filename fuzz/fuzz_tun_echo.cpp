// Reads arbitrary bytes as a packet from the TUN and parses it as an echo request. The parser must
// never read past the packet, a valid request is a matched one, and its payload lies inside the
// packet and within the relay's limit.
#include <cstdint>
#include <cstdlib>

#include "engine/tun2socks/echo.h"

using namespace velto::tun2socks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunEcho e = parseTunEcho(std::span<const uint8_t>(data, size));
  if (e.valid && !e.matched) abort();
  if (!e.valid) return 0;
  const uint8_t* p = e.request.Payload.data();
  if (e.request.Payload.size() > kMaxEchoPayload) abort();
  if (!e.request.Payload.empty() && (p < data || p + e.request.Payload.size() > data + size)) {
    abort();
  }
  return 0;
}
