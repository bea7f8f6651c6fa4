#include <arpa/nameser.h>
#include <resolv.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "dnsmsg/dnsmsg.h"
#include "records.h"

namespace velto::dnsmsg {
namespace {

using records::N;
using records::RR;



// A reply that uses every record type the library reads typed, names that share suffixes in
// different letter case, and odd bytes in a label.
Message FullMessage() {
  Message m;
  m.header = Header::FromWire(0xBEEF, 0);
  m.header.response = true;
  m.header.authoritative = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  m.header.authentic_data = true;
  m.header.zero = true;
  m.header.rcode = RCode::kNameError;
  m.questions = {{N("www.Example.COM"), Type::kA, Class::kIN},
                 {N("odd\\032label\\.x.example.com"), Type::kTXT, Class::kCH}};
  m.answers = {
      RR("www.Example.COM", Type::kCNAME, 300, CNAMEData{N("web.example.com")}),
      RR("web.example.com", Type::kA, 60, AData{{192, 0, 2, 1}}),
      RR("web.example.com", Type::kAAAA, 60,
         AAAAData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
      RR("example.com", Type::kMX, 3600, MXData{10, N("mail.example.com")}),
      RR("example.com", Type::kNS, 3600, NSData{N("ns1.example.com")}),
      RR("txt.example.com", Type::kTXT, 5, TXTData{{"hello world", "", std::string(255, 'z')}}),
      RR("_sip._udp.example.com", Type::kSRV, 30, SRVData{1, 2, 5060, N("sip.example.com")}),
      RR("1.2.0.192.in-addr.arpa", Type::kPTR, 30, PTRData{N("web.example.com")}),
      RR("example.com", Type::kHTTPS, 30,
         SVCBData{1, N("."), {{1, {2, 'h', '2'}}, {3, {0x01, 0xbb}}}}),
      RR("svc.example.com", Type::kSVCB, 30, SVCBData{0, N("pool.example.com"), {}}),
      RR("example.com", static_cast<Type>(99), 1, UnknownData{{1, 2, 3}}),
      RR("empty.example.com", static_cast<Type>(65280), 1, UnknownData{}),
  };
  m.authorities = {RR("example.com", Type::kSOA, 900,
                      SOAData{N("ns1.example.com"), N("hostmaster.example.com"), 2024010101, 7200,
                              900, 1209600, 300})};
  Resource opt{ResourceHeader::EDNS0(1232, true), OPTData{{{10, {1, 2, 3, 4, 5, 6, 7, 8}}}}};
  opt.header.ttl |= 0x01000000;  // an extended RCODE byte
  m.additionals = {opt};
  return m;
}

TEST(CodecTest, RoundTripWithAndWithoutCompression) {
  Message m = FullMessage();
  auto packed = Pack(m);
  ASSERT_TRUE(packed) << packed.error().Message();
  auto plain = Pack(m, false);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_LT(packed->size(), plain->size());
  for (const auto* bytes : {&*packed, &*plain}) {
    auto back = Parse(*bytes);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
    // Packing what was read gives the same bytes: the encoding is deterministic.
    EXPECT_EQ(*Pack(*back, bytes == &*packed), *bytes);
  }
  const Message back = *Parse(*packed);
  EXPECT_EQ(back.questions[1].name.String(), "odd\\032label\\.x.example.com.");
  EXPECT_EQ(back.additionals[0].header.UDPSize(), 1232);
  EXPECT_TRUE(back.additionals[0].header.DNSSECOK());
  EXPECT_EQ(back.additionals[0].header.EDNSVersion(), 0);
}

// glibc's resolver library reads our compressed output on its own: every owner name and the
// names inside CNAME, MX and SOA data expand to what we wrote.
TEST(CodecTest, CompressedOutputReadsBackWithAnIndependentParser) {
  Message m = FullMessage();
  m.questions.pop_back();  // keep to names that glibc prints the way we do
  auto packed = Pack(m);
  ASSERT_TRUE(packed);
  ns_msg handle;
  ASSERT_EQ(ns_initparse(packed->data(), static_cast<int>(packed->size()), &handle), 0);
  EXPECT_EQ(ns_msg_id(handle), 0xBEEF);
  ASSERT_EQ(ns_msg_count(handle, ns_s_an), m.answers.size());
  auto expand = [&](const uint8_t* at) {
    char buf[NS_MAXDNAME];
    EXPECT_GE(ns_name_uncompress(ns_msg_base(handle), ns_msg_end(handle), at, buf, sizeof buf), 0);
    return std::string(buf) + ".";
  };
  for (size_t i = 0; i < m.answers.size(); ++i) {
    ns_rr rr;
    ASSERT_EQ(ns_parserr(&handle, ns_s_an, static_cast<int>(i), &rr), 0);
    const Resource& want = m.answers[i];
    EXPECT_TRUE(EqualNames(std::string(ns_rr_name(rr)), want.header.name.String())) << i;
    EXPECT_EQ(ns_rr_type(rr), static_cast<int>(want.header.type));
    EXPECT_EQ(ns_rr_ttl(rr), want.header.ttl);
    if (auto* c = std::get_if<CNAMEData>(&want.data)) {
      EXPECT_EQ(expand(ns_rr_rdata(rr)), c->target.String());
    } else if (auto* mx = std::get_if<MXData>(&want.data)) {
      EXPECT_EQ(expand(ns_rr_rdata(rr) + 2), mx->exchange.String());
    } else if (auto* a = std::get_if<AData>(&want.data)) {
      EXPECT_EQ(std::memcmp(ns_rr_rdata(rr), a->addr.data(), 4), 0);
    }
  }
  ns_rr soa;
  ASSERT_EQ(ns_parserr(&handle, ns_s_ns, 0, &soa), 0);
  EXPECT_EQ(expand(ns_rr_rdata(soa)), "ns1.example.com.");
}

// Hand-written messages: a 12-byte header with one question, then the question's name.
std::vector<uint8_t> OneQuestion(std::vector<uint8_t> name_and_rest, uint16_t qdcount = 1) {
  std::vector<uint8_t> m = {0, 1, 0, 0, 0, static_cast<uint8_t>(qdcount), 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), name_and_rest.begin(), name_and_rest.end());
  return m;
}

TEST(CodecTest, CompressionPointers) {
  // Valid: the second question points back at the first one's name.
  auto good = OneQuestion({1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0xC0, 12, 0, 1, 0, 1}, 2);
  auto m = Parse(good);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->questions[1].name.String(), "b.a.");

  const std::vector<uint8_t> bad[] = {
      OneQuestion({0xC0, 12, 0, 1, 0, 1}),                   // points at itself
      OneQuestion({1, 'a', 0xC0, 12, 0, 1, 0, 1}),           // into its own labels: a loop
      OneQuestion({0xC0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0}),  // forward
      OneQuestion({0xC0, 0xFF, 0, 1, 0, 1}),                 // past the end
      OneQuestion({0xFF, 0xFF, 0, 1, 0, 1}),                 // past any message
      OneQuestion({0x40, 'a', 0, 0, 1, 0, 1}),               // reserved label types
      OneQuestion({0x80, 'a', 0, 0, 1, 0, 1}),
      OneQuestion({0xC0}),  // half a pointer
  };
  for (const auto& msg : bad) {
    auto r = Parse(msg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformed)) << r.error().Message();
  }
}

TEST(CodecTest, CompressionCannotInflateNamesOrChainForever) {
  // Each question's name is a 63-byte label followed by a pointer to the previous name: the
  // fifth expands past 255 bytes.
  std::vector<uint8_t> body;
  size_t prev = 0;
  for (int i = 0; i < 5; ++i) {
    size_t at = 12 + body.size();
    body.push_back(63);
    body.insert(body.end(), 63, 'x');
    if (i == 0) {
      body.push_back(0);
    } else {
      body.push_back(0xC0);
      body.push_back(static_cast<uint8_t>(prev));
    }
    body.insert(body.end(), {0, 1, 0, 1});
    prev = at;
  }
  auto r = Parse(OneQuestion(body, 5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("longer than 255"), std::string::npos);

  // A chain of pointers to pointers: question i points at question i-1's pointer. Each hop is
  // backward, but more hops than a name can have labels are refused.
  auto chain = [](int n) {
    std::vector<uint8_t> b = {0, 0, 1, 0, 1};  // the root
    for (int i = 1; i < n; ++i) {
      size_t prev_at = i == 1 ? 12 : 17 + (i - 2) * 6;
      b.insert(b.end(), {static_cast<uint8_t>(0xC0 | (prev_at >> 8)), static_cast<uint8_t>(prev_at),
                         0, 1, 0, 1});
    }
    std::vector<uint8_t> m = {
        0, 1, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), b.begin(), b.end());
    return m;
  };
  EXPECT_TRUE(Parse(chain(100)));
  auto long_chain = Parse(chain(200));
  ASSERT_FALSE(long_chain);
  EXPECT_NE(long_chain.error().Message().find("too many compression pointers"), std::string::npos);
}

TEST(CodecTest, EveryTruncationIsRefused) {
  auto packed = *Pack(FullMessage());
  for (size_t n = 0; n < packed.size(); ++n) {
    std::span<const uint8_t> prefix(packed.data(), n);
    auto r = Parse(prefix);
    ASSERT_FALSE(r) << "prefix of " << n << " bytes parsed";
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformed)) << n;
  }
  // Bytes after the last record are ignored.
  packed.push_back(0xAA);
  EXPECT_EQ(*Parse(packed), FullMessage());
}

TEST(CodecTest, RefusesBadCountsAndRecordData) {
  // 65535 answers claimed in a 20-byte message: refused before any is read.
  std::vector<uint8_t> counts = {0, 1, 0x81, 0x80, 0, 0, 0xFF, 0xFF, 0, 0,
                                 0, 0, 0,    0,    1, 0, 1,    0,    0, 0};
  auto r = Parse(counts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("counts exceed"), std::string::npos);

  auto answer = [](uint16_t type, std::vector<uint8_t> rdata, int len_adjust = 0) {
    std::vector<uint8_t> m = {0, 1, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    m.insert(m.end(),
             {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60});
    uint16_t len = static_cast<uint16_t>(rdata.size() + len_adjust);
    m.insert(m.end(), {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    m.insert(m.end(), rdata.begin(), rdata.end());
    return m;
  };
  ASSERT_TRUE(Parse(answer(1, {1, 2, 3, 4})));
  const std::vector<uint8_t> bad[] = {
      answer(1, {1, 2, 3, 4, 5}),              // A of 5 bytes
      answer(28, {1, 2, 3, 4}),                // AAAA of 4 bytes
      answer(1, {1, 2, 3, 4}, 1),              // length past the end
      answer(5, {1, 'a', 0, 9}),               // CNAME with bytes after its name
      answer(5, {1, 'a', 0}, -1),              // CNAME name crossing the data's end
      answer(16, {5, 'a', 'b'}),               // TXT string past the data
      answer(6, {0, 0, 1, 2, 3}),              // SOA without its 20 bytes of numbers
      answer(15, {0}),                         // MX without its preference
      answer(33, {0, 1, 0, 2, 0}),             // SRV without its port
      answer(41, {0, 10, 0, 9, 1}),            // OPT option past the data
      answer(65, {0, 1, 0, 0, 1, 0, 5, 'x'}),  // HTTPS parameter past the data
  };
  for (const auto& msg : bad) {
    auto res = Parse(msg);
    EXPECT_FALSE(res) << ::testing::PrintToString(msg);
    if (!res) {
      EXPECT_TRUE(errors::Is(res.error(), ErrMalformed));
    }
  }
  std::vector<uint8_t> huge(kMaxMessageSize + 1, 0);
  EXPECT_FALSE(Parse(huge));
}

TEST(CodecTest, StreamingParserSectionOrder) {
  auto packed = *Pack(FullMessage());
  Parser p;
  ASSERT_TRUE(p.Start(packed));
  EXPECT_EQ(p.counts().answers, FullMessage().answers.size());
  // Asking for a later section before the questions are done.
  EXPECT_TRUE(errors::Is(p.NextHeader(Section::kAnswers).error(), ErrNotStarted));
  ASSERT_TRUE(p.NextQuestion());
  ASSERT_TRUE(p.SkipAllQuestions());
  EXPECT_TRUE(errors::Is(p.NextQuestion().error(), ErrSectionDone));
  // A header read without its body: the next header skips the body.
  auto h1 = p.NextHeader(Section::kAnswers);
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->type, Type::kCNAME);
  auto h2 = p.NextHeader(Section::kAnswers);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->type, Type::kA);
  EXPECT_EQ(std::get<AData>(*p.Body()).addr[3], 1);
  EXPECT_TRUE(errors::Is(p.Body().error(), ErrNotStarted));
  ASSERT_TRUE(p.SkipAll(Section::kAnswers));
  EXPECT_TRUE(errors::Is(p.NextHeader(Section::kAnswers).error(), ErrSectionDone));
  auto soa = p.Next(Section::kAuthorities);
  ASSERT_TRUE(soa);
  EXPECT_EQ(std::get<SOAData>(soa->data).min_ttl, 300u);
  EXPECT_TRUE(errors::Is(p.Skip(Section::kAuthorities).error(), ErrSectionDone));
  auto opt = p.Next(Section::kAdditionals);
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->header.type, Type::kOPT);
  EXPECT_TRUE(errors::Is(p.Next(Section::kAdditionals).error(), ErrSectionDone));
  EXPECT_EQ(p.section(), Section::kDone);
}

TEST(CodecTest, BuilderSectionsAndFailures) {
  Builder idle;
  EXPECT_TRUE(errors::Is(idle.StartQuestions().error(), ErrNotStarted));
  EXPECT_TRUE(errors::Is(idle.Finish().error(), ErrNotStarted));

  Builder b(Header{.id = 7, .response = true});
  EXPECT_TRUE(errors::Is(b.AddQuestion({N("a.example")}).error(), ErrNotStarted));
  ASSERT_TRUE(b.StartQuestions());
  ASSERT_TRUE(b.AddQuestion({N("a.example")}));
  EXPECT_TRUE(
      errors::Is(b.AddResource(RR("a.example", Type::kA, 1, AData{})).error(), ErrNotStarted));
  ASSERT_TRUE(b.StartAuthorities());  // sections may be skipped
  EXPECT_TRUE(errors::Is(b.StartAnswers().error(), ErrSectionDone));
  // Data that does not match the type, raw data for a typed record, an overlong TXT string:
  // refused, and the message stays as it was (no stray bytes, no stale compression entry).
  EXPECT_TRUE(
      errors::Is(b.AddResource(RR("x.a.example", Type::kA, 1, CNAMEData{})).error(), ErrInvalid));
  EXPECT_FALSE(b.AddResource(RR("x.a.example", Type::kA, 1, UnknownData{{1, 2, 3, 4}})));
  EXPECT_FALSE(
      b.AddResource(RR("new.name.example", Type::kTXT, 1, TXTData{{std::string(256, 'y')}})));
  ASSERT_TRUE(b.AddResource(RR("new.name.example", Type::kA, 9, AData{{10, 0, 0, 1}})));
  auto out = b.Finish();
  ASSERT_TRUE(out);
  EXPECT_TRUE(errors::Is(b.Finish().error(), ErrSectionDone));
  auto m = Parse(*out);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->authorities.size(), 1u);
  EXPECT_EQ(m->authorities[0].header.name.String(), "new.name.example.");
  EXPECT_EQ(m->header.id, 7);

  EXPECT_TRUE(errors::Is(Builder(Header{.opcode = 16}).StartQuestions().error(), ErrInvalid));
  EXPECT_TRUE(errors::Is(Builder(Header{.rcode = RCode{16}}).Finish().error(), ErrInvalid));
}

TEST(CodecTest, BuilderStopsAtTheMessageSizeLimit) {
  Builder b(Header{.id = 1});
  ASSERT_TRUE(b.StartAnswers());
  Resource big =
      RR("big.example", static_cast<Type>(99), 0, UnknownData{std::vector<uint8_t>(60000, 7)});
  ASSERT_TRUE(b.AddResource(big));
  auto st = b.AddResource(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrTooLarge));
  auto out = b.Finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(Parse(*out)->answers.size(), 1u);
}

TEST(CodecTest, QueriesTheClientsSend) {
  // The tunnel's UDP probe: a root NS query, 17 bytes.
  Builder probe(Header{.id = 0x1234, .recursion_desired = true});
  ASSERT_TRUE(probe.StartQuestions());
  ASSERT_TRUE(probe.AddQuestion({Name(), Type::kNS, Class::kIN}));
  EXPECT_EQ(*probe.Finish(), (std::vector<uint8_t>{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0,
                                                   0, 0, 0x00, 0x00, 0x02, 0x00, 0x01}));
  // The control-plane resolver's A query: flags 0x0100, one question, no OPT record.
  Builder q(Header{.id = 1, .recursion_desired = true});
  ASSERT_TRUE(q.StartQuestions());
  ASSERT_TRUE(q.AddQuestion({N("api.example"), Type::kA, Class::kIN}));
  EXPECT_EQ(*q.Finish(),
            (std::vector<uint8_t>{0,   1, 1,   0,   0,   1,   0,   0,   0,   0, 0, 0, 3, 'a', 'p',
                                  'i', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1}));
  EXPECT_EQ(RCodeString(RCode::kNameError), "RCodeNameError");
  EXPECT_EQ(RCodeString(RCode{9}), "9");
  EXPECT_EQ(TypeString(Type::kHTTPS), "HTTPS");
  EXPECT_EQ(TypeString(Type{4242}), "TYPE4242");
}

TEST(CodecTest, MessageID) {
  std::vector<uint8_t> msg = {0xAB, 0xCD, 1};
  EXPECT_EQ(MessageID(msg), 0xABCD);
  ASSERT_TRUE(SetMessageID(msg, 0x0102));
  EXPECT_EQ(msg, (std::vector<uint8_t>{1, 2, 1}));
  std::vector<uint8_t> one = {9};
  EXPECT_EQ(MessageID(one), std::nullopt);
  EXPECT_FALSE(SetMessageID(one, 1));
  EXPECT_EQ(one, std::vector<uint8_t>{9});
}

TEST(CodecTest, TCPFraming) {
  std::vector<uint8_t> a(300, 1), b = {9, 8, 7};
  std::vector<uint8_t> stream = *FrameTCP(a);
  EXPECT_EQ(stream[0], 1);
  EXPECT_EQ(stream[1], 44);
  auto fb = *FrameTCP(b);
  stream.insert(stream.end(), fb.begin(), fb.end());
  // Every incomplete prefix asks for more.
  for (size_t n = 0; n < 302; ++n) {
    EXPECT_FALSE(SplitTCPFrame(std::span(stream.data(), n))) << n;
  }
  auto first = SplitTCPFrame(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->consumed, 302u);
  EXPECT_TRUE(std::equal(first->message.begin(), first->message.end(), a.begin(), a.end()));
  auto second = SplitTCPFrame(std::span(stream).subspan(first->consumed));
  ASSERT_TRUE(second);
  EXPECT_EQ(std::vector<uint8_t>(second->message.begin(), second->message.end()), b);

  std::vector<uint8_t> zero = {0, 0};
  ASSERT_TRUE(SplitTCPFrame(zero));
  EXPECT_TRUE(SplitTCPFrame(zero)->message.empty());
  EXPECT_TRUE(FrameTCP(std::vector<uint8_t>(65535)));
  EXPECT_TRUE(errors::Is(FrameTCP(std::vector<uint8_t>(65536)).error(), ErrTooLarge));
}

}  // namespace
}  // namespace velto::dnsmsg
