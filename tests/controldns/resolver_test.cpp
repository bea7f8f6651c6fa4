// The resolver's tiers, fallbacks, caches and failure window against real servers in a namespace
// (dnsmasq on port 53, unbound over TLS, the double over TLS, HTTPS and UDP), on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "controldns/controldns.h"
#include "log/diaglog/diaglog.h"
#include "sensitive/sensitive.h"
#include "servers.h"

namespace velto::controldns::testing {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The system dialer with families that a test switches off, as a dialer bound to an interface
// without IPv4 (or IPv6) reports them.
class FamilyDialer final : public apiutil::NetworkDialer,
                           public udpNetworkDialer,
                           public bootstrapAddrSupporter {
 public:
  asio::awaitable<Result<ip::tcp::socket>> DialContext(Context ctx, asio::any_io_executor ex,
                                                       std::string network,
                                                       std::string address) override {
    return plain_.DialContext(std::move(ctx), std::move(ex), std::move(network),
                              std::move(address));
  }
  asio::awaitable<Result<ip::udp::socket>> DialUDP(Context ctx, asio::any_io_executor ex,
                                                   std::string address) override {
    return plain_.DialUDP(std::move(ctx), std::move(ex), std::move(address));
  }
  bool SupportsAddr(const ip::address& a) override {
    return Unmap(a).is_v4() ? v4.load() : v6.load();
  }
  std::atomic<bool> v4{true}, v6{true};

 private:
  SystemNetworkDialer plain_;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(s.Start()); }

  std::shared_ptr<Resolver> Make(std::vector<ControlPlaneResolver> table, ResolverOptions o = {}) {
    o.Resolvers = std::move(table);
    o.TLSConfig = s.Trust();
    o.clock = &clock;
    if (!o.NetworkDialer) o.NetworkDialer = dialer;
    return NewResolver(std::move(o));
  }
  Result<std::vector<ip::address>> Lookup(Resolver& r, std::string host) {
    return s.loop->Run(r.LookupIPAddr(Context::Background(), std::move(host)));
  }
  // The double fails every encrypted query (and answers plain ones from dnsmasq).
  void FailEncryptedAtDouble() {
    s.dbl->SetRules(R"({"*": {}})");  // no rule for real names: forwarded
  }

  NamespaceServers s;
  FakeClock clock;
  std::shared_ptr<FamilyDialer> dialer = std::make_shared<FamilyDialer>();
};

TEST_F(ResolverTest, DoTAnswersThenTheCachesServeUntilTheyExpire) {
  // DoT at the double, which relays dnsmasq's answers (TTL 30 s) and logs every query.
  ControlPlaneResolver e = s.DoubleEntry("alpha");
  e.DoHPort = 1;
  auto r = Make({e});
  // Mixed case and a trailing dot name the same host as its normal form.
  Result<std::vector<ip::address>> first = Lookup(*r, " API.Velto.Test. ");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Texts(*first), (std::vector<std::string>{"10.0.0.1", "fd01::1"}));
  apiutil::HostResolverStatus st = r->GetHostResolverStatus();
  EXPECT_EQ(st.LastTier, "global-dot");
  EXPECT_EQ(st.LastResolver, "alpha");
  EXPECT_EQ(st.LastProtocol, "dot");
  EXPECT_EQ(st.LastBootstrap, "127.0.0.2");
  EXPECT_FALSE(st.HealthCacheHit);
  EXPECT_EQ(st.LastLookupAt, clock.Now());
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the lookup's time limits end with it";
  std::vector<DoubleQuery> q = s.dbl->Queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].name, "api.velto.test");  // sent in lower case
  EXPECT_EQ(q[0].transport, "dot");

  // Within the TTL the answer comes from the cache: nothing is asked, the status stays.
  clock.Advance(seconds(29));
  Result<std::vector<ip::address>> cached = Lookup(*r, "api.velto.test");
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(Texts(*cached), Texts(*first));
  EXPECT_EQ(s.dbl->Queries().size(), 2u);
  EXPECT_EQ(r->GetHostResolverStatus().LastLookupAt, st.LastLookupAt);

  // Past the TTL the lookup asks again, first the resolver the health cache names.
  clock.Advance(seconds(2));
  ASSERT_TRUE(Lookup(*r, "api.velto.test"));
  EXPECT_EQ(s.dbl->Queries().size(), 4u);
  EXPECT_TRUE(r->GetHostResolverStatus().HealthCacheHit);
  EXPECT_EQ(r->GetHostResolverStatus().LastTier, "global-dot");
  // The health cache lives 600 s from its last answer; then the tier races again.
  clock.Advance(seconds(601));
  ASSERT_TRUE(Lookup(*r, "api.velto.test"));
  EXPECT_FALSE(r->GetHostResolverStatus().HealthCacheHit);
}

TEST_F(ResolverTest, DiagnosticLinesRedactTheAnswers) {
  std::mutex mu;
  std::vector<std::string> lines;
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  diaglog::InstallSink([&](std::string_view, std::string_view, std::string_view m) {
    std::lock_guard l(mu);
    lines.emplace_back(m);
  });
  ControlPlaneResolver e = s.DoubleEntry("alpha");
  e.DoHPort = 1;
  auto r = Make({e});
  // A resolved answer, the same from the answer cache, and an address literal.
  ASSERT_TRUE(Lookup(*r, "api.velto.test"));
  ASSERT_TRUE(Lookup(*r, "api.velto.test"));
  ASSERT_TRUE(Lookup(*r, "10.9.8.7"));
  diaglog::InstallSink(nullptr);
  diaglog::SetEnabled(nullptr);

  std::lock_guard l(mu);
  int redacted = 0;
  for (const std::string& line : lines) {
    for (std::string_view addr : {"10.0.0.1", "fd01::1", "10.9.8.7"}) {
      EXPECT_EQ(line.find(addr), std::string::npos) << line;
    }
    if (line.find("addrs=ip#") != std::string::npos || line.find("addr=ip#") != std::string::npos) {
      ++redacted;
    }
  }
  EXPECT_GE(redacted, 3) << "the attempt, cache and literal lines name their addresses";
}

TEST_F(ResolverTest, AnswerCacheLimits) {
  auto r = Make({s.UnboundEntry()}, {.AnswerCacheCapacity = 2});
  const std::vector<ip::address> a = {ip::make_address("10.0.0.1")};
  r->storeAnswerCache("a.test", a, seconds(10));
  r->storeAnswerCache("b.test", a, seconds(20));
  r->storeAnswerCache("c.test", a, seconds(30));  // full: the earliest to expire goes
  EXPECT_FALSE(r->lookupAnswerCache("a.test"));
  r->storeAnswerCache("b.test", a, seconds(40));  // replacing evicts nothing
  EXPECT_TRUE(r->lookupAnswerCache("b.test"));
  EXPECT_TRUE(r->lookupAnswerCache("c.test"));
  r->storeAnswerCache("zero.test", a, seconds(0));
  EXPECT_FALSE(r->lookupAnswerCache("zero.test"));

  auto big = Make({s.UnboundEntry()});
  big->storeAnswerCache("long.test", a, seconds(900));  // held at most 300 s
  clock.Advance(seconds(299));
  EXPECT_TRUE(big->lookupAnswerCache("long.test"));
  clock.Advance(seconds(1));
  EXPECT_FALSE(big->lookupAnswerCache("long.test"));

  auto off = Make({s.UnboundEntry()}, {.AnswerCacheMaxTTL = -seconds(1)});
  off->storeAnswerCache("a.test", a, seconds(10));
  EXPECT_FALSE(off->lookupAnswerCache("a.test"));
  // dir.velto.test answers with TTL 900 s through the resolver: kept 300 s.
  auto r2 = Make({s.UnboundEntry()});
  ASSERT_TRUE(Lookup(*r2, "dir.velto.test"));
  clock.Advance(seconds(299));
  EXPECT_TRUE(r2->lookupAnswerCache("dir.velto.test"));
  clock.Advance(seconds(2));
  EXPECT_FALSE(r2->lookupAnswerCache("dir.velto.test"));
}

TEST_F(ResolverTest, TheFirstProviderToAnswerWins) {
  // The double never answers over TLS; unbound does. The race does not wait for the silent one.
  s.dbl->SetRules(R"({"api.velto.test": {"*": {"silent": true}}})");
  auto r = Make({s.DoubleEntry("slow"), s.UnboundEntry("fast")});
  Result<std::vector<ip::address>> got = Lookup(*r, "api.velto.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(r->GetHostResolverStatus().LastResolver, "fast");
  EXPECT_EQ(r->GetHostResolverStatus().LastBootstrap, "127.0.0.1");
  r->OnNetworkChange();  // forget the answer; the health cache names "fast"
}

TEST_F(ResolverTest, DoHAnswersWhenDoTFails) {
  // DoT is refused at the double's address (port 1); its DoH relays dnsmasq's answer.
  ControlPlaneResolver e = s.DoubleEntry();
  e.DoTPort = 1;
  auto r = Make({e});
  Result<std::vector<ip::address>> got = Lookup(*r, "api.velto.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"10.0.0.1", "fd01::1"}));
  EXPECT_EQ(r->GetHostResolverStatus().LastTier, "global-doh");
  EXPECT_EQ(r->GetHostResolverStatus().LastProtocol, "doh");
  std::vector<DoubleQuery> q = s.dbl->Queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].transport, "doh");
}

// The double's queries of one name. A lookup that a faster answer ended may leave a query the
// double logs later, after the log was cleared: each step asks a name of its own and reads only
// that name's queries.
std::vector<DoubleQuery> QueriesOf(const DNSDouble& d, std::string_view name) {
  std::vector<DoubleQuery> out;
  for (DoubleQuery& q : d.Queries()) {
    if (q.name == name) out.push_back(std::move(q));
  }
  return out;
}

TEST_F(ResolverTest, PlainFallbackOpensTheWindowThatANetworkChangeCloses) {
  // Encrypted DNS at the double fails (SERVFAIL for every name over DoT and DoH); plain DNS on
  // port 53 of the same address answers.
  s.dbl->SetRules(
      R"({"api.velto.test": {"*": {"rcode": 2}}, "other.velto.test": {"*": {"rcode": 2}},)"
      R"( "dir.velto.test": {"*": {"rcode": 2}}})");
  ControlPlaneResolver e = s.DoubleEntry();
  // ...but plain queries of those names go to dnsmasq at 127.0.0.1:53 through a second entry.
  ControlPlaneResolver plain{.Name = "plain",
                             .TLSHostname = kTLSName,
                             .IPv4 = {ip::make_address_v4("127.0.0.1")},
                             .DoHPort = 4443,
                             .DoTPort = 8853};
  auto r = Make({e, plain});
  Result<std::vector<ip::address>> got = Lookup(*r, "api.velto.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(r->GetHostResolverStatus().LastTier, "global-plain");
  EXPECT_EQ(r->GetHostResolverStatus().LastResolver, "plain");
  EXPECT_TRUE(r->plainFallbackPreferred());

  // Within 120 s the next lookup starts with plain DNS: the double sees no encrypted query.
  clock.Advance(seconds(60));
  ASSERT_TRUE(Lookup(*r, "other.velto.test"));
  for (const DoubleQuery& q : QueriesOf(*s.dbl, "other.velto.test")) EXPECT_EQ(q.transport, "udp");
  EXPECT_EQ(r->GetHostResolverStatus().LastTier, "global-plain");

  // A network change forgets the window and the health cache: DoT goes first again.
  r->OnNetworkChange();
  EXPECT_FALSE(r->plainFallbackPreferred());
  ASSERT_TRUE(Lookup(*r, "dir.velto.test"));
  std::vector<DoubleQuery> q = QueriesOf(*s.dbl, "dir.velto.test");
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front().transport, "dot");

  // A global-plain answer does not move the window: it ends 120 s after the encrypted failure.
  clock.Advance(seconds(100));
  ASSERT_TRUE(Lookup(*r, "other.velto.test"));  // plain first, answers
  clock.Advance(seconds(21));
  EXPECT_FALSE(r->plainFallbackPreferred());
}

TEST_F(ResolverTest, LocalTiersAndTheSystemDetectedWindow) {
  auto user = Dnsmasq::Start({.listen = {"127.0.0.3"},
                              .records = {"--host-record=api.velto.test,10.0.0.31,30",
                                          "--host-record=other.velto.test,10.0.0.32,30"},
                              .netns = s.netns.get()});
  ASSERT_TRUE(user) << user.error().Message();
  const uint16_t uport = (*user)->port();
  std::atomic<int> provider_calls{0};
  // Every table entry is dead: only the local tiers can answer.
  auto r = Make({NamespaceServers::DeadEntry()},
                {.UserDNSProvider =
                     [&] {
                       ++provider_calls;
                       return std::vector<AddrPort>{{ip::make_address("127.0.0.3"), uport}};
                     },
                 .SystemDNSProvider =
                     [] {
                       // Port 0 means 53; the repeat and the unspecified address go.
                       return SystemDNSProviderResult{{{ip::make_address("127.0.0.1"), 53},
                                                       {ip::make_address("127.0.0.1"), 0},
                                                       {ip::make_address("0.0.0.0"), 53}},
                                                      " observer "};
                     }});
  EXPECT_EQ(r->systemDNSEndpoints(), (std::vector<AddrPort>{{ip::make_address("127.0.0.1"), 53}}));
  Result<std::vector<ip::address>> got = Lookup(*r, "api.velto.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"10.0.0.31"});
  apiutil::HostResolverStatus st = r->GetHostResolverStatus();
  EXPECT_EQ(st.LastTier, "user-local");
  EXPECT_EQ(st.LastResolver, "user-local");
  EXPECT_EQ(st.LastBootstrap, Sprintf("127.0.0.3:%d", uport));
  EXPECT_GT(provider_calls.load(), 0);

  // With the user-local server gone, the system server answers, and opens the window from then.
  user->reset();
  clock.Advance(seconds(100));
  got = Lookup(*r, "other.velto.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"10.0.0.2"});
  st = r->GetHostResolverStatus();
  EXPECT_EQ(st.LastTier, "system-detected");
  EXPECT_EQ(st.LastBootstrap, "127.0.0.1:53");
  EXPECT_EQ(st.SystemDetectedSource, "observer");
  clock.Advance(seconds(119));
  EXPECT_TRUE(r->plainFallbackPreferred());  // 100 s + 119 s: the first window would be over
  clock.Advance(seconds(2));
  EXPECT_FALSE(r->plainFallbackPreferred());
}

// Whether the parts stand in msg in this order.
void ExpectInOrder(const std::string& msg, const std::vector<std::string>& parts) {
  SCOPED_TRACE(msg);
  size_t from = 0;
  for (const std::string& p : parts) {
    size_t at = msg.find(p, from);
    ASSERT_NE(at, std::string::npos) << p;
    from = at + p.size();
  }
}

TEST_F(ResolverTest, AFailedLookupJoinsEveryTierInOrder) {
  auto r = Make({NamespaceServers::DeadEntry()},
                {.SystemDNSEndpoints = {{ip::make_address("127.0.0.10"), 53}},
                 .UserDNSEndpoints = {{ip::make_address("127.0.0.11"), 53}}});
  const std::string dot = "dot: dead/dot/127.0.0.9: ";
  const std::string doh = "doh: dead/doh/127.0.0.9: ";
  const std::string plain = "global-plain: dead/plain/127.0.0.9: ";
  const std::string user = "user-local/plain: user-local/plain/127.0.0.11:53: ";
  const std::string sys = "system-detected/plain: system-detected/plain/127.0.0.10:53: ";

  Result<std::vector<ip::address>> first = Lookup(*r, "api.velto.test");
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), ErrControlPlaneDNSLookup));
  const std::string host = sensitive::RedactHost("api.velto.test");
  EXPECT_TRUE(
      first.error().Message().starts_with("control-plane DNS lookup " + host + " failed: "));
  ExpectInOrder(first.error().Message(), {dot, doh, plain, user, sys});
  apiutil::HostResolverStatus st = r->GetHostResolverStatus();
  EXPECT_EQ(st.LastError, first.error().Message());
  EXPECT_EQ(st.LastTier, "");
  EXPECT_EQ(st.LastResolver, "");

  // Within the window the plain tiers go first, then the encrypted ones are tried once more.
  Result<std::vector<ip::address>> second = Lookup(*r, "other.velto.test");
  ASSERT_FALSE(second);
  ExpectInOrder(second.error().Message(), {plain, user, sys, dot, doh});

  // Blank names fail before anything is recorded.
  Result<std::vector<ip::address>> blank = Lookup(*r, "  . ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "empty control-plane DNS host");
  EXPECT_EQ(r->GetHostResolverStatus().LastError, second.error().Message());
}

TEST_F(ResolverTest, UnusableFamiliesAreSkipped) {
  auto r = Make({s.UnboundEntry()});
  ASSERT_TRUE(Lookup(*r, "api.velto.test"));  // health cache: alpha/dot/127.0.0.1
  r->storeAnswerCache("v4.velto.test", {ip::make_address("10.9.0.1")}, seconds(60));

  dialer->v4 = false;
  // A literal is returned as it is, usable or not.
  Result<std::vector<ip::address>> lit = Lookup(*r, "192.0.2.7");
  ASSERT_TRUE(lit);
  EXPECT_EQ(Texts(*lit), std::vector<std::string>{"192.0.2.7"});
  // The cached IPv4-only answer is passed over; with no IPv4 bootstrap nothing can be asked and
  // the health cache's IPv4 entry is dropped unasked.
  Result<std::vector<ip::address>> v4 = Lookup(*r, "v4.velto.test");
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().Message().find("cached "), std::string::npos) << v4.error().Message();
  EXPECT_NE(v4.error().Message().find("dot: no resolver endpoints"), std::string::npos);
  // Addresses of the unusable family are dropped from answers.
  dialer->v4 = true;
  dialer->v6 = false;
  Result<std::vector<ip::address>> v6off = Lookup(*r, "dir.velto.test");
  ASSERT_TRUE(v6off) << v6off.error().Message();
  EXPECT_EQ(Texts(*v6off), std::vector<std::string>{"10.0.0.3"});
}

TEST_F(ResolverTest, BuiltInTableInsideTheNamespace) {
  // The fixed bootstrap addresses exist only on the loopback of this namespace, which has no
  // route out; dnsmasq answers plain DNS on the first provider's first address.
  for (const char* a : {"1.1.1.1/32", "1.0.0.1/32", "8.8.8.8/32", "8.8.4.4/32", "9.9.9.9/32",
                        "149.112.112.112/32"}) {
    Status st = s.netns->Run({"ip", "addr", "add", a, "dev", "lo"});
    ASSERT_TRUE(st) << st.error().Message();
  }
  auto pub = Dnsmasq::Start({.listen = {"1.1.1.1"},
                             .port = 53,
                             .records = {"--host-record=api.velto.test,10.0.0.41,30"},
                             .netns = s.netns.get()});
  ASSERT_TRUE(pub) << pub.error().Message();
  auto r = NewResolver({.clock = &clock});
  ASSERT_EQ(r->resolvers().size(), 3u);
  EXPECT_EQ(r->resolvers()[0].Name, "cloudflare");
  Result<std::vector<ip::address>> got = Lookup(*r, "api.velto.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"10.0.0.41"});
  apiutil::HostResolverStatus st = r->GetHostResolverStatus();
  EXPECT_EQ(st.LastTier, "global-plain");
  EXPECT_EQ(st.LastResolver, "cloudflare");
  EXPECT_EQ(st.LastBootstrap, "1.1.1.1");
}

TEST(ResolverSettingsTest, DefaultsAndLimits) {
  FakeClock clock;
  auto d = NewResolver({.clock = &clock});
  EXPECT_EQ(d->timeout(), seconds(5));
  EXPECT_EQ(d->dotAttemptTimeout(), milliseconds(800));
  EXPECT_EQ(d->dohAttemptTimeout(), milliseconds(1500));
  EXPECT_EQ(d->plainAttemptTimeout(), milliseconds(1000));
  EXPECT_EQ(d->healthCacheTTL(), seconds(600));
  EXPECT_EQ(d->answerCacheMaxTTL(), seconds(300));
  EXPECT_EQ(d->answerCacheCapacity(), 32);
  for (const ControlPlaneResolver& e : d->resolvers()) {
    EXPECT_EQ(e.DoHPath, "/dns-query");
    EXPECT_EQ(e.DoHPort, 443);
    EXPECT_EQ(e.DoTPort, 853);
  }
  auto c = NewResolver({.Resolvers = {{.Name = "x", .IPv4 = {ip::make_address_v4("10.0.0.1")}}},
                        .Timeout = seconds(2),
                        .AttemptTimeout = seconds(3),
                        .DoHAttemptTimeout = milliseconds(700),
                        .AnswerCacheCapacity = -1,
                        .clock = &clock});
  EXPECT_EQ(c->dotAttemptTimeout(), seconds(2));  // the attempt limit is held to the total
  EXPECT_EQ(c->dohAttemptTimeout(), milliseconds(700));
  EXPECT_EQ(c->plainAttemptTimeout(), seconds(2));
  EXPECT_EQ(c->answerCacheCapacity(), -1);
  EXPECT_EQ(c->resolvers()[0].DoHPath, "/dns-query");
}

TEST(ResolverSettingsTest, DeadlineReserveForThePlainTiers) {
  FakeClock clock;
  const std::vector<ControlPlaneResolver> two = {
      {.Name = "x", .IPv4 = {ip::make_address_v4("10.0.0.1"), ip::make_address_v4("10.0.0.2")}}};
  EXPECT_EQ(NewResolver({.Resolvers = two, .clock = &clock})->plainFallbackReserve(), seconds(2));
  EXPECT_EQ(
      NewResolver({.Resolvers = two, .PlainAttemptTimeout = milliseconds(1500), .clock = &clock})
          ->plainFallbackReserve(),
      seconds(2));
  const std::vector<ControlPlaneResolver> one = {
      {.Name = "x", .IPv4 = {ip::make_address_v4("10.0.0.1")}}};
  EXPECT_EQ(NewResolver({.Resolvers = one, .clock = &clock})->plainFallbackReserve(), seconds(1));

  // 5 s lookup, 2 s reserve: the encrypted tiers get the first 3 s.
  auto [lookup, end_lookup] = Context::WithTimeout(Context::Background(), seconds(5), clock);
  auto [enc, end_enc] = contextWithDeadlineReserve(lookup, seconds(2), clock);
  EXPECT_EQ(*enc.Deadline() - clock.Monotonic(), seconds(3));
  // 1.5 s left with a 2 s reserve: 10 ms.
  auto [short_ctx, end_short] =
      Context::WithTimeout(Context::Background(), milliseconds(1500), clock);
  auto [tiny, end_tiny] = contextWithDeadlineReserve(short_ctx, seconds(2), clock);
  EXPECT_EQ(*tiny.Deadline() - clock.Monotonic(), milliseconds(10));
  // No deadline, or no reserve: only cancellation is added.
  auto [plain, end_plain] = contextWithDeadlineReserve(Context::Background(), seconds(2), clock);
  EXPECT_FALSE(plain.Deadline());
  auto [same, end_same] = contextWithDeadlineReserve(lookup, Duration::zero(), clock);
  EXPECT_EQ(same.Deadline(), lookup.Deadline());
  for (auto* f : {&end_lookup, &end_enc, &end_short, &end_tiny, &end_plain, &end_same}) (*f)();
}

}  // namespace
}  // namespace velto::controldns::testing
