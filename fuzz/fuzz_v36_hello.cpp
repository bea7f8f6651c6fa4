// The accept parser, and message 2 as a client handshake reads it (unmasking, the Noise read and
// the accept rules), from arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "v36/v36.h"

namespace {

using namespace velto;
using namespace velto::v36;

Status FixedRandom(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 13 + 5);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t transport = data[0] % 3 + 1;  // 3 is out of range on purpose
  uint32_t caps;
  std::memcpy(&caps, data + 1, 4);
  std::span<const uint8_t> rest(data + 5, size - 5);

  auto accept = ParseAccept(rest, transport, caps);
  if (accept && accept->Caps & ~caps) std::abort();

  Hello hello;
  hello.UID = 1;
  if (transport == TransportUDP) {
    hello.RecvBudget = 700;
    hello.Caps = caps & (CapEchoIPv4 | CapEchoIPv6);
    hello.EchoIfRoom = hello.Caps != 0 && (caps >> 31) != 0;
  }
  Key server{};
  server[0] = 9;  // the X25519 base point
  auto started = Handshake::StartClient(transport == 3 ? TransportTCP : transport, {}, FixedRandom,
                                        server, hello);
  if (!started) return 0;
  auto r = started->handshake.ReadAccept(rest);
  if (r && !started->handshake.Destroyed()) std::abort();
  if (!r && !errors::Is(r.error(), ErrInvalidMessage) && !errors::Is(r.error(), ErrAuthFailed)) {
    std::abort();
  }
  return 0;
}
