// The engine's protocol pieces on their own: wire formats, the handshake over the Noise layer,
// MACs and cookies, the replay window, allowed IPs and the handshake rate limit.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/clock.h"
#include "engine/wireguard/allowed_ips.h"
#include "engine/wireguard/cookie.h"
#include "engine/wireguard/handshake.h"
#include "engine/wireguard/messages.h"
#include "engine/wireguard/ratelimiter.h"
#include "engine/wireguard/replay.h"

namespace velto::wireguard {
namespace {

using namespace std::chrono_literals;

noise::KeyPair NewKey() {
  auto kp = noise::GenerateKeyPair();
  EXPECT_TRUE(kp);
  return *kp;
}

TEST(WireGuardMessages, SizesAndRoundTrips) {
  MessageInitiation init;
  init.sender = 0x01020304;
  init.ephemeral.fill(7);
  init.mac2.fill(9);
  std::array<uint8_t, kMessageInitiationSize> ib;
  Marshal(init, ib);
  EXPECT_EQ(ib.size(), 148u);
  EXPECT_EQ(ib[0], 1);
  EXPECT_EQ(ib[4], 4);  // little-endian sender
  auto pi = ParseInitiation(ib);
  ASSERT_TRUE(pi);
  EXPECT_EQ(pi->sender, init.sender);
  EXPECT_EQ(pi->ephemeral, init.ephemeral);
  EXPECT_EQ(pi->mac2, init.mac2);

  MessageResponse resp;
  resp.sender = 5;
  resp.receiver = 6;
  std::array<uint8_t, kMessageResponseSize> rb;
  Marshal(resp, rb);
  EXPECT_EQ(rb.size(), 92u);
  auto pr = ParseResponse(rb);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->receiver, 6u);

  MessageCookieReply cookie;
  cookie.receiver = 8;
  cookie.nonce.fill(1);
  std::array<uint8_t, kMessageCookieReplySize> cb;
  Marshal(cookie, cb);
  EXPECT_EQ(cb.size(), 64u);
  auto pc = ParseCookieReply(cb);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->nonce, cookie.nonce);

  std::vector<uint8_t> keepalive(32);
  MarshalTransportHeader({.receiver = 3, .counter = 0x1122334455667788}, keepalive.data());
  auto pt = ParseTransportHeader(keepalive);
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->counter, 0x1122334455667788u);
  EXPECT_EQ(pt->receiver, 3u);
}

TEST(WireGuardMessages, RefusesWrongTypeSizeAndReserved) {
  std::array<uint8_t, kMessageInitiationSize> ib{};
  Marshal(MessageInitiation{}, ib);
  std::vector<uint8_t> good(ib.begin(), ib.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    Error want;
  };
  auto with = [&](size_t at, uint8_t v) {
    auto p = good;
    p[at] = v;
    return p;
  };
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"type 0", with(0, 0), ErrMessageType},
      {"type 5", with(0, 5), ErrMessageType},
      {"reserved byte 1", with(1, 1), ErrMessageType},
      {"reserved byte 3", with(3, 0x80), ErrMessageType},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), ErrMessageSize},
      {"one byte long", longer, ErrMessageSize},
      {"three bytes", std::vector<uint8_t>{1, 0, 0}, ErrMessageSize},
      {"response type", with(0, 2), ErrMessageType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errors::Is(ErrorOf(ParseInitiation(c.packet)), c.want));
  }
  // A transport message needs its header and a tag; a bare header is too short.
  std::vector<uint8_t> header(16);
  MarshalTransportHeader({}, header.data());
  EXPECT_TRUE(errors::Is(ErrorOf(ParseTransportHeader(header)), ErrMessageSize));
  header.resize(31);
  EXPECT_TRUE(errors::Is(ErrorOf(ParseTransportHeader(header)), ErrMessageSize));
  header.resize(2000);
  EXPECT_TRUE(ParseTransportHeader(header));
}

TEST(WireGuardMessages, InnerPacketCheck) {
  std::vector<uint8_t> v4(20 + 8 + 5);  // 28-byte packet, 5 bytes of padding
  v4[0] = 0x45;
  v4[3] = 28;
  v4[12] = 10, v4[15] = 1;
  auto p = CheckInnerPacket(v4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->length, 28u);
  EXPECT_FALSE(p->v6);
  EXPECT_EQ(p->source[0], 10);
  EXPECT_EQ(p->source[3], 1);
  std::vector<uint8_t> v6(40 + 8);
  v6[0] = 0x60;
  v6[5] = 8;
  v6[8] = 0xfd;
  p = CheckInnerPacket(v6);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->length, 48u);
  EXPECT_TRUE(p->v6);
  EXPECT_EQ(p->source[0], 0xfd);

  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(v4.begin(), v4.begin() + 19),  // short header
      with(v4, 3, 40),                                    // longer than the plaintext
      with(v4, 3, 19),                                    // shorter than a header
      with(v4, 0, 0x55),                                  // version 5
      std::vector<uint8_t>(v6.begin(), v6.begin() + 47),  // payload cut
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(CheckInnerPacket(bad[i])) << i;
}

TEST(WireGuardHandshake, CompletesAndDerivesCrossedKeys) {
  const noise::KeyPair a = NewKey(), b = NewKey();
  Key32 psk{};
  psk.fill(0x42);
  const Tai64n ts = Tai64nFrom(Time::FromUnix(1700000000, 123456789));
  MessageInitiation init;
  auto ia = CreateInitiation(a, b.public_key, psk, ts, 11, init);
  ASSERT_TRUE(ia);
  EXPECT_EQ(init.sender, 11u);

  auto consumed = ConsumeInitiation(b, init);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->remote_static, a.public_key);
  EXPECT_EQ(consumed->timestamp, ts);
  EXPECT_EQ(consumed->pending.remote_index, 11u);
  consumed->pending.local_index = 22;

  MessageResponse resp;
  ASSERT_TRUE(CreateResponse(consumed->pending, psk, resp));
  EXPECT_EQ(resp.receiver, 11u);
  // A response whose psk differs does not authenticate, and leaves the initiator able to read
  // the genuine one.
  {
    auto other = ConsumeInitiation(b, init);
    ASSERT_TRUE(other);
    Key32 wrong{};
    MessageResponse bad;
    ASSERT_TRUE(CreateResponse(other->pending, wrong, bad));
    EXPECT_TRUE(errors::Is(ErrorOf(ConsumeResponse(*ia, bad)), ErrHandshakeInvalid));
  }
  ASSERT_TRUE(ConsumeResponse(*ia, resp));
  EXPECT_EQ(ia->remote_index, 22u);

  auto ka = DeriveSessionKeys(*ia);
  auto kb = DeriveSessionKeys(consumed->pending);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->send, kb->receive);
  EXPECT_EQ(ka->receive, kb->send);

  std::vector<uint8_t> packet = {1, 2, 3, 4, 5};
  packet.resize(packet.size() + 16);
  TransportSeal(ka->send, 7, packet.data(), 5, packet.data());
  EXPECT_FALSE(TransportOpen(kb->receive, 8, packet.data(), packet.size(), packet.data()));
  TransportSeal(ka->send, 7, std::vector<uint8_t>{1, 2, 3, 4, 5}.data(), 5, packet.data());
  ASSERT_TRUE(TransportOpen(kb->receive, 7, packet.data(), packet.size(), packet.data()));
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 5),
            (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(WireGuardHandshake, InitiationToAnotherKeyOrDamagedIsRefused) {
  const noise::KeyPair a = NewKey(), b = NewKey(), c = NewKey();
  MessageInitiation init;
  ASSERT_TRUE(CreateInitiation(a, b.public_key, {}, Tai64nFrom(Time::FromUnix(1)), 1, init));
  EXPECT_TRUE(errors::Is(ErrorOf(ConsumeInitiation(c, init)), ErrHandshakeInvalid));
  MessageInitiation damaged = init;
  damaged.encrypted_timestamp[3] ^= 1;
  EXPECT_TRUE(errors::Is(ErrorOf(ConsumeInitiation(b, damaged)), ErrHandshakeInvalid));
  // A low-order ephemeral gives a zero shared secret.
  MessageInitiation zero = init;
  zero.ephemeral.fill(0);
  EXPECT_FALSE(ConsumeInitiation(b, zero));
}

TEST(WireGuardHandshake, Tai64nOrdersByTime) {
  const Tai64n t1 = Tai64nFrom(Time::FromUnix(1700000000, 0));
  const Tai64n t2 = Tai64nFrom(Time::FromUnix(1700000000, 500'000'000));
  const Tai64n t3 = Tai64nFrom(Time::FromUnix(1700000001, 0));
  EXPECT_TRUE(Tai64nAfter(t2, t1));
  EXPECT_TRUE(Tai64nAfter(t3, t2));
  EXPECT_FALSE(Tai64nAfter(t1, t1));
  EXPECT_FALSE(Tai64nAfter(t1, t3));
  // Within 2^24 ns the whitened stamps are equal, so a repeat inside that grain is refused too.
  EXPECT_EQ(Tai64nFrom(Time::FromUnix(5, 1)), Tai64nFrom(Time::FromUnix(5, 1000)));
  EXPECT_EQ(t1[0], 0x40);
  EXPECT_EQ(t1[7], static_cast<uint8_t>((10 + 1700000000) & 0xff));
}

// An initiation of `size` bytes with its MACs added by `gen`.
std::vector<uint8_t> SignedMessage(CookieGenerator& gen, uint8_t fill) {
  std::vector<uint8_t> msg(kMessageInitiationSize, fill);
  gen.AddMacs(msg);
  return msg;
}

TEST(WireGuardCookie, Mac1ThenCookieReplyThenMac2) {
  FakeClock clock;
  const noise::KeyPair responder = NewKey(), other = NewKey();
  CookieChecker checker(clock);
  checker.Init(responder.public_key);
  CookieGenerator gen(clock), wrong(clock);
  gen.Init(responder.public_key);
  wrong.Init(other.public_key);
  const std::vector<uint8_t> src = {192, 0, 2, 1, 0x1f, 0x90};

  auto msg = SignedMessage(gen, 1);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  EXPECT_FALSE(checker.CheckMAC1(SignedMessage(wrong, 1)));
  auto flipped = msg;
  flipped[20] ^= 1;
  EXPECT_FALSE(checker.CheckMAC1(flipped));
  EXPECT_FALSE(checker.CheckMAC2(msg, src));  // no cookie yet

  // Under load the responder answers with a cookie; the next message carries MAC2.
  MessageCookieReply reply = checker.CreateReply(msg, 77, src);
  EXPECT_EQ(reply.receiver, 77u);
  MessageCookieReply forged = reply;
  forged.encrypted_cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(forged));
  ASSERT_TRUE(gen.ConsumeReply(reply));
  EXPECT_FALSE(gen.ConsumeReply(reply));  // only once per message sent
  auto msg2 = SignedMessage(gen, 2);
  EXPECT_TRUE(checker.CheckMAC1(msg2));
  EXPECT_TRUE(checker.CheckMAC2(msg2, src));
  const std::vector<uint8_t> other_src = {192, 0, 2, 2, 0x1f, 0x90};
  EXPECT_FALSE(checker.CheckMAC2(msg2, other_src));

  // A cookie older than 120 s is not used; the responder's secret has also expired.
  clock.Advance(121s);
  auto msg3 = SignedMessage(gen, 3);
  EXPECT_EQ(std::vector<uint8_t>(msg3.end() - 16, msg3.end()), std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(checker.CheckMAC2(msg3, src));
  EXPECT_FALSE(checker.CheckMAC2(msg2, src));
}

TEST(WireGuardReplay, WindowEdges) {
  ReplayFilter f;
  constexpr uint64_t kLimit = kRejectAfterMessages;
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  struct Step {
    uint64_t counter;
    bool want;
  };
  const std::vector<Step> steps = {
      {0, true},          {1, true},
      {1, false},  // in order, duplicate
      {3, true},          {2, true},
      {2, false},                                   // reordered inside the window
      {W + 3, true},                                // jump ahead by exactly the window
      {3, false},                                   // the oldest inside, seen before the jump
      {4, true},                                    // inside, never seen
      {2, false},                                   // one past the window
      {W + 2, true},      {W + 3, false},           // just behind the top, the top again
      {100000, true},     {W + 4, false},           // a jump that clears the ring
      {100000 - W, true}, {100000 - W - 1, false},  // the window's edges after the jump
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i << " counter " << steps[i].counter);
    EXPECT_EQ(f.ValidateCounter(steps[i].counter, kLimit), steps[i].want);
  }
  // Near the reject limit: the last counter below it passes, the limit itself never.
  ReplayFilter g;
  EXPECT_TRUE(g.ValidateCounter(kLimit - 1, kLimit));
  EXPECT_FALSE(g.ValidateCounter(kLimit, kLimit));
  EXPECT_FALSE(g.ValidateCounter(~uint64_t{0}, kLimit));
  EXPECT_FALSE(g.ValidateCounter(kLimit - 1, kLimit));
  EXPECT_TRUE(g.ValidateCounter(kLimit - 2, kLimit));
}

TEST(WireGuardAllowedIPs, LongestMatchReplaceRemove) {
  AllowedIPs t;
  auto* a = reinterpret_cast<Peer*>(0x10);
  auto* b = reinterpret_cast<Peer*>(0x20);
  auto P = [](const char* s) {
    auto p = ParseIPPrefix(s);
    EXPECT_TRUE(p) << s;
    return *p;
  };
  auto L = [&](const std::string& s) {
    auto p = P((s + (s.find(':') == std::string::npos ? "/32" : "/128")).c_str());
    return t.Lookup(std::span<const uint8_t>(p.addr.data(), p.AddrLen()));
  };
  t.Insert(P("0.0.0.0/0"), a);
  t.Insert(P("10.0.0.0/8"), b);
  t.Insert(P("10.1.2.99/24"), a);  // stored masked
  t.Insert(P("::/0"), a);
  t.Insert(P("fd00::/64"), b);
  t.Insert(P("fd00::1/128"), a);
  EXPECT_EQ(L("192.0.2.1"), a);
  EXPECT_EQ(L("10.9.9.9"), b);
  EXPECT_EQ(L("10.1.2.3"), a);
  EXPECT_EQ(L("fd00::2"), b);
  EXPECT_EQ(L("fd00::1"), a);
  EXPECT_EQ(L("2001:db8::1"), a);
  std::vector<std::string> texts;
  for (const auto& p : t.EntriesForPeer(a)) texts.push_back(p.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.0/0", "10.1.2.0/24", "::/0", "fd00::1/128"}));

  // Replace: the prefix moves to the new peer.
  t.Insert(P("10.1.2.0/24"), b);
  EXPECT_EQ(L("10.1.2.3"), b);
  EXPECT_EQ(t.EntriesForPeer(a).size(), 3u);
  // Remove only takes a prefix from the peer that holds it.
  t.Remove(P("10.0.0.0/8"), a);
  EXPECT_EQ(L("10.9.9.9"), b);
  t.Remove(P("10.0.0.0/8"), b);
  EXPECT_EQ(L("10.9.9.9"), a);
  t.RemoveByPeer(a);
  EXPECT_EQ(L("192.0.2.1"), nullptr);
  EXPECT_EQ(L("10.1.2.3"), b);
  EXPECT_EQ(L("fd00::1"), b);
  EXPECT_TRUE(t.EntriesForPeer(a).empty());
  // Bad texts.
  for (const char* bad :
       {"10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "x", "10.0.0.0/-1", "10.0.0.1"}) {
    EXPECT_FALSE(ParseIPPrefix(bad)) << bad;
  }
}

TEST(WireGuardRatelimiter, BurstThenRefill) {
  FakeClock clock;
  Ratelimiter r(clock);
  const std::vector<uint8_t> a = {192, 0, 2, 1}, b = {192, 0, 2, 2};
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += r.Allow(a) ? 1 : 0;
  EXPECT_EQ(allowed, 5);
  EXPECT_TRUE(r.Allow(b));  // per source
  clock.Advance(51ms);
  EXPECT_TRUE(r.Allow(a));
  EXPECT_FALSE(r.Allow(a));
  // Idle entries go after a second.
  clock.Advance(2s);
  EXPECT_TRUE(r.Allow(b));
  EXPECT_EQ(r.Entries(), 1u);
}

}  // namespace
}  // namespace velto::wireguard
