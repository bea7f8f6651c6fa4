// A client query and an upstream reply taken from the input, planned and finalised against a
// fixed classifier (default direct, tunnel, direct and block rules for names and addresses) and a
// small fake-IP store on a fake clock. For an upstream reply that answers the query's question
// and parses, the finalised reply is empty or a message that parses, and a refresh plan never
// runs the fake-IP rewrite.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "engine/dnsrouter/resolution.h"
#include "engine/split/compile.h"
#include "support/fake_dns_packet.h"

using namespace velto;
using namespace velto::dnsrouter;

namespace {

struct Fixture {
  Fixture() {
    owner = std::move(*split::NewFakeIPOwner({.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"),
                                              .V6Pool = *netaddr::ParsePrefix("fc00::/18"),
                                              .MaxEntries = 64,
                                              .Now = &clock}));
    store = **owner->AttachRuntime(true, true);
    auto classifier = std::make_shared<split::Classifier>();
    classifier->Default = split::RouteAction::Direct;
    classifier->Hints = split::NewRouteHintStore(clock);
    const struct {
      const char* name;
      split::RouteAction action;
      std::vector<std::string> lines;
    } rules[] = {
        {"custom-tunnel",
         split::RouteAction::Proxy,
         {"tun.test", "203.0.113.0/24", "2001:db8::/48"}},
        {"custom-direct", split::RouteAction::Direct, {"dir.test", "198.51.100.0/24"}},
        {"custom-block", split::RouteAction::Block, {"ads.test", "192.0.2.128/25"}},
    };
    for (const auto& r : rules) {
      auto m = split::CompileRuleMatchers(r.name, r.lines);
      if (!m) abort();
      classifier->Custom.push_back({r.name, r.action, m->Domain, m->IP});
    }
    router = *NewDNSRouter({.dialer = std::make_shared<testing::FakePacketDialer>(clock),
                            .local = {packet::MakeAddrPort("192.0.2.53", 53)},
                            .classifier = classifier,
                            .policy = {"dual-auto", true},
                            .fakeIP = store,
                            .clock = clock});
  }
  FakeClock clock;
  std::unique_ptr<split::FakeIPOwner> owner;
  split::FakeIPStore store;
  std::shared_ptr<PacketDNSRouter> router;
};

void CheckOutput(const Result<std::vector<uint8_t>>& out) {
  if (!out || out->empty()) return;
  if (!dnsmsg::Parse(*out)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const size_t split = std::min<size_t>(size - 3, size_t(data[1] << 8 | data[2]));
  std::span<const uint8_t> query(data + 3, split), reply(data + 3 + split, size - 3 - split);
  // The time moves on by up to 255 s an input, so that leases and hints expire.
  f.clock.Advance(std::chrono::seconds(flags >> 1));
  auto snap = f.router->configSnapshot();
  auto plan = dnsRouterPlanForAvailableUpstream(query, (flags & 1) != 0, snap);
  if (!plan) return 0;
  // The exchange hands on only replies to the query's question; a whole message here must
  // stay one through finalising.
  auto question = dnsmsg::dnsFirstQuestion(query);
  if (!question || !dnsmsg::dnsReplyMatchesQuestion(*question, reply) || !dnsmsg::Parse(reply)) {
    return 0;
  }
  std::vector<uint8_t> upstream(reply.begin(), reply.end());
  CheckOutput(f.router->finalizeQueryReply(upstream, *plan, snap));

  dnsRouterPlan refresh = *plan;
  refresh.Refresh = true;
  auto rewrites = [&] {
    return f.router->fakeIPProjected.load() + f.router->fakeIPMissingPool.load() +
           f.router->fakeIPCapacityFallback.load() + f.router->fakeIPDNSSecSkip.load() +
           f.router->fakeIPFilterHits.load();
  };
  const uint64_t before = rewrites();
  CheckOutput(f.router->finalizeQueryReply(upstream, refresh, snap));
  if (rewrites() != before) abort();

  std::vector<dnsRouterDualResult> dual{
      {.side = split::RouteAction::Direct, .packet = upstream},
      {.side = split::RouteAction::Proxy, .packet = upstream},
  };
  CheckOutput(f.router->finalizeDualQueryReply(query, std::move(dual), *plan, snap));
  return 0;
}
