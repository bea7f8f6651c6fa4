#include "v36/echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v36/node.h"

namespace velto::v36 {
namespace {

using B = std::vector<uint8_t>;
using testing::Conn;
using testing::NodeKey;
using testing::NodeOptions;
using testing::V36Node;

TEST(Echo, WireFormBothDirections) {
  Echo e{IPAddr::V4(192, 0, 2, 1), 7, 64, {1, 2, 3, 4}};
  EXPECT_EQ(Capability(e), CapEchoIPv4);
  auto req = Marshal(e, DirectionC2S);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (B{4, 192, 0, 2, 1, 0, 7, 1, 2, 3, 4}));
  auto rep = Marshal(e, DirectionS2C);
  ASSERT_TRUE(rep);
  EXPECT_EQ(*rep, (B{4, 192, 0, 2, 1, 0, 7, 64, 1, 2, 3, 4}));
  auto back = ParseEcho(*rep, DirectionS2C);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Peer, e.Peer);
  EXPECT_EQ(back->Sequence, 7);
  EXPECT_EQ(back->HopLimit, 64);
  EXPECT_EQ(back->Payload, e.Payload);

  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Echo e6{IPAddr::V6(v6), 0xBEEF, 0, B(1024, 9)};
  EXPECT_EQ(Capability(e6), CapEchoIPv6);
  auto m6 = Marshal(e6, DirectionC2S);
  ASSERT_TRUE(m6);
  EXPECT_EQ(m6->size(), 1 + 16 + 2 + 1024u);
  auto p6 = ParseEcho(*m6, DirectionC2S);
  ASSERT_TRUE(p6);
  EXPECT_EQ(p6->Peer, e6.Peer);
}

TEST(Echo, Refusals) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Echo bad[] = {
      {IPAddr::V6(mapped), 1, 0, {}},
      {IPAddr{}, 1, 0, {}},
      {IPAddr::V6(v6, "eth0"), 1, 0, {}},
      {IPAddr::V4(192, 0, 2, 1), 1, 0, B(1025)},
  };
  for (const Echo& e : bad) EXPECT_FALSE(Marshal(e, DirectionC2S));
  EXPECT_FALSE(Marshal(Echo{IPAddr::V4(1, 2, 3, 4), 1, 0, {}}, 3));

  B mapped_msg = {6};
  mapped_msg.insert(mapped_msg.end(), std::begin(mapped), std::end(mapped));
  mapped_msg.insert(mapped_msg.end(), {0, 1});
  B long_msg = {4, 1, 2, 3, 4, 0, 1};
  long_msg.resize(long_msg.size() + 1025);
  for (const B& m : {B{}, B{5, 1, 2, 3, 4, 0, 1}, B{4, 1, 2, 3, 4, 0}, mapped_msg, long_msg}) {
    auto r = ParseEcho(m, DirectionC2S);
    ASSERT_FALSE(r) << m.size();
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMessage));
  }
  // A request is one byte too short to be read as a reply.
  EXPECT_FALSE(ParseEcho(B{4, 1, 2, 3, 4, 0, 1}, DirectionS2C));
  EXPECT_FALSE(ParseEcho(B{4, 1, 2, 3, 4, 0, 1}, 0));
}

Hello ProbeHello() {
  Hello h;
  h.UID = 99;
  h.Timestamp = 123;  // replaced by 0 in the probe
  h.Caps = CapEchoIPv4;
  return h;
}

// Sends a probe with `padding` bytes and reads the node's reply.
Result<TimeSample> Probe(const V36Node& node, size_t padding) {
  Conn conn(node.port());
  auto started = StartTimeProbe(B(padding, 0x33), {}, NodeKey().public_key, ProbeHello());
  if (!started) return Fail(started.error());
  EXPECT_EQ(started->flight.size(), 134 + 36 + padding);
  EXPECT_TRUE(conn.Write(started->flight));
  return started->probe.ReadReply([&](std::span<uint8_t> out) -> Status {
    auto b = conn.ReadExact(out.size());
    if (!b) return Fail(ErrUnexpectedEOF);
    std::copy(b->begin(), b->end(), out.begin());
    return {};
  });
}

TEST(TimeProbe, AgainstTheNode) {
  V36Node node({.time_sample = "1750000000,30,60,7"});
  for (size_t padding : {1, 200, 255}) {
    auto sample = Probe(node, padding);
    ASSERT_TRUE(sample) << padding << ": " << sample.error().Message();
    EXPECT_EQ(sample->Time, 1750000000u);
    EXPECT_EQ(sample->Past, 30u);
    EXPECT_EQ(sample->Future, 60u);
    EXPECT_EQ(sample->Scope, 7);
  }
  EXPECT_TRUE(
      node.WaitForEvent("\"event\": \"hello\", \"conn\": 0, \"uid\": 99, \"caps\": 1, "
                        "\"timestamp\": 0"));
  EXPECT_FALSE(StartTimeProbe({}, {}, NodeKey().public_key, ProbeHello()));
  EXPECT_FALSE(StartTimeProbe(B(256), {}, NodeKey().public_key, ProbeHello()));
}

TEST(TimeProbe, ReplyPaddingLimits) {
  struct Case {
    size_t sent, reply;
    bool ok;
  };
  // With P = 1 the reply may carry up to 47 bytes, with P = 255 up to 255; never 0.
  for (Case c : {Case{1, 47, true}, Case{1, 48, false}, Case{255, 255, true}, Case{10, 0, false}}) {
    V36Node node({.faults = {"time_padding:" + std::to_string(c.reply)}});
    auto sample = Probe(node, c.sent);
    EXPECT_EQ(sample.has_value(), c.ok) << c.sent << " " << c.reply;
    if (!sample) {
      EXPECT_TRUE(errors::Is(sample.error(), ErrInvalidMessage)) << sample.error().Message();
    }
  }
}

TEST(TimeProbe, AnOrdinaryAcceptIsNotATimeReply) {
  V36Node node({.faults = {"probe_gets_accept"}});
  auto sample = Probe(node, 5);
  ASSERT_FALSE(sample);
  EXPECT_TRUE(errors::Is(sample.error(), ErrInvalidMessage)) << sample.error().Message();
}

}  // namespace
}  // namespace velto::v36
