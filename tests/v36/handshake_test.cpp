// Hello, accept, masking and the client handshake's rules. The replies here come from an
// in-process responder so that each rule can be hit exactly; node_test.cpp checks the same
// handshake against the independent test node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v36/node.h"
#include "v36/v36.h"

namespace velto::v36 {
namespace {

using testing::Hex;
using testing::NodeKey;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

Hello BaseHello() {
  Hello h;
  h.UID = 0x01020304;
  h.Timestamp = 0x1122334455667788;
  h.Caps = 0;
  h.Credential.fill(0xC7);
  h.EarlySecret.fill(0xE5);
  return h;
}

Hello UDPHello(uint16_t budget, uint32_t caps, bool echo_if_room = false) {
  Hello h = BaseHello();
  h.RecvBudget = budget;
  h.Caps = caps;
  h.EchoIfRoom = echo_if_room;
  return h;
}

TEST(Hello, WireForm) {
  auto tcp = BaseHello().Marshal(TransportTCP);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(Hex(*tcp),
            "2400"
            "0000"
            "1122334455667788"
            "01020304"
            "00000000"
            "0118" +
                Repeat("c7", 24) + Repeat("00", 8) + Repeat("e5", 32));
  auto udp = UDPHello(1400, CapEchoIPv4, true).Marshal(TransportUDP);
  ASSERT_TRUE(udp);
  ASSERT_EQ(udp->size(), kUDPHelloLen);
  EXPECT_EQ(Hex(std::span(*udp).first(20)),
            "24010578112233445566778801020304"
            "00000002");
}

TEST(Hello, RefusedHellos) {
  struct Case {
    const char* name;
    Hello hello;
    uint8_t transport;
  };
  Hello no_uid = BaseHello();
  no_uid.UID = 0;
  Hello tcp_budget = BaseHello();
  tcp_budget.RecvBudget = 1;
  Hello tcp_echo = BaseHello();
  tcp_echo.EchoIfRoom = true;
  tcp_echo.Caps = CapEchoIPv4;
  const Case cases[] = {
      {"uid 0", no_uid, TransportTCP},
      {"transport 3", BaseHello(), 3},
      {"TCP budget", tcp_budget, TransportTCP},
      {"echo over TCP", tcp_echo, TransportTCP},
      {"echo without echo caps", UDPHello(100, 0, true), TransportUDP},
      {"echo with time probe", UDPHello(100, CapEchoIPv6 | CapTimeProbe, true), TransportUDP},
  };
  for (const Case& c : cases) {
    auto r = c.hello.Marshal(c.transport);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMessage)) << c.name;
  }
}

std::vector<uint8_t> AcceptBytes(uint8_t transport, uint16_t budget, uint32_t caps,
                                 uint32_t association = 9) {
  std::vector<uint8_t> b(transport == TransportTCP ? kTCPAcceptLen : kUDPAcceptLen, 0x5A);
  b[0] = 36;
  b[1] = 0;
  b[2] = uint8_t(budget >> 8);
  b[3] = uint8_t(budget);
  for (int i = 0; i < 4; i++) b[4 + i] = uint8_t(caps >> (24 - 8 * i));
  if (transport == TransportUDP) {
    for (int i = 0; i < 4; i++) b[8 + i] = uint8_t(association >> (24 - 8 * i));
    b[12] = 0, b[13] = 30, b[14] = 1, b[15] = 44;
  }
  return b;
}

TEST(ParseAccept, Fields) {
  auto tcp = ParseAccept(AcceptBytes(TransportTCP, 0, 0), TransportTCP, 0);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(Hex(tcp->TrafficSecret), Repeat("5a", 32));
  auto udp_bytes = AcceptBytes(TransportUDP, 1200, CapEchoIPv6, 77);
  udp_bytes.push_back(0xFF);  // bytes after the 48th are ignored
  auto udp = ParseAccept(udp_bytes, TransportUDP, CapEchoIPv4 | CapEchoIPv6);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->RecvBudget, 1200);
  EXPECT_EQ(udp->Caps, CapEchoIPv6);
  EXPECT_EQ(udp->Association, 77u);
  EXPECT_EQ(udp->FlowIdle, 30);
  EXPECT_EQ(udp->AssociationIdle, 300);
}

TEST(ParseAccept, Refusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint8_t transport;
    uint32_t hello_caps;
  };
  auto bad_version = AcceptBytes(TransportTCP, 0, 0);
  bad_version[0] = 35;
  auto bad_flags = AcceptBytes(TransportTCP, 0, 0);
  bad_flags[1] = 1;
  auto tcp_long = AcceptBytes(TransportTCP, 0, 0);
  tcp_long.push_back(0);
  auto udp_short = AcceptBytes(TransportUDP, 10, 0);
  udp_short.pop_back();
  const Case cases[] = {
      {"transport 0", AcceptBytes(TransportTCP, 0, 0), 0, 0},
      {"TCP 41 bytes", tcp_long, TransportTCP, 0},
      {"UDP 47 bytes", udp_short, TransportUDP, 0},
      {"version", bad_version, TransportTCP, 0},
      {"byte 1", bad_flags, TransportTCP, 0},
      {"TCP caps", AcceptBytes(TransportTCP, 0, CapEchoIPv4), TransportTCP, CapEchoIPv4},
      {"TCP budget", AcceptBytes(TransportTCP, 5, 0), TransportTCP, 0},
      {"UDP time-probe cap", AcceptBytes(TransportUDP, 5, CapTimeProbe), TransportUDP,
       CapTimeProbe},
      {"cap not asked", AcceptBytes(TransportUDP, 5, CapEchoIPv4), TransportUDP, CapEchoIPv6},
      {"association 0", AcceptBytes(TransportUDP, 5, 0, 0), TransportUDP, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseAccept(c.payload, c.transport, c.hello_caps);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMessage)) << c.name;
  }
}

// Computed independently with python3-cryptography's HKDF from the default texts.
TEST(Derive, MatchesAnIndependentHKDF) {
  if (kProtocolID != "velto-tunnel36" || kLabelMask != "eph-mask-v1") {
    GTEST_SKIP() << "built with other protocol texts";
  }
  std::vector<uint8_t> secret(32, 'a');
  const uint8_t ctx[] = {'c', 't', 'x'};
  EXPECT_EQ(Hex(Derive(secret, ctx, kLabelMask)),
            "813c418a850f5c8111152dc9670d94ffaa37d9e2785eb28c24711d9dc12f11a8");
}

TEST(MaskEphemeral, InvolutionPerDirection) {
  std::vector<uint8_t> msg(64);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i);
  const Key pub = NodeKey().public_key;
  auto m = msg;
  ASSERT_TRUE(MaskEphemeral(m, TransportTCP, DirectionC2S, pub));
  EXPECT_NE(m, msg);
  EXPECT_TRUE(std::equal(m.begin() + 32, m.end(), msg.begin() + 32));  // only the key changes
  auto other = m;
  ASSERT_TRUE(MaskEphemeral(other, TransportTCP, DirectionS2C, pub));
  EXPECT_NE(other, msg);
  ASSERT_TRUE(MaskEphemeral(m, TransportTCP, DirectionC2S, pub));
  EXPECT_EQ(m, msg);

  std::vector<uint8_t> short_msg(47);
  EXPECT_FALSE(MaskEphemeral(short_msg, TransportTCP, DirectionC2S, pub));
  EXPECT_FALSE(MaskEphemeral(msg, 3, DirectionC2S, pub));
  EXPECT_FALSE(MaskEphemeral(msg, TransportUDP, 0, pub));
}

// The server's half, built on the same Noise library, to craft exact replies.
class Responder {
 public:
  explicit Responder(uint8_t transport) : transport_(transport) {
    noise::HandshakeConfig c{.initiator = false};
    c.prologue.assign(kProtocolID.begin(), kProtocolID.end());
    c.prologue.push_back(0);
    c.prologue.push_back(transport);
    c.local_static = NodeKey();
    hs_.emplace(std::move(*noise::HandshakeState::New(std::move(c))));
  }
  // Reads message 1 and returns the hello (and whatever followed it).
  std::vector<uint8_t> Read(std::vector<uint8_t> msg1) {
    EXPECT_TRUE(MaskEphemeral(msg1, transport_, DirectionC2S, NodeKey().public_key));
    std::vector<uint8_t> payload;
    EXPECT_TRUE(hs_->ReadMessage(msg1, payload));
    return payload;
  }
  std::vector<uint8_t> Reply(std::span<const uint8_t> payload) {
    std::vector<uint8_t> msg2;
    EXPECT_TRUE(hs_->WriteMessage(payload, msg2));
    EXPECT_TRUE(MaskEphemeral(msg2, transport_, DirectionS2C, NodeKey().public_key));
    return msg2;
  }

 private:
  uint8_t transport_;
  std::optional<noise::HandshakeState> hs_;
};

TEST(Handshake, TCPLengthsAndKeys) {
  auto st = Handshake::StartClient(TransportTCP, {}, {}, NodeKey().public_key, BaseHello());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message1.size(), 134u);
  const uint8_t extra[] = {1};
  EXPECT_FALSE(Handshake::StartClient(TransportTCP, extra, {}, NodeKey().public_key, BaseHello()));

  Responder r(TransportTCP);
  auto hello = r.Read(st->message1);
  EXPECT_EQ(hello, *BaseHello().Marshal(TransportTCP));
  auto reply = r.Reply(AcceptBytes(TransportTCP, 0, 0));
  ASSERT_EQ(reply.size(), 88u);
  for (int delta : {-1, 1}) {
    std::vector<uint8_t> wrong(reply);
    wrong.resize(reply.size() + delta);
    auto res = st->handshake.ReadAccept(wrong);
    ASSERT_FALSE(res);
    EXPECT_TRUE(errors::Is(res.error(), ErrInvalidMessage));
  }
  const Key early = st->handshake.EarlyKey();
  EXPECT_EQ(early, Derive(BaseHello().EarlySecret, st->handshake.ClientEphemeral(), kLabelEarly));
  const auto reply_copy = reply;
  auto res = st->handshake.ReadAccept(reply);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(reply, reply_copy);  // the caller's bytes are left alone
  EXPECT_TRUE(st->handshake.Destroyed());
  EXPECT_EQ(st->handshake.HelloSent().EarlySecret, Key{});  // wiped
  auto again = st->handshake.ReadAccept(reply);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrInvalidMessage));
}

TEST(Handshake, ForgedReplyKeepsTheHandshakeForTheGenuineOne) {
  auto st = Handshake::StartClient(TransportUDP, {}, {}, NodeKey().public_key,
                                   UDPHello(1400, CapEchoIPv4));
  ASSERT_TRUE(st);
  Responder r(TransportUDP);
  r.Read(st->message1);
  auto reply = r.Reply(AcceptBytes(TransportUDP, 1000, CapEchoIPv4));
  auto forged = reply;
  forged[50] ^= 1;
  auto bad = st->handshake.ReadAccept(forged);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrAuthFailed));
  EXPECT_FALSE(errors::Is(bad.error(), ErrReplaceHandshake));
  EXPECT_FALSE(st->handshake.Destroyed());
  auto good = st->handshake.ReadAccept(reply);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->accept.Association, 9u);
}

TEST(Handshake, UDPReplyLimitAndExtraPayload) {
  // The reply may be no larger than the client's packet (message 1 + 16) or its budget.
  std::vector<uint8_t> extra(100, 0);
  auto st =
      Handshake::StartClient(TransportUDP, extra, {}, NodeKey().public_key, UDPHello(4000, 0));
  ASSERT_TRUE(st);
  ASSERT_EQ(st->message1.size(), 32u + 54 + 100 + 16);
  EXPECT_EQ(st->handshake.MaxReply(), st->message1.size() + 16);

  Responder r(TransportUDP);
  auto hello = r.Read(st->message1);
  EXPECT_EQ(hello.size(), 154u);
  const size_t max_payload = st->handshake.MaxReply() - 16 - 32 - 16;
  auto too_long = AcceptBytes(TransportUDP, 10, 0);
  too_long.resize(max_payload + 1, 0);
  // Length is checked before anything is read, so the state is still fresh for the real reply.
  auto refused = st->handshake.ReadAccept(std::vector<uint8_t>(32 + too_long.size() + 16, 7));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrInvalidMessage));
  auto just_fits = AcceptBytes(TransportUDP, 10, 0);
  just_fits.resize(max_payload, 0);
  auto ok = st->handshake.ReadAccept(r.Reply(just_fits));
  ASSERT_TRUE(ok) << ok.error().Message();

  std::vector<uint8_t> big(512 - 54 - 64 + 1);
  EXPECT_FALSE(
      Handshake::StartClient(TransportUDP, big, {}, NodeKey().public_key, UDPHello(4000, 0)));
  big.pop_back();
  EXPECT_TRUE(
      Handshake::StartClient(TransportUDP, big, {}, NodeKey().public_key, UDPHello(4000, 0)));
}

TEST(Handshake, RefusedGrants) {
  struct Case {
    const char* name;
    Hello hello;
    std::vector<uint8_t> accept;
  };
  const Case cases[] = {
      {"cap not asked", UDPHello(1400, CapEchoIPv6), AcceptBytes(TransportUDP, 1, CapEchoIPv4)},
      {"echo-if-room without a grant", UDPHello(1400, CapEchoIPv4, true),
       AcceptBytes(TransportUDP, 1, 0)},
  };
  for (const Case& c : cases) {
    auto st = Handshake::StartClient(TransportUDP, {}, {}, NodeKey().public_key, c.hello);
    ASSERT_TRUE(st) << c.name;
    Responder r(TransportUDP);
    r.Read(st->message1);
    auto res = st->handshake.ReadAccept(r.Reply(c.accept));
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(errors::Is(res.error(), ErrInvalidMessage)) << c.name;
    EXPECT_TRUE(st->handshake.Destroyed()) << c.name;
  }
}

}  // namespace
}  // namespace velto::v36
