// The UDP upstream choice: trials on hard errors, commits on replies, confirmations, resets, and
// what probes read of it; and the error records and answer tests of the UDP path.
#include "engine/veltosocks/udp_upstream.h"

#include <gtest/gtest.h>

#include "datagram/datagram.h"
#include "dnsmsg/dnsmsg.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/net.h"

namespace velto::veltosocks {
namespace {

struct Expect {
  int preferred;
  int pick;  // the trial candidate while one runs, else the preferred one
  uint64_t revision;
  uint64_t failovers;
};

void Check(udpUpstreamState& s, const Expect& e, const std::string& where) {
  udpUpstreamPick p = s.pick();
  udpUpstreamPick c = s.current();
  FailoverStats st = s.stats();
  EXPECT_EQ(c.candidate, e.preferred) << where;
  EXPECT_EQ(p.candidate, e.pick) << where;
  EXPECT_EQ(c.revision, e.revision) << where;
  EXPECT_EQ(st.preferred, e.preferred + 1) << where;
  EXPECT_EQ(st.failover_total, e.failovers) << where;
}

udpUpstreamPick At(udpUpstreamState& s, int candidate) {
  udpUpstreamPick p = s.current();
  p.candidate = candidate;
  return p;
}

TEST(UDPUpstreamState, TransitionsOfTheSocketPath) {
  // Each row applies one event to the state left by the rows before it.
  enum Kind { kFail, kReply, kAbandon };
  struct Row {
    Kind kind;
    int candidate;
    std::optional<int> trial;  // fail: the trial it reports
    Expect after;
  };
  udpUpstreamState s;
  s.init(3, false);
  const Row rows[] = {
      {kFail, 1, std::nullopt, {0, 0, 0, 0}},  // another candidate's failure changes nothing
      {kFail, 0, 1, {0, 1, 0, 0}},             // the preferred one fails: trial of the next
      {kFail, 0, std::nullopt, {0, 1, 0, 0}},  // during a trial only the trial candidate counts
      {kFail, 1, 2, {0, 2, 0, 0}},             // the trial moves on
      {kFail, 2, std::nullopt, {0, 0, 0, 0}},  // and ends when it comes back to the preferred
      {kFail, 0, 1, {0, 1, 0, 0}},             // a new trial
      {kReply, 0, {}, {0, 0, 0, 0}},           // a reply on the preferred ends it, no switch
      {kFail, 0, 1, {0, 1, 0, 0}},
      {kAbandon, 2, {}, {0, 1, 0, 0}},  // only the trial candidate abandons
      {kAbandon, 1, {}, {0, 0, 0, 0}},  // a silent trial session ends the trial
      {kFail, 0, 1, {0, 1, 0, 0}},
      {kReply, 1, {}, {1, 1, 1, 1}},  // a reply on the trial commits it
      {kReply, 1, {}, {1, 1, 1, 1}},  // no trial: nothing
  };
  int i = 0;
  for (const Row& r : rows) {
    std::string where = "row " + std::to_string(i++);
    udpUpstreamPick p = At(s, r.candidate);
    if (r.kind == kFail) {
      EXPECT_EQ(s.fail(p), r.trial) << where;
    } else if (r.kind == kReply) {
      (void)s.reply(p);
    } else {
      (void)s.abandon(p);
    }
    Check(s, r.after, where);
  }
}

TEST(UDPUpstreamState, OneCandidateNeverTrials) {
  udpUpstreamState s;
  s.init(1, true);
  EXPECT_EQ(s.fail(s.pick()), std::nullopt);
  Check(s, {0, 0, 0, 0}, "one candidate");
}

TEST(UDPUpstreamState, StaleEventsAreIgnored) {
  udpUpstreamState s;
  s.init(3, true);
  udpUpstreamPick old = s.pick();
  ASSERT_EQ(s.fail(old), 1);
  udpUpstreamPick trial = s.pick();
  s.reset();  // a network change: the trial ends, the preferred candidate stays
  Check(s, {0, 0, 1, 0}, "after reset");
  EXPECT_EQ(s.current().networkGeneration, 1u);
  EXPECT_EQ(s.fail(old), std::nullopt);
  EXPECT_EQ(s.reply(trial), udpUpstreamState::Reply::kNothing);
  EXPECT_FALSE(s.confirm(2, 0));
  // Replies counted under the old generation no longer count.
  s.received(old);
  EXPECT_EQ(s.probeBaseline(0, 1, 1), 0u);
  s.received(s.pick());
  EXPECT_EQ(s.probeBaseline(0, 1, 1), 1u);
  Check(s, {0, 0, 1, 0}, "after stale events");
}

TEST(UDPUpstreamState, Confirmations) {
  udpUpstreamState s;
  s.init(3, true);
  EXPECT_FALSE(s.confirm(0, 0)) << "already preferred";
  EXPECT_FALSE(s.confirm(3, 0)) << "out of range";
  EXPECT_FALSE(s.confirm(-1, 0)) << "out of range";
  EXPECT_FALSE(s.confirm(1, 7)) << "stale revision";
  Check(s, {0, 0, 0, 0}, "refused");
  ASSERT_EQ(s.fail(s.pick()), 1);
  EXPECT_TRUE(s.confirm(2, 0));  // a confirmation also ends a trial
  Check(s, {2, 2, 1, 1}, "dns");
  EXPECT_TRUE(s.confirmAffinity(0, s.current()));
  Check(s, {0, 0, 2, 2}, "tcp");
}

TEST(UDPUpstreamState, ProbeConfirmationNeedsAStillSilentPreferred) {
  udpUpstreamState s;
  s.init(3, true);
  udpUpstreamPick p = s.current();
  uint64_t baseline = *s.probeBaseline(0, p.revision, p.networkGeneration);
  EXPECT_EQ(s.probeBaseline(1, p.revision, p.networkGeneration), std::nullopt) << "not preferred";
  s.received(p);  // the preferred candidate answered meanwhile
  EXPECT_FALSE(s.confirmProbe(1, 0, p.revision, p.networkGeneration, baseline));
  baseline = *s.probeBaseline(0, p.revision, p.networkGeneration);
  udpUpstreamPick older = s.current();
  ASSERT_TRUE(s.confirmProbe(1, 0, p.revision, p.networkGeneration, baseline));
  Check(s, {1, 1, 1, 1}, "probe");
  // Sessions made before the probe's switch on a candidate left behind are retired; those on the
  // new preferred candidate, and later ones, are not.
  EXPECT_TRUE(s.retired(older));
  EXPECT_FALSE(s.retired(At(s, 1)));
  udpUpstreamPick older1 = older;
  older1.candidate = 1;
  EXPECT_FALSE(s.retired(older1));
  EXPECT_FALSE(s.retired(At(s, 2)));
  EXPECT_TRUE(s.confirm(2, s.current().revision));
  older1.candidate = 2;  // now the preferred one
  EXPECT_FALSE(s.retired(older1));
}

TEST(UDPUpstreamState, WithoutReplyCountsProbesFindNoBaseline) {
  udpUpstreamState s;
  s.init(2, false);
  s.received(s.pick());
  EXPECT_EQ(s.probeBaseline(0, 0, 0), std::nullopt);
  EXPECT_FALSE(s.confirmProbe(1, 0, 0, 0, 0));
}

TEST(UDPErrors, TextsAndUnwrapping) {
  Error refused =
      MakeNetOpError("read", "udp", "127.0.0.2:53",
                     Error::FromCode(std::error_code(ECONNREFUSED, std::generic_category())));
  Error hard = makeUDPSessionError("read", refused, true);
  EXPECT_EQ(hard.Message(), "read udp packet: refused");
  EXPECT_TRUE(errors::Is(hard, datagram::ErrSessionUnavailable));
  EXPECT_TRUE(hardUDPSocketError(hard));
  Error soft = makeUDPSessionError("write", ErrClosedConnection, false);
  EXPECT_EQ(soft.Message(), "write udp packet: closed");
  EXPECT_FALSE(errors::Is(soft, datagram::ErrSessionUnavailable));
  EXPECT_TRUE(errors::Is(soft, ErrClosedConnection));
  EXPECT_EQ(makeUDPSessionError("write", ErrUDPEntryRetired, true).Message(),
            "write udp packet: retired");
  // A plain socket error shows the system's text.
  Error other = Error::FromCode(std::error_code(EMSGSIZE, std::generic_category()));
  EXPECT_EQ(udpSocketErrorDetail(other), "message too long");
  EXPECT_FALSE(hardUDPSocketError(other));
  EXPECT_FALSE(hardUDPSocketError(Error()));
  Error dial = Error::Typed(upstreamUDPDialError{refused, 2}, {refused});
  EXPECT_EQ(dial.Message(), "upstream UDP dial failed after 2 candidate(s): refused");
  EXPECT_TRUE(hardUDPSocketError(dial));
}

std::vector<uint8_t> Reply(const std::vector<uint8_t>& query, dnsmsg::RCode rcode,
                           std::vector<dnsmsg::Question> questions, bool response = true,
                           uint8_t opcode = 0, int id_delta = 0) {
  dnsmsg::Message m;
  m.header.id = static_cast<uint16_t>((query[0] << 8 | query[1]) + id_delta);
  m.header.response = response;
  m.header.opcode = opcode;
  m.header.rcode = rcode;
  m.questions = std::move(questions);
  return *dnsmsg::Pack(m);
}

TEST(UDPProbeAnswers, QueryAndDatagramAnswerTest) {
  std::vector<uint8_t> q = newUDPProbeQuery();
  ASSERT_EQ(q.size(), 17u);
  const std::vector<uint8_t> tail = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(q.begin() + 2, q.end()), tail);

  dnsmsg::Question root{*dnsmsg::Name::Parse("."), dnsmsg::Type::kNS, dnsmsg::Class::kIN};
  dnsmsg::Question other{*dnsmsg::Name::Parse("example.test."), dnsmsg::Type::kNS,
                         dnsmsg::Class::kIN};
  dnsmsg::Question root_a{*dnsmsg::Name::Parse("."), dnsmsg::Type::kA, dnsmsg::Class::kIN};
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool answered;
  };
  const Case cases[] = {
      {"root NS refused", Reply(q, dnsmsg::RCode::kRefused, {root}), true},
      {"root NS success", Reply(q, dnsmsg::RCode::kSuccess, {root}), true},
      {"no question, error", Reply(q, dnsmsg::RCode::kServerFailure, {}), true},
      {"no question, success", Reply(q, dnsmsg::RCode::kSuccess, {}), false},
      {"other question", Reply(q, dnsmsg::RCode::kSuccess, {other}), false},
      {"root, type A", Reply(q, dnsmsg::RCode::kSuccess, {root_a}), false},
      {"two questions", Reply(q, dnsmsg::RCode::kSuccess, {root, root}), false},
      {"a query", Reply(q, dnsmsg::RCode::kSuccess, {root}, false), false},
      {"opcode 2", Reply(q, dnsmsg::RCode::kSuccess, {root}, true, 2), false},
      {"other id", Reply(q, dnsmsg::RCode::kSuccess, {root}, true, 0, 1), false},
      {"garbage", {0xde, 0xad}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(datagramProbeAnswered(q, c.payload), c.answered) << c.name;
  EXPECT_FALSE(datagramProbeAnswered(std::vector<uint8_t>(11), cases[0].payload)) << "short query";

  // The legacy test only looks at the identifier and the response bit behind the address.
  cipher::UDPPacketCodec codec =
      *cipher::UDPPacketCodec::New("chacha20-ietf-poly1305", std::vector<uint8_t>(32, 7));
  auto Sealed = [&](const std::vector<uint8_t>& dns) {
    std::vector<uint8_t> plain = *protocol::PackTargetAddr({protocol::kAddrIPv4, "10.9.8.7", 53});
    plain.insert(plain.end(), dns.begin(), dns.end());
    return *codec.Encrypt(plain);
  };
  EXPECT_TRUE(udpProbeAnswered(codec, q, Sealed(Reply(q, dnsmsg::RCode::kRefused, {}))));
  EXPECT_FALSE(
      udpProbeAnswered(codec, q, Sealed(Reply(q, dnsmsg::RCode::kSuccess, {root}, false))));
  EXPECT_FALSE(udpProbeAnswered(codec, q, Sealed(std::vector<uint8_t>(q.begin(), q.begin() + 11))));
  std::vector<uint8_t> bad = Sealed(Reply(q, dnsmsg::RCode::kSuccess, {root}));
  bad.back() ^= 1;
  EXPECT_FALSE(udpProbeAnswered(codec, q, bad));
}

}  // namespace
}  // namespace velto::veltosocks
