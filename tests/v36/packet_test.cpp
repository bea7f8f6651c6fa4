#include "v36/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "v36/node.h"

namespace velto::v36 {
namespace {

using B = std::vector<uint8_t>;

Key FlowKey() { return DeriveFlowKey(Key{7}, 3); }

TEST(Packet, RoundTripWithHeaderAndPadding) {
  auto hc = HeaderCipher::New(DirectionC2S, testing::NodeKey().public_key);
  ASSERT_TRUE(hc);
  PacketCipher pc(FlowKey());
  const B msg = {1, 2, 3, 0, 0};  // trailing zeros in the message are fine: the type ends it
  auto packet = SealPacket(pc, *hc, 0xA1B2C3D4, 3, 0x0102030405060708, 21, msg, 40);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->size(), 16 + msg.size() + 1 + 40 + 16);

  auto h = hc->Open(*packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->association, 0xA1B2C3D4u);
  EXPECT_EQ(h->flow, 3u);
  EXPECT_EQ(h->counter, 0x0102030405060708u);
  std::span<uint8_t> body = std::span(*packet).subspan(16);
  auto opened = pc.Open(h->association, h->flow, h->counter, body);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->type, 21);
  EXPECT_EQ(B(opened->message.begin(), opened->message.end()), msg);

  // The other direction's header key does not read it; a wrong counter does not open it.
  auto other = HeaderCipher::New(DirectionS2C, testing::NodeKey().public_key);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Open(*packet)->counter, 0x0102030405060708u);
  auto sealed = pc.Seal(1, 3, 5, 1, msg, 0);
  ASSERT_TRUE(sealed);
  auto wrong = pc.Open(1, 3, 6, *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrAuthFailed));
}

TEST(Packet, Limits) {
  PacketCipher pc(FlowKey());
  // 16 + 65503 + 16 = 65535 bytes is the largest packet.
  auto biggest = pc.Seal(1, 1, 0, 1, B(65502), 0);
  ASSERT_TRUE(biggest);
  EXPECT_EQ(16 + biggest->size(), 65535u);
  EXPECT_TRUE(pc.Open(1, 1, 0, *biggest));
  for (auto [type, len, pad] : {std::tuple{1, 65503, 0}, {1, 65000, 503}, {0, 1, 0}, {1, 1, -1}}) {
    auto r = pc.Seal(1, 1, 0, uint8_t(type), B(size_t(len)), pad);
    ASSERT_FALSE(r) << type << " " << len << " " << pad;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMessage));
  }
  B tiny(15), huge(65520);
  for (B* b : {&tiny, &huge}) {
    auto r = pc.Open(1, 1, 0, *b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrIncomplete));
  }
  auto hc = HeaderCipher::New(DirectionC2S, Key{});
  EXPECT_FALSE(hc->Open(B(15)));
  EXPECT_FALSE(HeaderCipher::New(3, Key{}));
}

TEST(Packet, ZerosOnlyBodyIsInvalid) {
  // No sealer writes a plaintext without a type byte, so seal {0} with the raw AEAD: nonce of
  // counter 0, additional data the plain header of association 1, flow 1, counter 0.
  B body(1 + 16);
  const uint8_t ad[16] = {0, 0, 0, 1, 0, 0, 0, 1};
  const uint8_t nonce[12] = {};
  const uint8_t zero = 0;
  AEAD(FlowKey()).Seal(nonce, ad, {&zero, 1}, body.data());
  auto r = PacketCipher(FlowKey()).Open(1, 1, 0, body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMessage));
}

TEST(Counter, StopsBeforeTheLastValue) {
  Counter c;
  EXPECT_EQ(*c.Take(), 0u);
  EXPECT_EQ(*c.Take(), 1u);
  c.SetNextForTest(~uint64_t(0) - 1);
  EXPECT_EQ(*c.Take(), ~uint64_t(0) - 1);
  auto r = c.Take();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrExhausted));
  EXPECT_EQ(c.Next(), ~uint64_t(0));
}

// Steps applied in order to one client window (2048 counters).
TEST(Window, ZeroWordsStillHoldsOneWord) {
  Window w(0);
  EXPECT_TRUE(w.Check(5));
  w.Commit(5);
  EXPECT_FALSE(w.Check(5));
}

TEST(Window, Table) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {5000, true},
      {2953, true},
      {2953, false},
      {2952, false},
      {5000, false},
      {4999, true},
      {5001, true},
      {2953, false},
      {2954, true},
      {7049, true},  // a jump of 2048: everything
                     // behind is forgotten
      {5001, false},
      {5002, true},
      {7000, true},
      {7000, false},
  };
  Window w(Window::kClientWords);
  for (size_t i = 0; i < std::size(steps); i++) {
    EXPECT_EQ(w.Check(steps[i].counter), steps[i].accepted) << "step " << i;
    EXPECT_EQ(w.Commit(steps[i].counter), steps[i].accepted) << "step " << i;
  }

  // A shift that is not a whole number of words carries bits from one word to the next.
  Window k(2);
  for (uint64_t c : {0, 1, 2, 63, 64, 100}) EXPECT_TRUE(k.Commit(c)) << c;
  for (uint64_t c : {0, 1, 2, 63, 64, 100}) EXPECT_FALSE(k.Commit(c)) << c;
  EXPECT_TRUE(k.Commit(3));
  EXPECT_TRUE(k.Commit(300));
  EXPECT_FALSE(k.Commit(172));  // 128 behind
  EXPECT_TRUE(k.Commit(173));
}

}  // namespace
}  // namespace velto::v36
