// The transports' messages and server lists: the query, the reply checks, the DoH URL and DoT
// name, the system DNS filter and resolv.conf.
#include "controldns/message.h"

#include <gtest/gtest.h>

#include <set>

#include "base/format.h"
#include "controldns/controldns.h"
#include "dnsmsg/dnsmsg.h"

namespace velto::controldns {
namespace {

namespace ip = boost::asio::ip;
using dnsmsg::Class;
using dnsmsg::Type;

// One answer record for Reply, which reads data according to type: an IPv4 address for kA, an IPv6
// address for kAAAA, and a name for anything else.
struct Rec {
  Type type;
  std::string data;  // address or CNAME target
  uint32_t ttl = 60;
};

// A reply to (id, name, qtype) as a server would send it.
std::vector<uint8_t> Reply(uint16_t id, std::string_view name, uint16_t qtype,
                           const std::vector<Rec>& answers, bool qr = true,
                           dnsmsg::RCode rcode = dnsmsg::RCode::kSuccess) {
  dnsmsg::Header h{.id = id, .response = qr, .recursion_desired = true, .rcode = rcode};
  dnsmsg::Builder b(h);
  EXPECT_TRUE(b.StartQuestions());
  // Dereferenced unchecked, so callers must pass a name that parses.
  auto qname = *dnsmsg::Name::Parse(name);
  EXPECT_TRUE(b.AddQuestion({qname, static_cast<Type>(qtype), Class::kIN}));
  EXPECT_TRUE(b.StartAnswers());
  for (const Rec& r : answers) {
    dnsmsg::Resource res;
    // The question's name owns every record, even an address listed after a CNAME. The cases below
    // therefore select answers by record type, not by following the CNAME target.
    res.header = {.name = qname, .type = r.type, .cls = Class::kIN, .ttl = r.ttl};
    if (r.type == Type::kA) {
      res.data = dnsmsg::AData{ip::make_address_v4(r.data).to_bytes()};
    } else if (r.type == Type::kAAAA) {
      res.data = dnsmsg::AAAAData{ip::make_address_v6(r.data).to_bytes()};
    } else {
      res.data = dnsmsg::CNAMEData{*dnsmsg::Name::Parse(r.data)};
    }
    EXPECT_TRUE(b.AddResource(res));
  }
  return *b.Finish();
}

TEST(QueryTest, IsARecursiveQuestionWithARandomIdentifierAndNoEDNS) {
  Result<dnsQuery> q = buildDNSQuery("api.velto.test", kTypeAAAA);
  ASSERT_TRUE(q) << q.error().Message();
  Result<dnsmsg::Message> m = dnsmsg::Parse(q->bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, q->id);
  // 0x0100 is the recursion-desired bit alone: not a response, opcode 0, rcode 0.
  EXPECT_EQ(m->header.Flags(), 0x0100);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.String(), "api.velto.test.");
  EXPECT_EQ(m->questions[0].type, Type::kAAAA);
  EXPECT_EQ(m->questions[0].cls, Class::kIN);
  // An EDNS OPT record would sit in the additional section, so its being empty shows that none was
  // sent.
  EXPECT_TRUE(m->answers.empty() && m->authorities.empty() && m->additionals.empty());

  // Identifiers do not follow each other: 64 queries are not a run of consecutive numbers.
  std::set<uint16_t> ids;
  // Stays true only if every identifier is its predecessor plus one; a single break in the run is
  // enough to clear it.
  bool consecutive = true;
  uint16_t prev = q->id;
  for (int i = 0; i < 64; ++i) {
    uint16_t id = buildDNSQuery("a.test", kTypeA)->id;
    // The cast wraps the sum to 16 bits, so 65535 followed by 0 still counts as consecutive.
    consecutive = consecutive && id == static_cast<uint16_t>(prev + 1);
    prev = id;
    ids.insert(id);
  }
  EXPECT_FALSE(consecutive);
  // Random 16-bit identifiers may repeat, so the check asks for at least 49 distinct values out of
  // 64 rather than for all of them.
  EXPECT_GT(ids.size(), 48u);

  // The builder's own limits refuse a name before anything is sent.
  EXPECT_FALSE(buildDNSQuery(std::string(64, 'a') + ".test", kTypeA));
  // The 64-letter label above breaks the 63-octet label limit. Here each label is short but the
  // whole is too long: 64 times "abc." plus "test" is 260 characters, over DNS's 255-octet limit
  // for a name.
  std::string long_name;
  for (int i = 0; i < 64; ++i) long_name += "abc.";
  long_name += "test";
  EXPECT_FALSE(buildDNSQuery(long_name, kTypeA));
}

TEST(ReplyTest, TakesTheAddressesOfTheQueriedTypeWithTheSmallestTTL) {
  const std::string host = "api.velto.test";
  struct Case {
    const char* what;
    uint16_t qtype;
    std::vector<Rec> answers;
    std::vector<std::string> want;
    int64_t ttl;
  };
  // A reply with only a CNAME parses successfully, with no addresses and TTL 0. Records of the
  // other address family are passed over, and so are their TTLs: the AAAA case yields 90, not 60.
  // The last two cases fix how a zero TTL behaves by order: 0 then 30 gives 30, while 30 then 0
  // gives 0.
  const std::vector<Case> cases = {
      {"CNAME then two A",
       kTypeA,
       {{Type::kCNAME, "edge.velto.test.", 300},
        {Type::kA, "10.0.0.1", 60},
        {Type::kA, "10.0.0.2", 30}},
       {"10.0.0.1", "10.0.0.2"},
       30},
      {"CNAME only", kTypeA, {{Type::kCNAME, "edge.velto.test.", 300}}, {}, 0},
      {"A records in an AAAA reply",
       kTypeAAAA,
       {{Type::kA, "10.0.0.1", 60}, {Type::kAAAA, "fd01::1", 90}},
       {"fd01::1"},
       90},
      {"TTL 0 then 30",
       kTypeA,
       {{Type::kA, "10.0.0.1", 0}, {Type::kA, "10.0.0.2", 30}},
       {"10.0.0.1", "10.0.0.2"},
       30},
      {"TTL 30 then 0",
       kTypeA,
       {{Type::kA, "10.0.0.1", 30}, {Type::kA, "10.0.0.2", 0}},
       {"10.0.0.1", "10.0.0.2"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<dnsAnswer> a = parseDNSAnswerAddrs(Reply(7, host, c.qtype, c.answers), c.qtype, 7, host);
    ASSERT_TRUE(a) << a.error().Message();
    std::vector<std::string> got;
    for (const auto& addr : a->addrs) got.push_back(addr.to_string());
    // Compared as an ordered list, so the addresses must keep the order they have in the reply.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(a->ttl).count(), c.ttl);
  }
  // The question's letter case is the server's to choose.
  EXPECT_TRUE(parseDNSAnswerAddrs(Reply(7, "API.Velto.TEST", kTypeA, {{Type::kA, "10.0.0.1"}}),
                                  kTypeA, 7, host));
}

TEST(ReplyTest, RefusesRepliesThatAreNotAnAnswerToTheQuery) {
  const std::string host = "api.velto.test";
  const std::vector<Rec> one = {{Type::kA, "10.0.0.1"}};

  // The reply carries identifier 8 while the caller expects 7; everything else about it matches.
  Result<dnsAnswer> id = parseDNSAnswerAddrs(Reply(8, host, kTypeA, one), kTypeA, 7, host);
  ASSERT_FALSE(id);
  EXPECT_TRUE(errors::Is(id.error(), errDNSResponseIDMismatch));
  EXPECT_EQ(id.error().Message(), "DNS response ID mismatch: got 8 want 7");

  Result<dnsAnswer> qr = parseDNSAnswerAddrs(Reply(7, host, kTypeA, one, false), kTypeA, 7, host);
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error().Message(), "DNS response flag not set");

  // The question matches here, so the error is about the rcode. The loop further down sends the
  // same rcode with a foreign question.
  Result<dnsAnswer> nx = parseDNSAnswerAddrs(
      Reply(7, host, kTypeA, {}, true, dnsmsg::RCode::kNameError), kTypeA, 7, host);
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().Message(), "DNS response rcode RCodeNameError");
  // Rcode 9 is printed as a bare number, unlike the named code above.
  Result<dnsAnswer> odd = parseDNSAnswerAddrs(
      Reply(7, host, kTypeA, {}, true, static_cast<dnsmsg::RCode>(9)), kTypeA, 7, host);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "DNS response rcode 9");

  // Another question, even with the right identifier, is not an answer to ours; nor is an error
  // about another question.
  for (const auto& reply : {Reply(7, "evil.test", kTypeA, one), Reply(7, host, kTypeAAAA, one),
                            Reply(7, "evil.test", kTypeA, {}, true, dnsmsg::RCode::kNameError)}) {
    // The third reply has both a foreign question and a name error, yet the mismatch is what must
    // be reported: the question is checked before the rcode.
    Result<dnsAnswer> q = parseDNSAnswerAddrs(reply, kTypeA, 7, host);
    ASSERT_FALSE(q);
    EXPECT_TRUE(errors::Is(q.error(), errDNSResponseQuestionMismatch)) << q.error().Message();
  }

  // The last four bytes are the A record's address. Dropping two leaves the header and question
  // intact, so parsing gets as far as the answer before it fails.
  std::vector<uint8_t> cut = Reply(7, host, kTypeA, one);
  cut.resize(cut.size() - 2);
  Result<dnsAnswer> bad = parseDNSAnswerAddrs(cut, kTypeA, 7, host);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse DNS response answer: "))
      << bad.error().Message();
  // Three bytes cannot hold the 12-byte DNS header, so the error names the header stage instead.
  Result<dnsAnswer> tiny = parseDNSAnswerAddrs(std::vector<uint8_t>{0, 7, 0x81}, kTypeA, 7, host);
  ASSERT_FALSE(tiny);
  EXPECT_TRUE(tiny.error().Message().starts_with("parse DNS response header: "));
}

TEST(TransportNamesTest, DoHURLAndDoTName) {
  // With path and port left unset, the URL gets the default path and no port.
  ControlPlaneResolver e{.Name = "p", .TLSHostname = "dns.velto.test"};
  EXPECT_EQ(dohURL(e), "https://dns.velto.test/dns-query");
  // The path has no leading slash; dohURL supplies it.
  e.DoHPath = "resolve";
  e.DoHPort = 8443;
  EXPECT_EQ(dohURL(e), "https://dns.velto.test:8443/resolve");
  // 443 is the HTTPS default and is left out of the URL, unlike 8443.
  e.DoHPort = 443;
  EXPECT_EQ(dohURL(e), "https://dns.velto.test/resolve");
  // An IPv6 literal needs brackets, or its colons would run into the port.
  e.TLSHostname = "fd00::53";
  e.DoHPort = 8443;
  EXPECT_EQ(dohURL(e), "https://[fd00::53]:8443/resolve");

  // A DoT name of blanks counts as unset and falls back to the TLS hostname; a real one is trimmed
  // and takes precedence.
  ControlPlaneResolver t{.TLSHostname = "doh.velto.test", .DoTHostname = "  "};
  EXPECT_EQ(dotHostname(t), "doh.velto.test");
  t.DoTHostname = " dot.velto.test ";
  EXPECT_EQ(dotHostname(t), "dot.velto.test");
}

// Builds an endpoint list in the order given, which matters because the tests compare whole
// vectors. make_address throws on malformed text, so entries must be valid literals.
std::vector<AddrPort> Eps(std::initializer_list<std::pair<const char*, uint16_t>> list) {
  std::vector<AddrPort> out;
  for (auto [a, p] : list) out.push_back({ip::make_address(a), p});
  return out;
}

TEST(SystemDNSFilterTest, DropsLocalAndFakeIPServersAndNormalises) {
  EXPECT_EQ(FilterSystemDNSEndpoints(Eps({{"127.0.0.1", 53},
                                          {"169.254.1.1", 53},
                                          {"198.19.0.1", 53},
                                          {"fd00::1", 53},
                                          {"224.0.0.251", 53},
                                          {"::ffff:127.0.0.1", 53},
                                          {"fe80::1", 53},
                                          {"ff02::fb", 53},
                                          {"0.0.0.0", 53},
                                          {"::", 53},
                                          {"198.20.0.1", 0},
                                          {"fd00:0:0:1::1", 53},
                                          {"::ffff:10.0.0.53", 5353},
                                          {"198.20.0.1", 53}})),
            Eps({{"198.20.0.1", 53}, {"fd00:0:0:1::1", 53}, {"10.0.0.53", 5353}}));
  // A mapped address of a fake-IP pool would come out of normalisation as that very address.
  EXPECT_TRUE(FilterSystemDNSEndpoints(Eps({{"::ffff:198.18.0.1", 53}})).empty());
}

TEST(SystemDNSFilterTest, ResolvConfNameservers) {
  const char* text =
      "# written by the network manager\n"
      "search velto.test\n"
      "nameserver 10.0.0.53\n"
      "nameserver   fe80::1%eth0\n"
      "nameserver 2001:db8::53 ; second\n"
      "nameserver not-an-address\n"
      "nameserver 127.0.0.53\n"
      "options edns0\n";
  // Parsing alone does not filter: link-local and loopback servers are still listed. The zone
  // "%eth0" and the text after ";" are cut off, the malformed address is skipped without failing
  // the rest, and each server gets port 53.
  EXPECT_EQ(ParseResolvConfNameservers(text),
            Eps({{"10.0.0.53", 53}, {"fe80::1", 53}, {"2001:db8::53", 53}, {"127.0.0.53", 53}}));
  // The provider is a callable built around a reader of the file's text; the trailing () runs it
  // once.
  SystemDNSProviderResult got =
      ResolvConfSystemDNSProvider([=]() -> Result<std::string> { return std::string(text); })();
  EXPECT_EQ(got.Endpoints, Eps({{"10.0.0.53", 53}, {"2001:db8::53", 53}}));
  EXPECT_EQ(got.Source, "observer");
  // A failed read surfaces as an empty result with no source name, since the provider's return
  // type carries no error here.
  SystemDNSProviderResult failed = ResolvConfSystemDNSProvider(
      []() -> Result<std::string> { return Fail(errors::New("gone")); })();
  EXPECT_TRUE(failed.Endpoints.empty());
  EXPECT_EQ(failed.Source, "");
}

}  // namespace
}  // namespace velto::controldns
