// The fixture of the resolution tests: a router with a real classifier built from small rule
// texts and the fixture's fake-IP store, a local resolver and a legacy tunnel resolver on fake
// sockets whose answers each test scripts, and builders of queries and replies.
#pragma once

#include <functional>
#include <optional>

#include "engine/dnsrouter/resolution.h"
#include "engine/split/compile.h"
#include "router_fixture.h"

namespace velto::dnsrouter {

using testing::KeyedComposer;

struct RR {
  std::string owner;
  dnsmsg::Type type = dnsmsg::Type::kA;
  std::string data;  // address, CNAME target, TXT text; ignored for SOA
  uint32_t ttl = 300;
};

inline dnsmsg::Resource ToResource(const RR& r) {
  dnsmsg::Resource out;
  out.header.name = *dnsmsg::Name::Parse(r.owner + ".");
  out.header.type = r.type;
  out.header.cls = dnsmsg::Class::kIN;
  out.header.ttl = r.ttl;
  switch (r.type) {
    case dnsmsg::Type::kA: {
      auto ip = *netaddr::ParseIP(r.data);
      dnsmsg::AData a;
      std::copy_n(ip.bytes.begin(), 4, a.addr.begin());
      out.data = a;
      break;
    }
    case dnsmsg::Type::kAAAA:
      out.data = dnsmsg::AAAAData{netaddr::ParseIP(r.data)->bytes};
      break;
    case dnsmsg::Type::kCNAME:
      out.data = dnsmsg::CNAMEData{*dnsmsg::Name::Parse(r.data + ".")};
      break;
    case dnsmsg::Type::kSOA:
      out.data = dnsmsg::SOAData{.ns = *dnsmsg::Name::Parse("ns.test."),
                                 .mbox = *dnsmsg::Name::Parse("host.test."),
                                 .serial = 1};
      break;
    case dnsmsg::Type::kNS:
      out.data = dnsmsg::NSData{*dnsmsg::Name::Parse(r.data + ".")};
      break;
    default:
      out.data = dnsmsg::TXTData{{r.data}};
  }
  return out;
}

struct QueryOpts {
  std::optional<uint16_t> udpSize;  // an OPT record
  bool dnssecOK = false;
  uint16_t id = 0x1234;
};

inline std::vector<uint8_t> Q(std::string_view name, dnsmsg::Type t = dnsmsg::Type::kA,
                              QueryOpts o = {}) {
  dnsmsg::Message m;
  m.header.id = o.id;
  m.header.recursion_desired = true;
  m.questions.push_back({*dnsmsg::Name::Parse(std::string(name) + "."), t, dnsmsg::Class::kIN});
  if (o.udpSize) {
    m.additionals.push_back(
        {dnsmsg::ResourceHeader::EDNS0(*o.udpSize, o.dnssecOK), dnsmsg::OPTData{}});
  }
  auto packed = dnsmsg::Pack(m);
  EXPECT_TRUE(packed) << packed.error().Message();
  return packed ? *packed : std::vector<uint8_t>{};
}

struct ReplyOpts {
  std::vector<RR> authority;
  std::vector<RR> additional;
  dnsmsg::RCode rcode = dnsmsg::RCode::kSuccess;
  bool truncated = false;
};

// A reply to query with the given answers.
inline std::vector<uint8_t> R(std::span<const uint8_t> query, const std::vector<RR>& answers,
                              const ReplyOpts& o = {}) {
  auto q = *dnsmsg::Parse(query);
  dnsmsg::Message m;
  m.header = q.header;
  m.header.response = true;
  m.header.recursion_available = true;
  m.header.rcode = o.rcode;
  m.header.truncated = o.truncated;
  m.questions = q.questions;
  for (const RR& r : answers) m.answers.push_back(ToResource(r));
  for (const RR& r : o.authority) m.authorities.push_back(ToResource(r));
  for (const RR& r : o.additional) m.additionals.push_back(ToResource(r));
  auto packed = dnsmsg::Pack(m);
  EXPECT_TRUE(packed) << packed.error().Message();
  return packed ? *packed : std::vector<uint8_t>{};
}

inline std::vector<std::string> AnswerTexts(std::span<const uint8_t> reply) {
  std::vector<std::string> out;
  auto m = dnsmsg::Parse(reply);
  if (!m) return {"unparsable"};
  for (const auto& r : m->answers) {
    std::string s = dnsmsg::NormalName(r.header.name.String()) + " ";
    if (auto* a = std::get_if<dnsmsg::AData>(&r.data)) {
      netaddr::IPText ip;
      std::copy(a->addr.begin(), a->addr.end(), ip.bytes.begin());
      s += netaddr::FormatIP(ip);
    } else if (auto* a6 = std::get_if<dnsmsg::AAAAData>(&r.data)) {
      s += netaddr::FormatIP(netaddr::IPText{.bytes = a6->addr, .v6 = true});
    } else if (auto* c = std::get_if<dnsmsg::CNAMEData>(&r.data)) {
      s += "CNAME " + dnsmsg::NormalName(c->target.String());
    } else {
      s += dnsmsg::TypeString(r.header.type);
    }
    out.push_back(s + " " + std::to_string(r.header.ttl));
  }
  return out;
}

struct RuleSet {
  split::RouteAction def = split::RouteAction::Direct;
  std::vector<std::string> tunnel, direct, block;
};

inline std::shared_ptr<split::Classifier> BuildClassifier(const RuleSet& rs, Clock& clock) {
  auto c = std::make_shared<split::Classifier>();
  c->Default = rs.def;
  c->Hints = split::NewRouteHintStore(clock);
  auto add = [&](const char* name, split::RouteAction a, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    auto m = split::CompileRuleMatchers(name, lines);
    EXPECT_TRUE(m) << m.error().Message();
    c->Custom.push_back({name, a, m->Domain, m->IP});
  };
  add("custom-tunnel", split::RouteAction::Proxy, rs.tunnel);
  add("custom-direct", split::RouteAction::Direct, rs.direct);
  add("custom-block", split::RouteAction::Block, rs.block);
  return c;
}

class ResolutionFixture : public RouterFixture {
 protected:
  using Answer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;

  // A router with the rules, policy and resolvers; answers come from `local` and `tunnel`.
  void Start(const RuleSet& rs, std::string policy = "dual-auto", bool withLocal = true,
             bool withTunnel = true) {
    classifier = BuildClassifier(rs, clock);
    dialer->responder = [this](FakePacketConn& c, std::span<const uint8_t> bytes,
                               const SocketAddr& to) {
      const bool isTunnel = to.udp == tunnelEP;
      std::vector<uint8_t> plain(bytes.begin(), bytes.end());
      if (isTunnel) plain = *KeyedComposer(0x5a).DecodeDNSResponse(bytes);
      Answer& a = isTunnel ? tunnelAnswer : localAnswer;
      (isTunnel ? tunnelQueries : localQueries).fetch_add(1);
      if (!a) return;
      auto reply = a(plain);
      if (!reply) return;
      if (isTunnel) *reply = *KeyedComposer(0x5a).EncodeDNSQuery(*reply);
      c.Inject(std::move(*reply), to);
    };
    DNSRouterConfig cfg{
        .dialer = dialer,
        .classifier = classifier,
        .policy = {policy, withLocal},
        .fakeIP = store,
        .onRouteHint = [this](const netaddr::IPText& a) { hinted.push_back(netaddr::FormatIP(a)); },
        .clock = clock};
    if (withLocal) cfg.local = {localEP};
    Make(std::move(cfg));
    if (withTunnel) {
      ASSERT_TRUE(
          router->UpdateTunnelUpstream({tunnelEP}, std::make_shared<KeyedComposer>(0x5a), nullptr));
    }
  }

  Result<std::vector<uint8_t>> Ask(std::vector<uint8_t> q) {
    return io.Run(router->Exchange(Context::Background(), {}, std::move(q)));
  }

  dnsRouterPlan PlanOf(std::span<const uint8_t> q) {
    auto snap = router->configSnapshot();
    auto p = dnsRouterPlanForAvailableUpstream(q, snap.tunnelAvailable(), snap);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : dnsRouterPlan{};
  }

  // A test may set either to an IPv6 address before Start, for a socket of its own.
  Endpoint localEP = At("192.0.2.53", 53);
  Endpoint tunnelEP = At("10.9.9.9", 53);
  std::shared_ptr<split::Classifier> classifier;
  Answer localAnswer, tunnelAnswer;
  std::atomic<int> localQueries{0}, tunnelQueries{0};
  std::vector<std::string> hinted;
};

}  // namespace velto::dnsrouter
