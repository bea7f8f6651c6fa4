#include "v36/frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "v36/v36.h"
#include "bytes.h"

namespace velto::v36 {
namespace {

using testing::Gen;

using B = std::vector<uint8_t>;

B Cat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const B kTarget4 = {1, 127, 0, 0, 1, 0, 80};

TEST(ValidateTCPFrame, Table) {
  struct Case {
    uint8_t code;
    B payload;
    bool ok;
  };
  const Case cases[] = {
      {CodeData, {}, true},
      {CodeData, B(16383), true},
      {CodeFIN, Gen(1), true},
      {CodeFIN, Gen(0), false},
      {CodeFIN, B(7, 1), false},
      {2, {}, false},
      {CodeACK, Gen(9), true},
      {CodeACK, Gen(0), false},
      {CodeClose, Gen(0), true},
      {CodeClose, {}, false},
      {CodeCloseACK, Gen(3), true},
      {CodeCloseACK, B(9), false},
      {CodePing, {}, true},
      {CodePing, {0}, false},
      {CodePong, {}, true},
      {CodeSwitch, {}, true},
      {CodeSwitch, {1}, false},
      {CodeOpen, Cat(Gen(1), kTarget4), true},
      {CodeOpen, Cat(Gen(0), kTarget4), false},
      {10, {}, false},
      {127, {}, false},
  };
  for (const Case& c : cases) {
    Status s = ValidateTCPFrame(c.code, c.payload);
    EXPECT_EQ(s.has_value(), c.ok) << int(c.code) << " len " << c.payload.size();
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), ErrInvalidMessage));
    }
  }
}

TEST(ValidatePacket, Table) {
  struct Case {
    uint8_t type;
    uint32_t flow;
    uint8_t dir;
    B msg;
    bool judged, ok;
  };
  const B flow4 = {0, 0, 0, 4};
  const B reply13 = Cat(Cat(B(8, 1), flow4), {1});
  B reply13_bad = reply13;
  reply13_bad[12] = 2;
  const Case cases[] = {
      {1, 1, 1, Cat(kTarget4, {9, 9}), true, true},
      {1, 0, 1, kTarget4, true, false},
      {1, 1, 2, {1, 1, 2, 3}, true, false},   // address cut short
      {1, 1, 2, {3, 0, 0, 80}, true, false},  // empty host name
      {2, 1, 1, {}, true, true},
      {2, 1, 2, {3}, true, true},
      {2, 1, 2, {4}, true, false},
      {2, 0, 1, {}, true, false},
      {3, 0, 2, {}, true, true},
      {3, 5, 1, {0}, true, false},
      {4, 0, 2, B(16), true, true},
      {4, 0, 1, B(16), true, false},
      {5, 7, 1, B(16), true, true},
      {5, 7, 1, B(15), true, false},
      {16, 0, 1, {}, true, true},
      {16, 0, 1, flow4, true, true},
      {16, 0, 1, B(4), true, false},  // flow 0
      {16, 1, 1, {}, true, false},
      {17, 0, 2, B(8), true, true},
      {17, 0, 2, reply13, true, true},
      {17, 0, 2, reply13_bad, true, false},
      {17, 0, 1, B(8), true, false},
      {20, 0, 1, {}, true, true},
      {20, 0, 2, {1}, true, true},
      {20, 0, 2, {0}, true, false},
      {21, 3, 1, {1, 2}, false, true},
      {99, 0, 1, {}, false, true},
      {3, 0, 3, {}, true, false},
  };
  for (const Case& c : cases) {
    auto [judged, err] = ValidatePacket(c.type, c.flow, c.dir, c.msg);
    EXPECT_EQ(judged, c.judged) << int(c.type) << " dir " << int(c.dir);
    EXPECT_EQ(!err, c.ok) << int(c.type) << " flow " << c.flow << " dir " << int(c.dir) << " len "
                          << c.msg.size();
  }
}

TEST(OpenPayload, RoundTripAndLimits) {
  protocol::TargetAddr name{protocol::kAddrDomain, "example.test", 443};
  auto p = OpenPayload(5, name, B{'h', 'i'});
  ASSERT_TRUE(p);
  auto open = ParseOpen(*p);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->generation, 5u);
  EXPECT_EQ(open->target, name);
  EXPECT_EQ(B(open->first.begin(), open->first.end()), (B{'h', 'i'}));

  const size_t head = 8 + 2 + name.Host.size() + 2;
  EXPECT_TRUE(OpenPayload(1, name, B(16383 - head)));
  auto too_long = OpenPayload(1, name, B(16384 - head));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(errors::Is(too_long.error(), ErrInvalidMessage));
  EXPECT_EQ(too_long.error().Message(), "v36 invalid message: OPEN length");
  EXPECT_FALSE(OpenPayload(0, name, {}));
  EXPECT_FALSE(OpenPayload(1, {protocol::kAddrIPv4, "not an address", 1}, {}));

  for (const B& bad : {B(7), Cat(Gen(0), kTarget4), Cat(Gen(1), {1, 127, 0}),
                       Cat(Gen(1), {1, 127, 0, 0, 1, 0, 0}), Cat(Gen(1), {2, 0, 0})}) {
    auto r = ParseOpen(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMessage));
  }
}

TEST(ParseTarget, IncompleteAgainstInvalid) {
  struct Case {
    B in;
    Error want;  // empty: parses
  };
  const Case cases[] = {
      {{}, ErrIncomplete},
      {{1, 10, 0}, ErrIncomplete},
      {{3, 5, 'a'}, ErrIncomplete},
      {{4, 0, 0, 0}, ErrIncomplete},
      {{0x11, 1, 2, 3, 4, 0, 1}, ErrInvalidMessage},  // no flag bits in this version
      {{3, 0, 0, 1}, ErrInvalidMessage},
      {{1, 1, 2, 3, 4, 0, 0}, ErrInvalidMessage},
      {{1, 1, 2, 3, 4, 0, 1, 0xFF}, Error()},
  };
  for (const Case& c : cases) {
    auto r = ParseTarget(c.in);
    if (!c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->used, 7u);
      EXPECT_EQ(r->target.Host, "1.2.3.4");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), c.want)) << c.in.size();
    }
  }
}

// Lifecycle: named starting states, an operation, and what must come of it.
struct LifecycleCase {
  const char* name;
  Lifecycle start;
  std::function<Status(Lifecycle&)> op;
  bool ok;
  std::function<void(Lifecycle&)> change;  // applied to `start` to get the expected state
};

Lifecycle Fresh() { return {}; }
Lifecycle Streaming(uint64_t g = 1) {
  Lifecycle l;
  l.Final = true;
  l.Completed = g - 1;
  l.Generation = g;
  l.Active = true;
  return l;
}
Lifecycle Idle(uint64_t completed, bool final = true) {
  Lifecycle l;
  l.Final = final;
  l.Completed = l.Generation = completed;
  return l;
}
Lifecycle Finishing() {
  Lifecycle l = Streaming(3);
  l.LocalFIN = l.LocalACK = l.RemoteFIN = l.RemoteACK = true;
  return l;
}

Status Fin(Result<bool> r, bool want_new) {
  if (!r) return Fail(r.error());
  if (*r != want_new) return Fail(Error::New("wrong newness"));
  return {};
}

TEST(Lifecycle, Table) {
  auto none = [](Lifecycle&) {};
  Lifecycle closed = Idle(2);
  closed.Closed = true;
  Lifecycle closing = Idle(1);
  closing.Closing = true;
  Lifecycle remote_fin = Streaming(2);
  remote_fin.RemoteFIN = true;
  Lifecycle local_fin = Streaming(2);
  local_fin.LocalFIN = true;
  Lifecycle last = Idle(~uint64_t(0));

  const LifecycleCase cases[] = {
      // Open
      {"first open before the handshake", Fresh(), [](Lifecycle& l) { return l.Open(1); }, true,
       [](Lifecycle& l) { l.Generation = 1, l.Active = true; }},
      {"open must be Completed+1", Idle(1), [](Lifecycle& l) { return l.Open(3); }, false, none},
      {"second open needs the switch", Idle(1, false), [](Lifecycle& l) { return l.Open(2); },
       false, none},
      {"open clears closing", closing, [](Lifecycle& l) { return l.Open(2); }, true,
       [](Lifecycle& l) { l.Generation = 2, l.Active = true, l.Closing = false; }},
      {"no open while active", Streaming(), [](Lifecycle& l) { return l.Open(2); }, false, none},
      {"no open when closed", closed, [](Lifecycle& l) { return l.Open(3); }, false, none},
      {"no open after the last generation", last, [](Lifecycle& l) { return l.Open(0); }, false,
       none},
      // Data
      {"send data", Streaming(), [](Lifecycle& l) { return l.SendData(); }, true, none},
      {"no data after local FIN", local_fin, [](Lifecycle& l) { return l.SendData(); }, false,
       none},
      {"no data when idle", Idle(1), [](Lifecycle& l) { return l.ReceiveData(); }, false, none},
      {"no data after remote FIN", remote_fin, [](Lifecycle& l) { return l.ReceiveData(); }, false,
       none},
      // FIN and ACK
      {"sent FIN", Streaming(2), [](Lifecycle& l) { return l.SentFIN(2); }, true,
       [](Lifecycle& l) { l.LocalFIN = true; }},
      {"sent FIN of an older stream", Streaming(2), [](Lifecycle& l) { return l.SentFIN(1); }, true,
       none},
      {"sent FIN of a newer stream", Streaming(2), [](Lifecycle& l) { return l.SentFIN(3); }, false,
       none},
      {"received FIN is new", Streaming(2),
       [](Lifecycle& l) { return Fin(l.ReceivedFIN(2), true); }, true,
       [](Lifecycle& l) { l.RemoteFIN = true; }},
      {"second FIN is not new", remote_fin,
       [](Lifecycle& l) { return Fin(l.ReceivedFIN(2), false); }, true, none},
      {"older FIN ignored", Streaming(2), [](Lifecycle& l) { return Fin(l.ReceivedFIN(1), false); },
       true, none},
      {"newer FIN refused", Streaming(2), [](Lifecycle& l) { return Fin(l.ReceivedFIN(3), true); },
       false, none},
      {"late FIN when idle", Idle(2), [](Lifecycle& l) { return Fin(l.ReceivedFIN(2), false); },
       true, none},
      {"future FIN when idle", Idle(2), [](Lifecycle& l) { return Fin(l.ReceivedFIN(3), true); },
       false, none},
      {"FIN when closed", closed, [](Lifecycle& l) { return Fin(l.ReceivedFIN(1), false); }, false,
       none},
      {"ACK needs the remote FIN", Streaming(2), [](Lifecycle& l) { return l.SentACK(2); }, false,
       none},
      {"sent ACK", remote_fin, [](Lifecycle& l) { return l.SentACK(2); }, true,
       [](Lifecycle& l) { l.RemoteACK = true; }},
      {"received ACK needs the local FIN", Streaming(2),
       [](Lifecycle& l) { return l.ReceivedACK(2); }, false, none},
      {"received ACK", local_fin, [](Lifecycle& l) { return l.ReceivedACK(2); }, true,
       [](Lifecycle& l) { l.LocalACK = true; }},
      {"older ACK ignored", Streaming(2), [](Lifecycle& l) { return l.ReceivedACK(1); }, true,
       none},
      {"newer ACK refused", local_fin, [](Lifecycle& l) { return l.ReceivedACK(3); }, false, none},
      // Retire
      {"retire when ready", Finishing(), [](Lifecycle& l) { return l.Retire(); }, true,
       [](Lifecycle& l) { l.Completed = 3, l.Active = false; }},
      {"retire before ready", local_fin, [](Lifecycle& l) { return l.Retire(); }, false, none},
      // Close
      {"close of the completed stream", Idle(2), [](Lifecycle& l) { return l.CommitCloseACK(2); },
       true, [](Lifecycle& l) { l.Closed = true; }},
      {"late close ignored", Idle(2), [](Lifecycle& l) { return l.CommitCloseACK(1); }, true, none},
      {"close of a later stream", Idle(2), [](Lifecycle& l) { return l.CommitCloseACK(3); }, false,
       none},
      {"close while active, older", Streaming(3), [](Lifecycle& l) { return l.CommitCloseACK(2); },
       true, none},
      {"close while active, current", Streaming(3),
       [](Lifecycle& l) { return l.CommitCloseACK(3); }, false, none},
      {"close before the switch", Idle(1, false), [](Lifecycle& l) { return l.CommitCloseACK(1); },
       false, none},
      {"close when closed", closed, [](Lifecycle& l) { return l.CommitCloseACK(2); }, false, none},
      // Switch
      {"switch", Streaming(1),
       [](Lifecycle& l) {
         l.Final = false;
         return l.Switch();
       },
       true, none},
      {"switch twice", Idle(1), [](Lifecycle& l) { return l.Switch(); }, false, none},
      {"switch when closed", closed, [](Lifecycle& l) { return l.Switch(); }, false, none},
  };
  for (const LifecycleCase& c : cases) {
    Lifecycle l = c.start;
    Status s = c.op(l);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(errors::Is(s.error(), ErrInvalidMessage)) << c.name;
    }
    Lifecycle want = c.start;
    c.change(want);
    EXPECT_EQ(l, want) << c.name;
  }
  // ReceivedClose tells an accepted request from a late one.
  EXPECT_TRUE(*Idle(2).ReceivedClose(2));
  EXPECT_FALSE(*Idle(2).ReceivedClose(1));
  EXPECT_FALSE(Idle(2).ReceivedClose(3));
  EXPECT_TRUE(Lifecycle(Finishing()).Ready());
}

}  // namespace
}  // namespace velto::v36
