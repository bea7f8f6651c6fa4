// Arbitrary bytes as a received datagram: the type word, each message parser, and a transport
// message's content as the inner packet that would go to the TUN side. What parses marshals back
// to the same bytes, and an accepted inner packet lies inside the plaintext.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "engine/wireguard/messages.h"

using namespace velto::wireguard;

namespace {

template <size_t N, typename M>
void RoundTrip(std::span<const uint8_t> in, const M& m) {
  std::array<uint8_t, N> out;
  Marshal(m, std::span<uint8_t, N>(out));
  if (in.size() != N || std::memcmp(in.data(), out.data(), N) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto type = MessageType(in);
  if (auto m = ParseInitiation(in)) {
    if (!type || *type != kMessageInitiationType) std::abort();
    RoundTrip<kMessageInitiationSize>(in, *m);
  }
  if (auto m = ParseResponse(in)) RoundTrip<kMessageResponseSize>(in, *m);
  if (auto m = ParseCookieReply(in)) RoundTrip<kMessageCookieReplySize>(in, *m);
  if (auto h = ParseTransportHeader(in)) {
    if (size < kMessageTransportSize) std::abort();
    std::array<uint8_t, kMessageTransportHeaderSize> head;
    MarshalTransportHeader(*h, head.data());
    if (std::memcmp(head.data(), data, head.size()) != 0) std::abort();
  }
  // The inner check runs on the bytes as if they were a decrypted payload.
  if (auto p = CheckInnerPacket(in)) {
    if (p->length > size || p->source.data() < data ||
        p->destination.data() + p->destination.size() > data + p->length) {
      std::abort();
    }
    if (p->source.size() != (p->v6 ? 16u : 4u)) std::abort();
  }
  return 0;
}
