/*
 * Tests how the service finds the public addresses a VPN connection leaves by. Reply parsing and
 * the choice of URLs and targets are checked first as plain functions. ExitIPTest then runs whole
 * probes over a fake engine whose dialer relays streams to an HTTPS backend on loopback; holding,
 * hooking and counting the opens steers a probe's timing. Probes run on other threads, so results
 * are polled from the published live status. ExitIPWireGuardTest repeats the work with real
 * sockets bound to an interface in a network namespace.
 */
#include "control/service/exit_ip.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <mutex>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sentinels.h"
#include "base/task_group.h"
#include "stream/stream.h"
#include "stream/upstream_revision.h"
#include "support/backed_service_fixture.h"
#include "support/dns_servers.h"
#include "support/fake_tunnel_dialer.h"
#include "support/io_loop.h"
#include "support/netns.h"
#include "support/wait.h"

namespace velto::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Eventually;
using testing::FakeRuntime;
namespace fakecap = testing::fakecap;

// The .test domain is reserved and has no public names, so a lookup that slipped past the doubles
// would find no real host.
constexpr std::string_view kEcho4 = "echo4.velto.test";
constexpr std::string_view kEcho6 = "echo6.velto.test";

// The whole status is compared as JSON text, so a family without an address shows as a missing
// key. "none" means that no status is published at all.
std::string Text(const std::optional<state::VPNExitIPStatus>& s) {
  return s ? json::Marshal(*s) : "none";
}

// ---- the pure pieces ----

TEST(ExitIPReplyTest, BothFormsAndWhatCounts) {
  struct Case {
    const char* where;
    std::string body;
    bool ipv6 = false;
    bool backend = false;
    std::string want;  // the address, or the error's text
    bool ok = true;
  };
  const std::string bad_family = errExitIPInvalidFamily.Message();
  std::string at256 = R"({"ip":"9.9.9.9"})";
  // The JSON is 16 characters long and is filled up with 240 spaces. Trailing blanks are legal
  // JSON, so the 256 and 257 byte rows carry the same valid answer and differ only in size.
  at256.resize(256, ' ');
  const std::vector<Case> cases = {
      {"echo form", R"({"ip":"9.9.9.9"})", false, false, "9.9.9.9"},
      {"backend form reads data.ip", R"({"code":"0","data":{"ip":" 9.9.9.9 "}})", false, true,
       "9.9.9.9"},
      {"backend form ignores a top-level ip", R"({"ip":"9.9.9.9"})", false, true, bad_family,
       false},
      {"IPv6 in canonical text", R"({"ip":"2620:00fe:0:0::FE"})", true, false, "2620:fe::fe"},
      {"256 bytes pass", at256, false, false, "9.9.9.9"},
      {"257 bytes are too large", at256 + " ", false, false, "exit IP response is too large",
       false},
      {"private", R"({"ip":"10.1.2.3"})", false, false, bad_family, false},
      {"documentation", R"({"ip":"203.0.113.5"})", false, false, bad_family, false},
      {"IPv6 documentation", R"({"ip":"2001:db8::1"})", true, false, bad_family, false},
      {"IPv4 in an IPv6 probe", R"({"ip":"9.9.9.9"})", true, false, bad_family, false},
      {"IPv6 in an IPv4 probe", R"({"ip":"2620:fe::fe"})", false, false, bad_family, false},
      {"IPv4-mapped", R"({"ip":"::ffff:9.9.9.9"})", true, false, bad_family, false},
      {"a zone", R"({"ip":"2620:fe::fe%eth0"})", true, false, bad_family, false},
      {"no address", R"({})", false, false, bad_family, false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = parseVPNExitIPReply(c.body, c.ipv6, c.backend);
    ASSERT_EQ(r.has_value(), c.ok) << c.where << ": " << (r ? *r : r.error().Message());
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.where;
  }
  // Not JSON, or the wrong type: the decoder's own error.
  EXPECT_FALSE(parseVPNExitIPReply("not json", false, false));
  EXPECT_FALSE(parseVPNExitIPReply(R"({"ip":7})", false, false));
  EXPECT_FALSE(parseVPNExitIPReply(R"({"data":"9.9.9.9"})", false, true));
  // The body is a good address, yet the HTTP status decides first.
  Result<std::string> status = vpnExitIPFromReply(500, R"({"ip":"9.9.9.9"})", false, false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "exit IP probe returned HTTP 500");
}

TEST(ExitIPBackendURLTest, OnlyHTTPSBasesWithAHostAndAUsablePort) {
  struct Case {
    const char* base;
    const char* url;  // empty: no backend target
    const char* target;
  };
  // A base without a scheme is read as https, trailing slashes go, and the port defaults to 443. A
  // base path stays in the URL but not in the dial target: the third row keeps /base in the URL
  // and dials [2001:db8::5]:444. Another scheme, a user, a query, a fragment or a port outside 1
  // to 65535 gives no backend target.
  const std::vector<Case> cases = {
      {"https://api.velto.test", "https://api.velto.test/api/utils/user-ip-info",
       "api.velto.test:443"},
      {"api.velto.test:8443//", "https://api.velto.test:8443/api/utils/user-ip-info",
       "api.velto.test:8443"},
      {"https://[2001:db8::5]:444/base/", "https://[2001:db8::5]:444/base/api/utils/user-ip-info",
       "[2001:db8::5]:444"},
      {"http://api.velto.test", "", ""},
      {"https://api.velto.test/?q=1", "", ""},
      {"https://user@api.velto.test", "", ""},
      {"https://api.velto.test:0", "", ""},
      {"https://api.velto.test:65536", "", ""},
      {"https://api.velto.test/#frag", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<vpnExitIPBackendTarget> t = vpnExitIPBackendTargetForBase(c.base);
    EXPECT_EQ(t ? t->url : "", c.url) << c.base;
    EXPECT_EQ(t ? t->target : "", c.target) << c.base;
  }
}

TEST(ExitIPTargetTest, TheTunnelOpensOnlyTheProbesOwnTargets) {
  // Prints address type, host and port. Type 3 goes with a host name here; the address targets
  // further down have type 1 for IPv4 and 4 for IPv6.
  auto echo = [](std::string_view address) {
    Result<protocol::TargetAddr> t = vpnExitIPEchoTarget(address, kEcho4, kEcho6);
    return t ? Sprintf("%d %s %d", t->AddrType, t->Host, t->Port) : t.error().Message();
  };
  EXPECT_EQ(echo("echo4.velto.test:443"), "3 echo4.velto.test 443");
  EXPECT_EQ(echo("echo6.velto.test:443"), "3 echo6.velto.test 443");
  // The match is exact in port and in letter case, so the tunnel opens nothing but the two echo
  // hosts on 443.
  EXPECT_EQ(echo("echo4.velto.test:80"), "unexpected exit IP probe target");
  EXPECT_EQ(echo("ECHO4.velto.test:443"), "unexpected exit IP probe target");
  EXPECT_EQ(echo("other.velto.test:443"), "unexpected exit IP probe target");
  EXPECT_EQ(echo("no-port"), "unexpected exit IP probe target");
  Result<protocol::TargetAddr> unset = vpnExitIPEchoTarget(":443", "", "");
  EXPECT_FALSE(unset);

  // The base has capitals, but the target is stored in lower case, which is why the lower-case
  // address below matches.
  const vpnExitIPBackendTarget b = *vpnExitIPBackendTargetForBase("https://API.velto.test:8443");
  auto backend = [&](std::string_view address) {
    Result<std::pair<std::string, int>> t = vpnExitIPBackendDialTarget(address, b);
    return t ? Sprintf("%s %d", t->first, t->second) : t.error().Message();
  };
  EXPECT_EQ(backend("api.velto.test:8443"), "api.velto.test 8443");
  EXPECT_EQ(backend("api.velto.test:443"), "unexpected exit IP backend target");
  EXPECT_EQ(backend("echo4.velto.test:8443"), "unexpected exit IP backend target");
  // This target is made by hand because the base parser already refuses port 0. Address and target
  // agree, so the call gets as far as the port check.
  EXPECT_EQ(vpnExitIPBackendDialTarget("h:0", {.host = "h", .port = "0"}).error().Message(),
            "invalid exit IP backend port");
  EXPECT_EQ(vpnExitIPBackendAddrTarget("9.9.9.10", 8443, false)->AddrType, 1);
  EXPECT_EQ(vpnExitIPBackendAddrTarget("2620:fe::9", 8443, true)->AddrType, 4);
  EXPECT_EQ(vpnExitIPBackendAddrTarget("10.0.0.1", 8443, false).error().Message(),
            "tunnel DNS returned an invalid API address family");
  EXPECT_EQ(vpnExitIPBackendAddrTarget("9.9.9.10", 8443, true).error().Message(),
            "tunnel DNS returned an invalid API address family");

  // Two of the five entries stay, in their given order. Port 5353, a host name in place of an
  // address and plain text are dropped without an error.
  const std::vector<dnsEndpoint> eps = vpnExitIPDNSEndpoints(
      {"10.77.0.1:53", "[fd00::53]:53", "10.77.0.2:5353", "dns.velto.test:53", "bogus"});
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].address, "10.77.0.1:53");
  EXPECT_FALSE(eps[0].ipv6);
  EXPECT_EQ(eps[1].address, "[fd00::53]:53");
  EXPECT_TRUE(eps[1].ipv6);
}

// ---- the veltovpn road: tunnel streams reach the test backend on loopback ----

// Suspends until `gate` ends (true) or ctx does (false).
asio::awaitable<bool> WaitGate(Context ctx, Context gate) {
  // The dialer's gate starts out ended, so an open that nobody holds passes without suspending.
  if (gate.Done()) co_return true;
  // A child of ctx that the gate cancels as well, so the sleep below wakes when either one ends.
  // The hour is merely an upper bound on the wait.
  auto [both, cancel] = Context::WithCancel(ctx);
  CancelRegistration reg = gate.OnCancel([c = cancel] { c(); });
  Status slept = co_await SleepFor(both, SystemClock::Default(), std::chrono::hours(1));
  (void)slept;
  reg.Stop();
  cancel();
  // The sleep's status cannot tell which side woke it, so both are asked. If both have ended, ctx
  // wins and the answer is false.
  co_return gate.Done() && !ctx.Done();
}

// What the tunnel does with a stream, done with a TCP connection to a loopback port.
class LoopbackStream final : public stream::Session {
 public:
  // The counter is shared with the dialer, so a relay that outlasts the dialer still has a valid
  // counter to lower.
  LoopbackStream(uint16_t port, std::shared_ptr<std::atomic<int>> running)
      : port_(port), running_(std::move(running)) {}

  asio::awaitable<Status> Run(Context ctx, std::shared_ptr<stream::Conn> conn) override {
    // Raised before the first wait and lowered at the single exit, so tests can take 0 to mean
    // that no relay is left. An early co_return between the two would leave the count too high.
    running_->fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    // Opened before Close can see it: Close reads the descriptor from another thread.
    auto sock = std::make_shared<tcp::socket>(ex, tcp::v4());
    {
      // Close takes the same lock to find the socket. The local pointer keeps the socket alive for
      // the two copy loops.
      std::lock_guard lk(mu_);
      sock_ = sock;
    }
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    Status st = co_await Bind(ctx, sock->async_connect(ep, asio::deferred));
    if (st) {
      // One task for each direction, and Run waits for both. How the copying ends is not reported:
      // Run returns the outcome of the connect.
      TaskGroup g(ctx);
      g.Spawn(ex, Up(g.context(), conn, sock));
      g.Spawn(ex, Down(g.context(), sock, conn));
      (void)co_await g.Wait();
    }
    running_->fetch_sub(1);
    co_return st;
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    // Shutdown, not close: it ends reads and writes that are under way while the descriptor stays
    // valid for the tasks still using it. Before Run has stored a socket there is nothing to do.
    if (sock_) (void)::shutdown(sock_->native_handle(), SHUT_RDWR);
    return {};
  }
  stream::BindAddress BindAddr() const override { return {}; }

 private:
  // Carries the request towards the backend. When it ends, it closes just the sending half, so the
  // backend sees the end of the request while Down can still bring the answer.
  static asio::awaitable<void> Up(Context ctx, std::shared_ptr<stream::Conn> from,
                                  std::shared_ptr<tcp::socket> to) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      Result<size_t> n = co_await from->Read(ctx, buf);
      if (!n) break;
      Result<size_t> w =
          co_await Bind(ctx, asio::async_write(*to, asio::buffer(buf.data(), *n), asio::deferred));
      if (!w) break;
    }
    (void)::shutdown(to->native_handle(), SHUT_WR);
  }
  // Carries the answer back. CloseWrite at the end tells the reader that nothing more will come,
  // without cutting off what the reader may still send.
  static asio::awaitable<void> Down(Context ctx, std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<stream::Conn> to) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      Result<size_t> n =
          co_await Bind(ctx, from->async_read_some(asio::buffer(buf), asio::deferred));
      if (!n) break;
      Result<size_t> w = co_await to->Write(ctx, std::span<const uint8_t>(buf.data(), *n));
      if (!w) break;
    }
    (void)to->CloseWrite();
  }

  const uint16_t port_;
  std::shared_ptr<std::atomic<int>> running_;
  std::mutex mu_;
  std::shared_ptr<tcp::socket> sock_;
};

// The tunnel's stream dialer: every stream reaches the test backend's first listener. It keeps
// the targets it was asked for, tells its upstream revision, runs a hook inside each open and
// can hold opens until released.
class TestTunnelDialer final : public stream::Dialer, public stream::UpstreamRevisionReporter {
 public:
  explicit TestTunnelDialer(uint16_t port) : port_(port) {
    // An ended context means an open gate. Ending it here lets streams through until a test calls
    // Hold.
    auto [open, release] = Context::WithCancel(Context::Background());
    release();
    gate_ = open;
  }

  asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override {
    std::function<void()> hook;
    Context gate;
    {
      // Hook and gate are copied under the lock and used after it is dropped. Hooks call OnOpen,
      // which takes the same lock, so running them inside this block would deadlock.
      std::lock_guard lk(mu_);
      // Noted before the hook and the gate, so the count includes streams that are still held.
      // Tests use it to tell that a probe has reached its opens.
      opened_.push_back(Sprintf("%d %s %d", target.AddrType, target.Host, target.Port));
      hook = on_open_;
      gate = gate_;
    }
    if (hook) hook();
    // A false result means that ctx ended during the hold. The open then fails and no relay is
    // made.
    if (!co_await WaitGate(ctx, gate)) co_return Fail(ctx.Err() ? ctx.Err() : ErrCanceled);
    co_return std::shared_ptr<stream::Session>(std::make_shared<LoopbackStream>(port_, running));
  }
  uint64_t UpstreamRevision() const override { return revision.load(); }

  // Puts a new gate in place for later opens. An open that has already copied the old gate is not
  // affected.
  void Hold() {
    std::lock_guard lk(mu_);
    std::tie(gate_, release_) = Context::WithCancel(Context::Background());
  }
  // Does nothing before the first Hold. The gate then stays open, so later streams pass too until
  // Hold is called again.
  void Release() {
    std::lock_guard lk(mu_);
    if (release_) (*release_)();
  }
  void OnOpen(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_open_ = std::move(fn);
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  size_t OpenedCount() { return Opened().size(); }

  std::atomic<uint64_t> revision{0};
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);

 private:
  const uint16_t port_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::function<void()> on_open_;
  Context gate_;
  std::optional<CancelFunc> release_;
};

using VeltoVPNEngine =
    fakecap::Mix<fakecap::StreamDialer, fakecap::TunnelLookup, fakecap::NetworkConfig,
                 fakecap::UpstreamRevision, fakecap::TunnelTCPPreferred, fakecap::NetworkRefresh>;

// Both echo services answer with public addresses of their family.
const std::string kEchoBoth = R"({"routes": {"ip_echo": [
    {"host": "echo4.velto.test", "body": {"ip": "9.9.9.9"}},
    {"host": "echo6.velto.test", "body": {"ip": "2620:fe::fe"}}]}})";

// Builds a connected runtime by hand instead of running a connect, so a test decides when the
// first probe starts and which watchers exist. Start must be called first, since the engine, the
// dialer and the runtime are made there.
class ExitIPTest : public ::testing::Test {
 protected:
  // api_base: the connection's API base URL; empty: the backend's first listener.
  void Start(const std::string& script, bool ipv6 = true, std::string api_base = "") {
    ASSERT_TRUE(b.StartBackend(script));
    ServiceOptions o = b.Options();
    o.exitIPEchoHostIPv4 = std::string(kEcho4);
    o.exitIPEchoHostIPv6 = std::string(kEcho6);
    ASSERT_TRUE(b.f.Start(std::move(o)));
    {
      std::lock_guard lk(b.f.controller->mu);
      b.f.controller->status.TunnelState = "connected";
      b.f.controller->status.TunnelKind = "veltovpn";
    }
    // Has to be the same listener as BaseURL(0) below, because the dialer sends streams there
    // whatever target was asked for.
    dialer = std::make_shared<TestTunnelDialer>(b.backend->https_ports().at(0));
    engine = std::make_shared<VeltoVPNEngine>();
    {
      std::lock_guard lk(engine->mu);
      engine->tunnel_dialer = dialer;
      // The fake tunnel DNS answer. It has to be a public address to be accepted, and it shows up
      // in the list of opened targets although the stream really goes to loopback.
      engine->lookup_answer = {"9.9.9.10"};
      engine->network_config.Addresses = {"10.8.0.2/32"};
      if (ipv6) engine->network_config.Addresses.push_back("fd00:8::2/128");
    }
    rt = std::make_shared<runtimeState>();
    rt->protocol = "veltovpn";
    rt->apiBaseURL = api_base.empty() ? b.backend->BaseURL(0) : api_base;
    rt->runtime = engine;
    // The end of this context stands for the end of the connection.
    std::tie(rt->ctx, end_connection) = Context::WithCancel(Context::Background());
    b.svc().runtimes().setRuntime(rt);
  }

  std::string ExitIPs() { return Text(b.svc().status().LiveStatus().VPNExitIPs); }
  bool WaitFor(const std::string& want) {
    return Eventually([&] { return ExitIPs() == want; });
  }
  // The probe's tunnel targets, and the requests that reached each source.
  size_t EchoRequests() { return b.Requests("ip_echo").size(); }
  uint64_t Revision() {
    std::lock_guard lk(engine->mu);
    return engine->upstream_revision;
  }
  // The engine and the dialer each report a revision, and a switch has to show in both.
  void MoveUpstream() {
    {
      std::lock_guard lk(engine->mu);
      ++engine->upstream_revision;
    }
    ++dialer->revision;
  }
  // The subscribers are copied under the lock and called without it, so a callback is free to read
  // the engine's state, which needs the same lock.
  void FirePreferredChange() {
    std::map<int, std::function<void()>> subs;
    {
      std::lock_guard lk(engine->mu);
      subs = engine->preferred_subscribers;
    }
    for (auto& [id, fn] : subs) fn();
  }
  // Copies first and calls later for the same reason; the callbacks run on the test's own thread.
  void FireRefresh() {
    std::map<int, std::function<void()>> subs;
    {
      std::lock_guard lk(engine->mu);
      subs = engine->refresh_subscribers;
    }
    for (auto& [id, fn] : subs) fn();
  }
  // Counts both kinds of watcher together. Tests wait for 2 before firing anything, because an
  // event that comes before the subscription reaches nobody.
  size_t Subscribers() {
    std::lock_guard lk(engine->mu);
    return engine->refresh_subscribers.size() + engine->preferred_subscribers.size();
  }

  testing::BackedServiceFixture b;
  std::shared_ptr<TestTunnelDialer> dialer;
  std::shared_ptr<VeltoVPNEngine> engine;
  std::shared_ptr<runtimeState> rt;
  CancelFunc end_connection;
};

const std::string kBoth = R"({"ipv4":"9.9.9.9","ipv6":"2620:fe::fe","checking":false})";

TEST_F(ExitIPTest, AFullProbeShowsCheckingWithoutAddressesThenBoth) {
  Start(kEchoBoth);
  // With the opens held the probe cannot finish, so the state in between can be read without a
  // race.
  dialer->Hold();
  // The flag picks the mode: false probes the tunnel's families in full, true asks for those still
  // without an address. "checking" is published before the call returns, so the next line need not
  // wait.
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  EXPECT_EQ(ExitIPs(), R"({"checking":true})");
  dialer->Release();
  ASSERT_TRUE(WaitFor(kBoth)) << ExitIPs();

  std::vector<std::string> opened = dialer->Opened();
  // The two families are probed side by side, so the order of their opens is not fixed.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"3 echo4.velto.test 443", "3 echo6.velto.test 443"}));
  for (const testing::BackendRequest& r : b.Requests("ip_echo")) {
    EXPECT_EQ(r.query, "format=json");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "VeltoVPN");
    // The API version belongs to the backend's requests and must not go to the echo service.
    EXPECT_FALSE(r.Header("api-version"));
    // TLS names the echo host as well, although the stream really ended at a loopback port.
    EXPECT_EQ(r.sni, r.Header("Host"));
  }
  // The result can be published before the relays have wound down, so this has to wait.
  EXPECT_TRUE(Eventually([&] { return dialer->running->load() == 0; })) << "relays left running";
}

TEST_F(ExitIPTest, AMissingOnlyProbeKeepsTheKnownFamily) {
  // IPv6 fails at both sources at first: the echo answers 500, the backend an IPv4 address.
  Start(R"({"routes": {"ip_echo": [
      {"host": "echo4.velto.test", "body": {"ip": "9.9.9.9"}},
      {"host": "echo6.velto.test", "status": 500, "body": {}}],
      "user_ip_info": {"body": {"data": {"ip": "9.9.9.11"}}}}})");
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  ASSERT_TRUE(WaitFor(R"({"ipv4":"9.9.9.9","checking":false})")) << ExitIPs();
  // Opens up to here belong to the first probe. The later check looks at what came after this
  // index.
  const size_t before = dialer->OpenedCount();

  ASSERT_TRUE(b.backend->SetScript(kEchoBoth));
  dialer->Hold();
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, true);
  // The known IPv4 stays published while IPv6 is being asked.
  EXPECT_EQ(ExitIPs(), R"({"ipv4":"9.9.9.9","checking":true})");
  dialer->Release();
  ASSERT_TRUE(WaitFor(kBoth)) << ExitIPs();
  std::vector<std::string> opened = dialer->Opened();
  EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()),
            std::vector<std::string>{"3 echo6.velto.test 443"});

  // Both known: a missing-only request has nothing to do.
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, true);
  // Read at once and without waiting: with no family to ask for, the status does not even turn to
  // "checking".
  EXPECT_EQ(ExitIPs(), kBoth);
}

TEST_F(ExitIPTest, RequestsDuringAProbeLeaveOnePendingProbeAndFullWins) {
  Start(kEchoBoth);
  dialer->Hold();
  // The first request runs and is held; the other three arrive meanwhile and fold into one pending
  // probe. That one stays full although a missing-only request comes last. Two families times two
  // full probes make four opens. A missing-only follow-up would have stopped at two, since both
  // addresses were known by then.
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, true);
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, true);
  // Both opens of the running probe are in before the release, so the later count of 4 starts from
  // a known 2.
  ASSERT_TRUE(Eventually([&] { return dialer->OpenedCount() == 2; }));
  dialer->Release();
  // The first probe found both, so only a full probe opens streams again: two more, no more.
  ASSERT_TRUE(Eventually([&] { return dialer->OpenedCount() == 4 && ExitIPs() == kBoth; }))
      << dialer->OpenedCount() << " " << ExitIPs();
  EXPECT_TRUE(Eventually([&] { return EchoRequests() == 4; })) << EchoRequests();
}

TEST_F(ExitIPTest, AFailingEchoFallsBackToTheBackendWithItsAPIVersion) {
  Start(R"({"routes": {"ip_echo": {"status": 500, "body": {}},
      "user_ip_info": {"body": {"code": "0", "data": {"ip": "9.9.9.11"}}}}})",
        /*ipv6=*/false);
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  ASSERT_TRUE(WaitFor(R"({"ipv4":"9.9.9.11","checking":false})")) << ExitIPs();
  // The backend's host was looked up through the tunnel and opened as an address target.
  EXPECT_EQ(dialer->Opened(),
            (std::vector<std::string>{"3 echo4.velto.test 443",
                                      Sprintf("1 9.9.9.10 %d", b.backend->https_ports().at(0))}));
  EXPECT_EQ(engine->log.Count("TunnelLookupIP api1.velto.test false"), 1);
  std::vector<testing::BackendRequest> backend = b.Requests("user_ip_info");
  ASSERT_EQ(backend.size(), 1u);
  EXPECT_EQ(backend[0].Header("api-version"), "v1.0");
  EXPECT_EQ(backend[0].Header("Accept"), "application/json");
  // The stream was opened by address, but TLS still carries the host name, which the certificate
  // check needs.
  EXPECT_EQ(backend[0].sni, "api1.velto.test");
}

TEST_F(ExitIPTest, RepliesThatDoNotCountLeaveTheFamilyEmpty) {
  Start("", /*ipv6=*/false, "http://api1.velto.test");  // only the echo answers
  struct Case {
    const char* where;
    std::string rule;
    std::string want;
  };
  const std::string none = R"({"checking":false})";
  const std::vector<Case> cases = {
      {"256 bytes", R"({"body": {"ip": "9.9.9.9"}, "pad_to": 256})",
       R"({"ipv4":"9.9.9.9","checking":false})"},
      {"257 bytes", R"({"body": {"ip": "9.9.9.9"}, "pad_to": 257})", none},
      {"a private address", R"({"body": {"ip": "192.168.1.2"}})", none},
      {"a documentation address", R"({"body": {"ip": "198.51.100.7"}})", none},
      {"the other family", R"({"body": {"ip": "2620:fe::fe"}})", none},
      {"a redirect is the final answer",
       R"([{"status": 302, "headers": {"Location": "https://echo4.velto.test/?format=json"},
            "times": 1}, {"body": {"ip": "9.9.9.9"}}])",
       none},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(b.backend->SetScript(R"({"routes": {"ip_echo": )" + c.rule + "}}"));
    const size_t before = EchoRequests();
    b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
    // "checking" is already false from the row before, so the new request has to be seen as well.
    // The count must be exactly one more; a followed redirect would make it two.
    ASSERT_TRUE(Eventually([&] {
      return EchoRequests() == before + 1 &&
             ExitIPs().find("\"checking\":false") != std::string::npos;
    })) << c.where;
    EXPECT_EQ(ExitIPs(), c.want) << c.where;
  }
  EXPECT_EQ(b.Requests("user_ip_info").size(), 0u) << "an http base URL gives no backend target";
}

TEST_F(ExitIPTest, AnUpstreamSwitchWhileTheStreamOpensIsDroppedAndProbedAgain) {
  Start(kEchoBoth, /*ipv6=*/false);
  // This call probes and also subscribes to network refreshes. Together with the upstream watch
  // started next, that makes the two subscribers waited for below.
  b.svc().connectHost().startVPNExitIPProbeAndWatchNetworkRefresh(rt);
  ASSERT_TRUE(WaitFor(R"({"ipv4":"9.9.9.9","checking":false})")) << ExitIPs();
  b.svc().connectHost().watchVPNExitIPUpstreamChanges(rt);
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 2; }));

  // The next stream opens while the upstream moves; the watch hears of the switch at once.
  dialer->OnOpen([this] {
    // The hook takes itself out first, or the repeated probe would move the upstream again and be
    // dropped in its turn. The dialer runs its own copy, so replacing the stored one here does no
    // harm.
    dialer->OnOpen(nullptr);
    MoveUpstream();
    FirePreferredChange();
  });
  dialer->Hold();
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  ASSERT_TRUE(Eventually([&] { return dialer->OpenedCount() == 2; }));
  // Once the probe is let go its answer is dropped, and the upstream watch probes again.
  dialer->Release();
  // The first open was the probe that settled, the second the dropped one, and the third is the
  // repeat.
  ASSERT_TRUE(Eventually([&] { return dialer->OpenedCount() == 3; })) << dialer->OpenedCount();
  ASSERT_TRUE(WaitFor(R"({"ipv4":"9.9.9.9","checking":false})")) << ExitIPs();
  EXPECT_EQ(EchoRequests(), 3u) << "the dropped probe's answer did come back";
  // The upstream moved once, so the hook did not run for the repeat.
  EXPECT_EQ(Revision(), 1u);
}

// A family task that throws fails the probe, which says so in the log: it publishes no
// observation of its own (the families known before a missing-only probe stay), and the next
// probe runs as ever.
TEST_F(ExitIPTest, AFamilyThatThrowsFailsTheProbe) {
  Start(R"({"routes": {"ip_echo": [
      {"host": "echo4.velto.test", "body": {"ip": "9.9.9.9"}},
      {"host": "echo6.velto.test", "status": 500, "body": {}}],
      "user_ip_info": {"status": 404, "body": {}}}})");
  // This leaves IPv4 known and IPv6 missing, so the missing-only probe below has one family to ask
  // and its first open is the one that throws.
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  ASSERT_TRUE(WaitFor(R"({"ipv4":"9.9.9.9","checking":false})")) << ExitIPs();

  dialer->OnOpen([this] {
    dialer->OnOpen(nullptr);
    throw std::runtime_error("dialer fault");
  });
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, true);
  // The log line is waited for first. The expected status is the same text as before the probe, so
  // polling the status alone could succeed too early.
  ASSERT_TRUE(b.WaitForLog("WARN exit IP probe failed: task ended by an exception: dialer fault"));
  EXPECT_TRUE(WaitFor(R"({"ipv4":"9.9.9.9","checking":false})")) << ExitIPs();

  ASSERT_TRUE(b.backend->SetScript(kEchoBoth));
  // The failed probe must not block the next one: this request has to run and find IPv6.
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, true);
  EXPECT_TRUE(WaitFor(kBoth)) << ExitIPs();
  EXPECT_EQ(b.CountLog("WARN exit IP probe failed: task ended by an exception: dialer fault"), 1);
}

// The tunnel client tells no upstream revision, only its failover counters: a stream that opens
// while its TCP failover count moves came through neither upstream and its answer is dropped;
// once the count holds, the answer is kept under it.
TEST_F(ExitIPTest, ADialerWithOnlyFailoverCountersIsReadThroughItsTCPFailoverCount) {
  Start(kEchoBoth, /*ipv6=*/false);
  // The loop is local to this test while the fixture lives longer. That is why the test closes the
  // service itself at the end, before the loop goes away.
  testing::IoLoop io;
  auto tunnel = std::make_shared<testing::FakeTunnelDialer>(io.executor());
  tunnel->Map(std::string(kEcho4) + ":443", b.backend->https_ports().at(0));
  tunnel->Streams().SetFallback(
      [this, t = tunnel.get()](Context ctx, const testing::StreamDial& call) {
        // Every open finds the tunnel failed over once, to its second candidate; the runtime's
        // revision follows the count.
        t->SetFailoverStats({2, 2, 1}, {});
        {
          // The second open sets the same numbers again, so nothing moves during it. That is what
          // lets the second probe's answer count.
          std::lock_guard lk(engine->mu);
          engine->upstream_revision = 1;
        }
        return t->Dial(std::move(ctx), call.target);
      });
  {
    std::lock_guard lk(engine->mu);
    engine->tunnel_dialer = tunnel;
  }

  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  ASSERT_TRUE(WaitFor(R"({"checking":false})")) << ExitIPs();
  EXPECT_EQ(EchoRequests(), 1u) << "the dropped probe's answer did come back";

  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  ASSERT_TRUE(WaitFor(R"({"ipv4":"9.9.9.9","checking":false})")) << ExitIPs();
  EXPECT_EQ(EchoRequests(), 2u);
  // Two targets for two probes: the dropped answer did not send the first probe on to another
  // stream.
  EXPECT_EQ(tunnel->Targets().size(), 2u);
  (void)b.Close();
}

TEST_F(ExitIPTest, RefreshesDuringAProbeGiveOneMissingOnlyProbeAfterIt) {
  // IPv6 never answers, so every missing-only probe has one family to ask.
  Start(R"({"routes": {"ip_echo": [
      {"host": "echo4.velto.test", "body": {"ip": "9.9.9.9"}},
      {"host": "echo6.velto.test", "status": 404, "body": {}}],
      "user_ip_info": {"status": 404, "body": {}}}})");
  dialer->Hold();
  b.svc().connectHost().startVPNExitIPProbeAndWatchNetworkRefresh(rt);
  ASSERT_TRUE(Eventually([&] { return dialer->OpenedCount() == 2; }));
  // The first probe is still held, so these three have to wait and are answered together by one
  // follow-up.
  for (int i = 0; i < 3; ++i) FireRefresh();
  dialer->Release();
  // The first probe and then one missing-only probe (IPv6 only, its two sources).
  ASSERT_TRUE(Eventually([&] {
    return dialer->OpenedCount() == 3 && ExitIPs() == R"({"ipv4":"9.9.9.9","checking":false})";
  })) << dialer->OpenedCount()
      << " " << ExitIPs();
  EXPECT_EQ(dialer->Opened().back(), "3 echo6.velto.test 443");

  // A refresh after it gives one more.
  FireRefresh();
  ASSERT_TRUE(Eventually([&] { return dialer->OpenedCount() == 4; }));
  (void)b.Close();
  // Checked after Close, when no worker is left that could still raise the count.
  EXPECT_EQ(dialer->OpenedCount(), 4u);
}

TEST_F(ExitIPTest, TheConnectionsEndStopsEveryWatcherAndDropsPendingProbes) {
  Start(kEchoBoth);
  dialer->Hold();
  b.svc().connectHost().startVPNExitIPProbeAndWatchNetworkRefresh(rt);
  b.svc().connectHost().watchVPNExitIPUpstreamChanges(rt);
  ASSERT_TRUE(Eventually([&] { return dialer->OpenedCount() == 2 && Subscribers() == 2; }));
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt,
                                                              false);  // pending behind the first
  // Ends the runtime's context. The held opens wake through WaitGate and fail without making a
  // relay, which is why no request reaches the echo service.
  end_connection();
  // Both watchers end and unsubscribe; the held probe ends with the connection.
  ASSERT_TRUE(Eventually([&] { return Subscribers() == 0; }));
  ASSERT_TRUE(Eventually([&] { return dialer->running->load() == 0; }));
  // Opens the gate after the end, so that a probe wrongly left pending could get through and be
  // counted.
  dialer->Release();
  b.svc().connectHost().startVPNExitIPProbeWithMode(
      rt, false);  // refused: the connection ended
  (void)b.Close();
  EXPECT_EQ(dialer->OpenedCount(), 2u) << "the pending probe was dropped";
  EXPECT_EQ(EchoRequests(), 0u);
}

TEST_F(ExitIPTest, CloseLeavesNoWorkerOrRelayBehind) {
  // The echo service takes the requests and does not answer, so both relays are still busy when
  // Close is called.
  Start(R"({"routes": {"ip_echo": {"action": "hang"}}})");
  b.svc().connectHost().startVPNExitIPProbeAndWatchNetworkRefresh(rt);
  b.svc().connectHost().watchVPNExitIPUpstreamChanges(rt);
  // Both requests reached the echo service through their relays, which now wait for answers.
  ASSERT_TRUE(Eventually([&] { return EchoRequests() == 2 && dialer->running->load() == 2; }));
  ASSERT_TRUE(b.Close());  // returns only once every worker has ended
  // Read without waiting: Close itself has to have waited for the relays.
  EXPECT_EQ(dialer->running->load(), 0);
  EXPECT_EQ(Subscribers(), 0u);
  // After Close a request must be ignored, so the count below stays at the two opens from before.
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  EXPECT_EQ(dialer->OpenedCount(), 2u);
}

// ---- the WireGuard road, in a namespace with an interface named like the tunnel ----

using WireGuardEngine = fakecap::Mix<fakecap::Name, fakecap::DNSServers, fakecap::NetworkConfig>;

// "connected on <the device the socket is bound to>", or the dial's error.
asio::awaitable<std::string> DialText(http::StreamDialer d, asio::any_io_executor ex) {
  Result<http::StreamSocket> s =
      co_await d(Context::Background(), ex, "tcp", "echo4.velto.test:443");
  if (!s) co_return s.error().Message();
  char device[IFNAMSIZ] = {};
  socklen_t len = sizeof device;
  // The kernel itself names the device the socket is bound to. The text thus proves the binding
  // and not merely that the address could be reached.
  if (getsockopt(s->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, &len) != 0) {
    co_return "connected, bound to nothing";
  }
  co_return "connected on " + std::string(device);
}

// The WireGuard engine offers no stream dialer, so the probe has to open its own sockets and bind
// them to the tunnel's interface. The network, the DNS server and the echo hosts are therefore
// real ones inside a private namespace.
class ExitIPWireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In its own namespace the test can use the name velto0 and ports 53 and 443 without meeting
    // anything on the host.
    auto ns = testing::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    netns = std::move(*ns);
    // A veth end has carrier only while its peer is up too, so both ends are brought up.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             // A veth pair stands in for a dummy device (not every kernel has one).
             {"ip", "link", "add", "velto0", "type", "veth", "peer", "name", "velto0peer"},
             {"ip", "addr", "add", "10.77.0.1/24", "dev", "velto0"},
             {"ip", "link", "set", "velto0peer", "up"},
             {"ip", "link", "set", "velto0", "up"}}) {
      ASSERT_TRUE(netns->Run(argv)) << argv[1];
    }
    // Port 443 is needed because the echo target has it fixed and no test dialer redirects the
    // stream here.
    auto backend = testing::TestBackend::Start({.https_listeners = 1,
                                                .plain_listeners = 0,
                                                .script = kEchoBoth,
                                                .listen_host = "10.77.0.1",
                                                .first_https_port = 443,
                                                .netns = netns.get()});
    ASSERT_TRUE(backend) << backend.error().Message();
    b.backend = std::move(*backend);
    auto dns = testing::DNSDouble::Start({.listen = "10.77.0.1",
                                          .udp_port = 53,
                                          .rules = R"({"echo4.velto.test": {"A": {"answers": [
                       {"type": "A", "data": "10.77.0.1", "ttl": 30}]}}})",
                                          .netns = netns.get()});
    ASSERT_TRUE(dns) << dns.error().Message();
    dnsd = std::move(*dns);
    b.env = std::make_unique<testing::BackendClientEnv>(*b.backend, b.f.clock);
    // The service's pool runs inside the namespace: threads made there live there, and with
    // them the probes' sockets.
    ASSERT_TRUE(testing::RunInNamespace(netns.get(), [&] {
      pool = std::make_unique<IoPool>(IoPool::Options{.threads = 2, .datagramThread = false});
      return Status{};
    }));
    ServiceOptions o = b.Options();
    o.ioPool = pool.get();
    // Called from the pool's threads, hence the lock. It notes each socket and agrees to it; an
    // error here would fail the dial.
    o.socketMark = [this](std::string_view network, std::string_view address, int) -> Status {
      std::lock_guard lk(marked_mu);
      marked.emplace_back(std::string(network) + " " + std::string(address));
      return {};
    };
    o.exitIPEchoHostIPv4 = std::string(kEcho4);
    o.exitIPEchoHostIPv6 = std::string(kEcho6);
    ASSERT_TRUE(b.f.Start(std::move(o)));
    {
      std::lock_guard lk(b.f.controller->mu);
      b.f.controller->status.TunnelState = "connected";
      b.f.controller->status.TunnelKind = "wireguard";
    }
  }

  std::unique_ptr<testing::NetNamespace> netns;
  std::unique_ptr<IoPool> pool;  // outlives the service
  testing::BackedServiceFixture b;
  std::unique_ptr<testing::DNSDouble> dnsd;
  // The sockets the service's mark hook ran on, "network address".
  std::mutex marked_mu;
  std::vector<std::string> marked;
};

TEST_F(ExitIPWireGuardTest, ATunnelWithoutIPv6ProbesIPv4OnlyThroughItsInterface) {
  auto engine = std::make_shared<WireGuardEngine>();
  engine->tunnel_name = "velto0";
  engine->tunnel_dns = {"10.77.0.1:53"};
  // There is no IPv6 address on the tunnel, so IPv6 must not be probed, nor even looked up.
  engine->network_config.Addresses = {"10.77.0.2/32"};
  auto rt = std::make_shared<runtimeState>();
  rt->protocol = "wireguard";
  rt->runtime = engine;
  b.svc().runtimes().setRuntime(rt);
  b.svc().connectHost().startVPNExitIPProbeWithMode(rt, false);
  ASSERT_TRUE(Eventually([&] {
    return Text(b.svc().status().LiveStatus().VPNExitIPs) == R"({"ipv4":"9.9.9.9","checking":false})";
  })) << Text(b.svc().status().LiveStatus().VPNExitIPs);
  std::vector<testing::DoubleQuery> queries = dnsd->Queries();
  // Exactly one query, of type 1, which is A: no AAAA query was sent and the second echo host was
  // not asked for.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "echo4.velto.test");
  EXPECT_EQ(queries[0].type, 1);
  // The daemon's mark went on the probe's own sockets: the tunnel DNS query and the fetch.
  std::lock_guard lk(marked_mu);
  EXPECT_NE(std::find(marked.begin(), marked.end(), "udp 10.77.0.1:53"), marked.end());
  EXPECT_NE(std::find(marked.begin(), marked.end(), "tcp 10.77.0.1:443"), marked.end());
}

TEST_F(ExitIPWireGuardTest, TheBoundDialNeedsTunnelDNSAndTheInterface) {
  // The dials must run on a thread inside the namespace, as velto0 and both servers exist only
  // there.
  testing::NamespaceLoop loop(netns.get());
  ASSERT_TRUE(loop.entered() == Error{}) << loop.entered().Message();
  // Makes a new dialer for each try and returns its outcome as text. The false asks for IPv4.
  auto dial = [&](std::string device, std::vector<std::string> dns) -> std::string {
    http::StreamDialer d = vpnExitIPBoundDialContext(std::move(device), dns, false, b.f.clock);
    return loop.Run(DialText(d, loop.strand()));
  };
  EXPECT_EQ(dial("velto0", {"10.77.0.1:53"}), "connected on velto0");
  EXPECT_EQ(dial("velto0", {}), "exit IP tunnel DNS is unavailable");
  // A server on another port than 53 is filtered out, so this ends like an empty list.
  EXPECT_EQ(dial("velto0", {"10.77.0.1:5353"}), "exit IP tunnel DNS is unavailable");
  EXPECT_EQ(dial("velto9", {"10.77.0.1:53"}), "exit IP tunnel interface is unavailable");
  // A hook that refuses fails the dial before anything is sent.
  http::StreamDialer refused =
      vpnExitIPBoundDialContext("velto0", {"10.77.0.1:53"}, false, b.f.clock,
                                [](std::string_view, std::string_view, int) -> Status {
                                  return Fail(Error::New("no mark"));
                                });
  // Taken before the refused dial, so an unchanged count shows that not even the DNS query was
  // sent.
  const size_t before = dnsd->Queries().size();
  // Looks for the hook's text inside the message, so wording added around it does not matter.
  EXPECT_NE(loop.Run(DialText(refused, loop.strand())).find("no mark"), std::string::npos);
  EXPECT_EQ(dnsd->Queries().size(), before);
}

}  // namespace
}  // namespace velto::control
