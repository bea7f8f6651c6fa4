// The UDP probes' answer tests on outside datagrams: the legacy one (opener, source address, DNS
// header) and the datagram one (a whole DNS message). Odd inputs are sealed first, so that the
// legacy test reaches past the opener.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cipher/udp_codec.h"
#include "engine/veltosocks/udp_upstream.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cipher::UDPPacketCodec codec =
      *cipher::UDPPacketCodec::New("chacha20-ietf-poly1305", std::vector<uint8_t>(32, 0x44));
  static const std::vector<uint8_t> query = veltosocks::newUDPProbeQuery();
  std::span<const uint8_t> in(data, size);
  (void)veltosocks::datagramProbeAnswered(query, in);
  std::vector<uint8_t> packet(in.begin(), in.end());
  if (size > 0 && (data[0] & 1)) {
    Result<std::vector<uint8_t>> sealed = codec.Encrypt(in.subspan(1));
    if (!sealed) abort();
    packet = std::move(*sealed);
  }
  (void)veltosocks::udpProbeAnswered(codec, query, packet);
  return 0;
}
