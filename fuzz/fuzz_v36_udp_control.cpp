// The decoders a v36 UDP association runs on datagrams from the node: the control decoder
// (header, replay window, integrity budget, flow-0 body, type rules), the probe-reply fields, and
// the flow payloads (source address of a datagram, echo reply).
//
// Mode 0 feeds raw bytes to the control decoder; mode 1 seals a control packet from the input
// with the node's keys, so the decoder's checks after authentication are reached too: it must
// accept exactly the packets the type rules allow, once each; mode 2 decodes flow payloads.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "engine/veltosocks/v36_association.h"
#include "protocol/protocol.h"
#include "v36/echo.h"
#include "v36/frames.h"
#include "v36/packet.h"

namespace {

using namespace velto;
using namespace velto::veltosocks;

constexpr uint32_t kAssociation = 0x01020304;

v36::Key ServerKey() {
  v36::Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

// The decoder reads only the configuration and the clock of its host.
class DecoderHost final : public v36UDPHost {
 public:
  DecoderHost() { cfg_.V36RecvBudget = 2048; }
  const EndpointConfig& cfg() const override { return cfg_; }
  Clock& clock() const override { return SystemClock::Default(); }
  boost::asio::any_io_executor executor() const override { return io_.get_executor(); }
  v36Client* v36() const override { return nullptr; }
  traffic::Counter& traffic() const override { return traffic_; }
  bool spawn(std::function<boost::asio::awaitable<void>(Context)>) const override { return false; }
  std::shared_ptr<void> keepAlive() const override { return nullptr; }
  udpUpstreamPick pick() const override { return {}; }
  void withUDPLocked(const std::function<void(const udpUpstreamPick&)>& fn) const override {
    fn(udpUpstreamPick{});
  }
  boost::asio::awaitable<Result<std::shared_ptr<UDPConn>>> dialCandidate(
      Context, std::string) const override {
    co_return Fail(ErrClosedConnection);
  }
  void socketFailed(const udpUpstreamPick&, const Error&) const override {}
  void replied(const udpUpstreamPick&) const override {}
  void closedWithoutReply(const udpUpstreamPick&) const override {}
  void received(const udpUpstreamPick&) const override {}
  bool retired(const udpUpstreamPick&) const override { return false; }
  bool probesOverUDP() const override { return false; }
  void watchSilence(const udpUpstreamPick&,
                    const std::shared_ptr<udpSilenceWatch>&) const override {}

 private:
  EndpointConfig cfg_;
  mutable boost::asio::io_context io_;
  mutable traffic::Counter traffic_;
};

struct Fixture {
  std::shared_ptr<v36Association> assoc;
  v36::HeaderCipher nodeHeader = *v36::HeaderCipher::New(v36::DirectionS2C, ServerKey());

  Fixture() {
    auto host = std::make_shared<DecoderHost>();
    assoc = std::make_shared<v36Association>(
        host, *v36::HeaderCipher::New(v36::DirectionS2C, ServerKey()),
        *v36::HeaderCipher::New(v36::DirectionC2S, ServerKey()));
    assoc->id = kAssociation;
    assoc->recvBudget = 2048;
    for (size_t i = 0; i < assoc->rxRoot.size(); i++)
      assoc->rxRoot[i] = static_cast<uint8_t>(9 * i);
  }
};

void CheckAccepted(const v36ControlPacket& p) {
  auto [judged, invalid] = v36::ValidatePacket(p.type, 0, v36::DirectionS2C, p.payload);
  if (!judged || invalid) std::abort();
  if (p.type == v36::PacketProbeReply) {
    std::optional<v36ProbeReply> r = parseV36ProbeReply(p.payload);
    if (!r || (p.payload.size() == 13) != r->flow.has_value()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Fixture f;
  const uint8_t mode = data[0] % 3;
  std::span<const uint8_t> in(data + 1, size - 1);

  if (mode == 0) {
    std::vector<uint8_t> d(in.begin(), in.end());
    if (std::optional<v36ControlPacket> p = f.assoc->decodeZero(d)) CheckAccepted(*p);
    (void)parseV36ProbeReply(in);
    return 0;
  }
  if (mode == 1) {
    if (in.size() < 3) return 0;
    const uint8_t type = in[0];
    const uint64_t number = uint64_t(in[1]) << 4 | (in[2] & 0x0f);
    std::span<const uint8_t> payload = in.subspan(3);
    v36::PacketCipher cipher(v36::DeriveFlowKey(f.assoc->rxRoot, 0));
    Result<std::vector<uint8_t>> sealed =
        v36::SealPacket(cipher, f.nodeHeader, kAssociation, 0, number, type, payload, 0);
    if (!sealed) return 0;
    std::vector<uint8_t> copy = *sealed;
    std::optional<v36ControlPacket> p = f.assoc->decodeZero(*sealed);
    auto [judged, invalid] = v36::ValidatePacket(type, 0, v36::DirectionS2C, payload);
    if (p) {
      CheckAccepted(*p);
      if (p->type != type ||
          !std::equal(payload.begin(), payload.end(), p->payload.begin(), p->payload.end())) {
        std::abort();
      }
      // The same packet again is a replay.
      if (f.assoc->decodeZero(copy)) std::abort();
    } else if (!judged || invalid) {
      return 0;  // refused by the type rules, as it must be
    }
    // A packet the rules allow may still be refused: a replay of an earlier input's number.
    return 0;
  }
  // Flow payloads: a datagram's source address, an echo reply.
  if (Result<v36::ParsedTarget> t = v36::ParseTarget(in)) {
    if (t->used > in.size()) std::abort();
    std::vector<uint8_t> again;
    if (t->target.AddrType != protocol::kAddrDomain &&
        protocol::AppendTargetAddr(again, t->target) &&
        !std::equal(again.begin(), again.end(), in.begin(), in.begin() + t->used)) {
      std::abort();
    }
  }
  if (Result<v36::Echo> e = v36::ParseEcho(in, v36::DirectionS2C)) {
    Result<std::vector<uint8_t>> again = v36::Marshal(*e, v36::DirectionS2C);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
  }
  return 0;
}
