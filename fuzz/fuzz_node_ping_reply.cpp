// Reads arbitrary bytes as a packet from a raw ICMP socket, as the node probes do for every
// packet the kernel hands them. Nothing may crash, and a match must be an echo reply carrying
// the identifier and sequence asked for.
#include <cstdint>
#include <cstdlib>

#include "nodeping/node_ping.h"

using namespace velto::nodeping;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (int protocol : {1, 58}) {
    std::span<const uint8_t> icmp = nodePingICMPPayload(protocol, in);
    if (icmp.data() != nullptr &&
        (icmp.data() < in.data() || icmp.data() + icmp.size() > in.data() + in.size())) {
      abort();
    }
    if (icmp.size() >= 8) {
      const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
      const uint16_t seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
      const std::span<const uint8_t> payload = icmp.subspan(8);
      const bool match = nodePingReplyMatches(protocol, icmp, id, seq, payload);
      if (match != (icmp[0] == (protocol == 58 ? 129 : 0))) abort();
      if (nodePingReplyMatches(protocol, icmp, static_cast<uint16_t>(id + 1), seq, payload)) {
        abort();
      }
      // The reply must carry exactly the payload asked for.
      if (!payload.empty() &&
          nodePingReplyMatches(protocol, icmp, id, seq, payload.first(payload.size() - 1))) {
        abort();
      }
    } else if (nodePingReplyMatches(protocol, icmp, 0, 0, {})) {
      abort();
    }
  }
  return 0;
}
