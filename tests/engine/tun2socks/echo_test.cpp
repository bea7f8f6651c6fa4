// Echo interception and reply injection on the TUN endpoint: which packets are relayed, dropped
// or passed to the stack, and the reply bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hex.h"
#include "engine/tun2socks/checksum.h"
#include "engine/tun2socks/echo.h"
#include "engine/tun2socks/endpoint.h"
#include "engine/tun2socks/udp_packet.h"

namespace velto::tun2socks {
namespace {

netaddr::IPText IP(std::string_view t) { return *netaddr::ParseIP(t); }

void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}

struct Echo4 {
  std::string src = "10.0.0.2", dst = "1.1.1.1";
  size_t payload = 4, options = 0;
  uint16_t frag = 0;  // flags and offset
  bool bad_checksum = false;
};
std::vector<uint8_t> Build4(const Echo4& e) {
  const size_t h = 20 + e.options, t = h + 8 + e.payload;
  std::vector<uint8_t> p(t, 0);
  p[0] = uint8_t(0x40 | (h / 4));
  Put16(p, 2, uint16_t(t));
  Put16(p, 6, e.frag);
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], IP(e.src).bytes.data(), 4);
  std::memcpy(&p[16], IP(e.dst).bytes.data(), 4);
  Put16(p, 10, Checksum(std::span(p.data(), h)));
  p[h] = 8;
  Put16(p, h + 4, 0x1234);
  Put16(p, h + 6, 7);
  for (size_t i = 0; i < e.payload; i++) p[h + 8 + i] = uint8_t(i);
  Put16(p, h + 2, Checksum(std::span(p.data() + h, t - h)));
  if (e.bad_checksum) p[h + 2] ^= 1;
  return p;
}

struct Echo6 {
  std::string src = "2001:db8::2", dst = "2001:db8::1";
  size_t payload = 4;
  bool hop_by_hop = false;
};
std::vector<uint8_t> Build6(const Echo6& e) {
  const size_t ext = e.hop_by_hop ? 8 : 0, L = 8 + e.payload;
  std::vector<uint8_t> p(40 + ext + L, 0);
  p[0] = 0x60;
  Put16(p, 4, uint16_t(ext + L));
  p[6] = e.hop_by_hop ? 0 : 58;
  p[7] = 64;
  std::memcpy(&p[8], IP(e.src).bytes.data(), 16);
  std::memcpy(&p[24], IP(e.dst).bytes.data(), 16);
  if (e.hop_by_hop) p[40] = 58;  // next header; length 0 (8 bytes)
  const size_t m = 40 + ext;
  p[m] = 128;
  Put16(p, m + 4, 0x1234);
  Put16(p, m + 6, 7);
  uint32_t sum = echoV6Sum(std::span<const uint8_t, 32>(p.data() + 8, 32), uint32_t(L));
  Put16(p, m + 2, Checksum(std::span(p.data() + m, L), sum));
  return p;
}

class RecordingEcho final : public EchoHandler {
 public:
  void HandleEcho(const EchoRequest& r, EchoInjectFunc inject) override {
    requests.push_back(r);
    payloads.emplace_back(r.Payload.begin(), r.Payload.end());
    last = std::move(inject);
  }
  bool IsLocalEcho(const netaddr::IPText& a) override {
    return a.bytes == IP("198.19.0.1").bytes || (!a.v6 && a.bytes[0] == 127);
  }
  std::vector<EchoRequest> requests;
  std::vector<std::vector<uint8_t>> payloads;
  EchoInjectFunc last;
};

// An endpoint over one end of a socket pair: what it writes into "the TUN" is read at the other.
class EchoEndpoint : public ::testing::Test {
 protected:
  void Open(uint32_t mtu) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    peer = fds[1];
    auto dev = tun::Device::Adopt(fds[0], 0, mtu);
    ASSERT_TRUE(dev);
    auto ep = NewTunEndpointWithOptions(std::make_shared<DeviceAdapter>(std::move(*dev)), mtu, 0,
                                        nullptr);
    ASSERT_TRUE(ep) << ep.error().Message();
    endpoint = std::move(*ep);
    endpoint->SetEchoHandler(handler);
  }
  void TearDown() override {
    endpoint.reset();
    if (peer >= 0) ::close(peer);
  }
  std::vector<uint8_t> ReadPeer() {
    std::vector<uint8_t> buf(70000);
    ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  int peer = -1;
  std::shared_ptr<RecordingEcho> handler = std::make_shared<RecordingEcho>();
  std::unique_ptr<TunEndpoint> endpoint;
};

TEST_F(EchoEndpoint, InterceptionTable) {
  Open(1500);
  enum Want { kRelayed, kDropped, kStack };
  struct Case {
    std::string where;
    std::vector<uint8_t> packet;
    Want want;
  } cases[] = {
      {"IPv4 without options", Build4({}), kRelayed},
      {"IPv4 with options (header 24 bytes)", Build4({.options = 4}), kDropped},
      {"more fragments set", Build4({.frag = 0x2000}), kDropped},
      {"a later fragment", Build4({.frag = 0x0010}), kStack},
      {"IPv6 directly after the header", Build6({}), kRelayed},
      {"IPv6 behind a hop-by-hop header", Build6({.hop_by_hop = true}), kDropped},
      {"1,024 payload bytes", Build4({.payload = 1024}), kRelayed},
      {"1,025 payload bytes", Build4({.payload = 1025}), kDropped},
      {"multicast destination", Build4({.dst = "224.0.0.1"}), kDropped},
      {"link-local destination", Build6({.dst = "fe80::1"}), kDropped},
      {"IPv4-mapped destination", Build6({.dst = "::ffff:1.1.1.1"}), kDropped},
      {"bad checksum", Build4({.bad_checksum = true}), kDropped},
      {"loopback destination", Build4({.dst = "127.0.0.1"}), kStack},
      {"the stack's own address", Build4({.dst = "198.19.0.1"}), kStack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const size_t before = handler->requests.size();
    const bool taken = endpoint->interceptEcho(c.packet);
    EXPECT_EQ(taken, c.want != kStack) << c.where;
    EXPECT_EQ(handler->requests.size() - before, c.want == kRelayed ? 1u : 0u) << c.where;
  }
  ASSERT_FALSE(handler->requests.empty());
  const EchoRequest& r = handler->requests[0];
  EXPECT_EQ(r.Source.bytes, IP("10.0.0.2").bytes);
  EXPECT_EQ(r.Destination.bytes, IP("1.1.1.1").bytes);
  EXPECT_EQ(r.Identifier, 0x1234);
  EXPECT_EQ(r.Sequence, 7);
  EXPECT_EQ(handler->payloads[0], (std::vector<uint8_t>{0, 1, 2, 3}));
  // Not an echo request at all: the stack's.
  std::vector<uint8_t> reply = Build4({});
  reply[20] = 0;
  EXPECT_FALSE(endpoint->interceptEcho(reply));
  endpoint->SetEchoHandler(nullptr);
  EXPECT_FALSE(endpoint->interceptEcho(Build4({}))) << "no handler: no interception";
}

TEST_F(EchoEndpoint, ReplyBytes) {
  Open(1500);
  const uint8_t payload[] = {'a', 'b', 'c', 'd'};
  EchoRequest r4{.Source = IP("10.0.0.2"),
                 .Destination = IP("1.1.1.1"),
                 .Identifier = 0x1234,
                 .Sequence = 1,
                 .Payload = payload};
  ASSERT_TRUE(endpoint->injectEcho(r4, 64));
  EXPECT_EQ(hex::Encode(ReadPeer()),
            "450000200001000040016ed9010101010a000002000029041234000161626364");
  EchoRequest r6{.Source = IP("fd00::2"),
                 .Destination = IP("2001:db8::1"),
                 .Identifier = 0x1234,
                 .Sequence = 7,
                 .Payload = payload};
  ASSERT_TRUE(endpoint->injectEcho(r6, 57));
  EXPECT_EQ(hex::Encode(ReadPeer()),
            "60000000000c3a3920010db8000000000000000000000001fd000000000000000000000000000002810"
            "07cfa1234000761626364");
  EchoRequest mixed = r4;
  mixed.Destination = IP("2001:db8::1");
  EXPECT_TRUE(errors::Is(endpoint->injectEcho(mixed, 64).error(), ErrInvalidEchoAddresses));

  // The IPv4 identification is shared with UDP injection: consecutive values.
  ASSERT_TRUE(endpoint->injectEcho(r4, 64));
  std::vector<uint8_t> echo = ReadPeer();
  ASSERT_TRUE(endpoint->InjectUDP({.ip = IP("1.1.1.1"), .port = 53},
                                  {.ip = IP("10.0.0.2"), .port = 4000}, payload));
  std::vector<uint8_t> udp = ReadPeer();
  ASSERT_GE(echo.size(), 20u);
  ASSERT_GE(udp.size(), 20u);
  EXPECT_EQ((udp[4] << 8 | udp[5]), (echo[4] << 8 | echo[5]) + 1);

  endpoint->Close();
  EXPECT_TRUE(errors::Is(endpoint->injectEcho(r4, 64).error(), ErrClosedConnection));
}

TEST_F(EchoEndpoint, ReplyLargerThanTheMTUIsRefused) {
  Open(576);
  std::vector<uint8_t> big(1000), exact(576 - 28);
  EchoRequest r{.Source = IP("10.0.0.2"), .Destination = IP("1.1.1.1"), .Payload = big};
  Status st = endpoint->injectEcho(r, 64);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Echo reply exceeds TUN MTU");
  r.Payload = exact;
  ASSERT_TRUE(endpoint->injectEcho(r, 64));
  EXPECT_EQ(ReadPeer().size(), 576u);
}

}  // namespace
}  // namespace velto::tun2socks
