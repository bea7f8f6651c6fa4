// The legacy UDP opener on outside datagrams, then the target address at the front of what
// opens. Half the inputs are sealed first (with the input as plaintext), so the address parser
// behind the opener is reached too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cipher/udp_codec.h"
#include "protocol/protocol.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cipher::UDPPacketCodec codec =
      *cipher::UDPPacketCodec::New("aes-256-gcm", std::vector<uint8_t>(32, 0x33));
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> packet(in.begin(), in.end());
  if (size > 0 && (data[0] & 1)) {
    Result<std::vector<uint8_t>> sealed = codec.Encrypt(in.subspan(1));
    if (!sealed) abort();
    packet = std::move(*sealed);
  }
  Result<std::vector<uint8_t>> plain = codec.Decrypt(packet);
  if (size > 0 && (data[0] & 1) && !plain) abort();
  if (plain) (void)protocol::ParseTargetAddr(*plain);
  return 0;
}
