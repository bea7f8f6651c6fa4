// The tunnel client against the independent Python test node, over loopback: relaying, reuse,
// failover, keep-alive, watchdogs and close. Time-outs run on a FakeClock.
#include "engine/veltosocks/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/format.h"
#include "base/task_group.h"
#include "engine/veltosocks/session.h"
#include "harness.h"
#include "sockets/socketerr/socketerr.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "support/testnode.h"

namespace velto::veltosocks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace testing;
using velto::testing::LoopbackHTTPServer;
using velto::testing::TempDir;
using velto::testing::TestNode;
using velto::testing::TestNodeOptions;

const std::string kRequest = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";

// Whether the operation still runs, asked at once: each test arranges that only its next step
// (a fake-clock move, a close) could end it.
template <typename T>
bool Running(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : clients_) EXPECT_TRUE(io_.Run(c->Close()));
    clients_.clear();
  }

  // The node on its own defaults: what any test that starts one gets is what the client speaks.
  TestNode& StartNode(std::vector<std::string> faults = {}) {
    TestNodeOptions o;
    o.secret_key_hex = keys_.secret_hex;
    o.faults = std::move(faults);
    o.events_path = (dir_ / ("events" + std::to_string(nodes_.size()))).string();
    events_ = o.events_path;
    nodes_.push_back(std::make_unique<TestNode>(o));
    return *nodes_.back();
  }
  EndpointConfig Config(const TestNode& node, std::vector<std::string> candidates = {"127.0.0.1"}) {
    return LegacyConfig(keys_, node.port(), std::move(candidates));
  }
  std::shared_ptr<Client> MakeClient(EndpointConfig cfg) {
    Result<std::shared_ptr<Client>> c =
        NewLoggingClient(io_.executor(), std::move(cfg), clock_, &log_mu_, &logs_);
    EXPECT_TRUE(c) << c.error().Message();
    clients_.push_back(*c);
    return *c;
  }
  Result<std::shared_ptr<stream::Session>> Open(Client& c, int port,
                                                Context ctx = Context::Background()) {
    return io_.Run(c.OpenStream(ctx, Loopback(port)));
  }
  // Opens a stream to the HTTP server and relays one exchange through it.
  Status Exchange(Client& c, int port, std::shared_ptr<PipeConn> conn, bool* reused = nullptr) {
    Result<std::shared_ptr<stream::Session>> s = Open(c, port);
    if (!s) return Fail(s.error());
    if (reused) *reused = dynamic_cast<stream::ReuseReporter&>(**s).Reused();
    return io_.Run((*s)->Run(Context::Background(), conn));
  }
  int CountEvents(const std::string& needle) {
    int n = 0;
    for (std::string line : velto::testing::ReadLines(events_)) {
      std::erase(line, ' ');
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(log_mu_);
    return logs_;
  }

  NodeKeys keys_;
  TempDir dir_;
  FakeClock clock_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
  std::string events_;
  IoThreads io_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(ClientTest, RelaysHTTPThroughNodeAndReusesIdleStream) {
  TestNode& node = StartNode();
  LoopbackHTTPServer http("hello through the tunnel");
  std::shared_ptr<Client> c = MakeClient(Config(node));
  for (int i = 0; i < 3; ++i) {
    auto conn = std::make_shared<PipeConn>(kRequest);
    bool reused = false;
    Status st = Exchange(*c, http.port(), conn, &reused);
    ASSERT_TRUE(st) << i << ": " << st.error().Message();
    EXPECT_EQ(conn->received(), http.response());
    EXPECT_EQ(reused, i > 0);
  }
  ClientStats s = c->Stats();
  EXPECT_EQ(s.OpenedTotal, 1u);
  EXPECT_EQ(s.ReusedTotal, 2u);
  EXPECT_EQ(s.ReleasedTotal, 3u);
  EXPECT_EQ(s.ClosedTotal, 0u);
  EXPECT_EQ(s.PoolIdle, 1);
  EXPECT_EQ(s.StreamByStage["idle"], 1);
  EXPECT_EQ(s.ActiveStreams, 0);
  traffic::Totals t = c->TrafficTotals();
  EXPECT_TRUE(t.Available);
  EXPECT_EQ(t.Unit, "payload");
  EXPECT_EQ(t.Uploaded, 3 * kRequest.size());
  EXPECT_EQ(t.Downloaded, 3 * http.response().size());
  // One TCP connection carried all three: the first request with the auth header, the others
  // as bare targets; the ephemeral key switch was acknowledged once.
  EXPECT_EQ(CountEvents("\"event\":\"accepted\""), 1);
  EXPECT_EQ(CountEvents("\"uid\":4242"), 1);
  EXPECT_EQ(CountEvents("\"reused\":true"), 2);
  EXPECT_EQ(CountEvents("\"event\":\"ephemeral_ack\""), 1);
  EXPECT_EQ(http.requests(), 3);
}

// The upload seals whole chunks on a strand of its own while the download opens the echo on the
// stream's strand: every byte comes back once and in order, on a fresh stream and on the pooled
// one.
TEST_F(ClientTest, ALargeExchangeStreamsBothWaysAtOnceAndArrivesWhole) {
  TestNode& node = StartNode();
  std::shared_ptr<Client> c = MakeClient(Config(node));
  std::string request(1 << 20 | 12345, 0);
  for (size_t i = 0; i < request.size(); i++) request[i] = static_cast<char>(i * 7 % 251);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto conn = std::make_shared<PipeConn>(request, /*eof_after_request=*/true);
    Status st = Exchange(*c, node.echo_port(), conn);
    ASSERT_TRUE(st) << st.error().Message();
    const std::string got = conn->received();
    ASSERT_EQ(got.size(), request.size());
    EXPECT_TRUE(got == request) << "first difference at "
                                << std::mismatch(got.begin(), got.end(), request.begin()).first -
                                       got.begin();
  }
  EXPECT_EQ(c->Stats().ReusedTotal, 1u);
  EXPECT_EQ(c->TrafficTotals().Uploaded, 2 * request.size());
  EXPECT_EQ(c->TrafficTotals().Downloaded, 2 * request.size());
}

TEST_F(ClientTest, FailsOverFromRefusingCandidate) {
  TestNode& node = StartNode();
  LoopbackHTTPServer http("failover");
  // 127.0.0.2 and 127.0.0.3 hold the node's port without listening: those candidates refuse.
  ClosedTCP two("127.0.0.2", node.port()), three("127.0.0.3", node.port());
  ASSERT_NE(two.port(), 0);
  ASSERT_NE(three.port(), 0);
  std::shared_ptr<Client> c = MakeClient(Config(node, {"127.0.0.2", "127.0.0.1", "127.0.0.3"}));
  std::shared_ptr<ChangeQueue> changes = c->TCPPreferredChanges();
  ASSERT_TRUE(Exchange(*c, http.port(), std::make_shared<PipeConn>(kRequest)));
  FailoverStats f = c->TCPFailoverStats();
  EXPECT_EQ(f.candidates, 3);
  EXPECT_EQ(f.preferred, 2);
  EXPECT_EQ(f.failover_total, 1u);
  EXPECT_TRUE(changes->TryReceive());
  EXPECT_FALSE(changes->TryReceive());
  std::vector<std::string> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "INFO veltosocks tcp upstream switched candidate=2/3");
  ClientStats s = c->Stats();
  EXPECT_EQ(s.TCPCandidates, 3);
  EXPECT_EQ(s.TCPPreferred, 2);
  EXPECT_EQ(s.TCPFailoverTotal, 1u);
  EXPECT_EQ(s.Timeouts.Connect, 0u);
  EXPECT_EQ(s.OpenedTotal, 1u);
  // The stream opened at the new candidate joined the new pool generation and is reused.
  bool reused = false;
  ASSERT_TRUE(Exchange(*c, http.port(), std::make_shared<PipeConn>(kRequest), &reused));
  EXPECT_TRUE(reused);
  EXPECT_EQ(c->TCPFailoverStats().failover_total, 1u);

  // A single refusing candidate: the dial error names one attempt and the refused kind.
  std::shared_ptr<Client> lone = MakeClient(Config(node, {"127.0.0.2"}));
  Result<std::shared_ptr<stream::Session>> r = Open(*lone, http.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "dial veltosocks server: upstream TCP dial failed after 1 candidate(s): refused");
  const upstreamTCPDialError* d = errors::As<upstreamTCPDialError>(r.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->attempted, 1);
  EXPECT_TRUE(socketerr::Refused(r.error()));
  EXPECT_EQ(lone->Stats().Timeouts.Connect, 1u);
}

TEST_F(ClientTest, ConnectBudgetIsSharedByRemainingCandidates) {
  TestNode& node = StartNode();
  LoopbackHTTPServer http("budget");
  Blackhole hole("127.0.0.4", node.port());
  EndpointConfig cfg = Config(node, {"127.0.0.4", "127.0.0.1", "127.0.0.5"});
  cfg.TCPConnectTimeout = seconds(9);

  // No caller deadline: candidate 0 gets a third of 9 s; its time-out counts as hard.
  std::shared_ptr<Client> c = MakeClient(cfg);
  auto pending = io_.Start(c->OpenStream(Context::Background(), Loopback(http.port())));
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the budget and the first attempt
  clock_.Advance(milliseconds(2999));
  // Due timers run inside Advance: both still pending means the attempt has not timed out.
  EXPECT_EQ(clock_.PendingTimers(), 2u);
  EXPECT_TRUE(Running(pending));
  clock_.Advance(milliseconds(1));
  Result<std::shared_ptr<stream::Session>> s = pending.get();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(io_.Run((*s)->Run(Context::Background(), std::make_shared<PipeConn>(kRequest))));
  FailoverStats f = c->TCPFailoverStats();
  EXPECT_EQ(f.preferred, 2);
  EXPECT_EQ(f.failover_total, 1u);

  // A caller deadline of 2 s binds instead: the time-out is not hard, nothing is promoted and the
  // stream is not pooled.
  std::shared_ptr<Client> d = MakeClient(cfg);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(2), clock_);
  size_t before = clock_.PendingTimers();
  auto pending2 = io_.Start(d->OpenStream(ctx, Loopback(http.port())));
  ASSERT_TRUE(
      clock_.WaitForTimers(before + 1));  // the first attempt (the caller bounds the budget)
  clock_.Advance(milliseconds(667));
  s = pending2.get();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(io_.Run((*s)->Run(Context::Background(), std::make_shared<PipeConn>(kRequest))));
  f = d->TCPFailoverStats();
  EXPECT_EQ(f.preferred, 1);
  EXPECT_EQ(f.failover_total, 0u);
  ClientStats st = d->Stats();
  EXPECT_EQ(st.PoolIdle, 0);
  EXPECT_EQ(st.ClosedTotal, 1u);
  cancel();
}

TEST_F(ClientTest, CloseDuringBlockedDialReturnsClosedConnection) {
  TestNode& node = StartNode();
  Blackhole hole("127.0.0.4", node.port());
  std::shared_ptr<Client> c = MakeClient(Config(node, {"127.0.0.4"}));
  auto pending = io_.Start(c->OpenStream(Context::Background(), Loopback(80)));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(Running(pending));
  EXPECT_TRUE(io_.Run(c->Close()));
  Result<std::shared_ptr<stream::Session>> r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosedConnection)) << r.error().Message();
  r = Open(*c, 80);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosedConnection);
  EXPECT_TRUE(io_.Run(c->Close()));
}

TEST_F(ClientTest, IdleStreamKeptAliveByPingPong) {
  TestNode& node = StartNode();
  LoopbackHTTPServer http("keepalive");
  EndpointConfig cfg = Config(node);
  cfg.TCPReuseClientKeepaliveCap = 1;
  cfg.TCPReuseClientKeepaliveIntervalMin = seconds(5);
  cfg.TCPReuseClientPongTimeout = seconds(2);
  cfg.TCPReuseIdleTimeout = seconds(60);
  std::shared_ptr<Client> c = MakeClient(cfg);
  ASSERT_TRUE(Exchange(*c, http.port(), std::make_shared<PipeConn>(kRequest)));
  EXPECT_EQ(c->Stats().PoolKeepalive, 1);
  clock_.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return CountEvents("\"code\":6") == 1; }));
  ASSERT_TRUE(Eventually([&] { return CountEvents("\"control\":7") == 1; }));  // the node's pong
  EXPECT_EQ(c->Stats().PoolIdle, 1);
  bool reused = false;
  ASSERT_TRUE(Exchange(*c, http.port(), std::make_shared<PipeConn>(kRequest), &reused));
  EXPECT_TRUE(reused);
  EXPECT_EQ(c->Stats().ReusedTotal, 1u);
}

TEST_F(ClientTest, IdleStreamExpiresOnBothTimelines) {
  TestNode& node = StartNode();
  LoopbackHTTPServer http("expiry");
  EndpointConfig cfg = Config(node);
  cfg.TCPReuseIdleTimeout = seconds(240);
  std::shared_ptr<Client> c = MakeClient(cfg);
  ASSERT_TRUE(Exchange(*c, http.port(), std::make_shared<PipeConn>(kRequest)));
  clock_.Advance(seconds(239));
  EXPECT_EQ(c->Stats().PoolIdle, 1);
  clock_.Advance(seconds(1));  // the wake timer closes the stream
  EXPECT_EQ(c->Stats().PoolIdle, 0);

  // A suspended machine: one minute of monotonic time, ten more of wall time.
  ASSERT_TRUE(Exchange(*c, http.port(), std::make_shared<PipeConn>(kRequest)));
  clock_.Advance(seconds(60));
  clock_.Set(clock_.Now().Add(std::chrono::minutes(10)));
  bool reused = true;
  ASSERT_TRUE(Exchange(*c, http.port(), std::make_shared<PipeConn>(kRequest), &reused));
  EXPECT_FALSE(reused);
  ClientStats s = c->Stats();
  EXPECT_EQ(s.IdleExpiredTotal, 1u);
  EXPECT_EQ(s.OpenedTotal, 3u);
}

TEST_F(ClientTest, WaitACKWatchdogClosesLocalAfterRemoteFIN) {
  TestNode& node = StartNode();
  LoopbackHTTPServer http("watchdog");
  EndpointConfig cfg = Config(node);
  cfg.TCPWaitACKTimeout = seconds(1);
  std::shared_ptr<Client> c = MakeClient(cfg);
  Result<std::shared_ptr<stream::Session>> s = Open(*c, http.port());
  ASSERT_TRUE(s);
  // An application that never closes after the server finished.
  auto conn = std::make_shared<PipeConn>(kRequest, false, /*close_on_write_close=*/false);
  auto run = io_.Start((*s)->Run(Context::Background(), conn));
  ASSERT_TRUE(Eventually([&] { return conn->write_closed(); }));
  EXPECT_EQ(conn->received(), http.response());
  EXPECT_TRUE(Running(run));
  EXPECT_EQ(c->Stats().StreamByStage["remote_fin"], 1);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(conn->closed());
  ClientStats st = c->Stats();
  EXPECT_EQ(st.Timeouts.WaitACK, 1u);
  EXPECT_EQ(st.Timeouts.WaitACKByReason.RemoteFIN, 1u);
  EXPECT_EQ(st.PoolIdle, 1);  // the stream itself finished cleanly
}

TEST_F(ClientTest, InactiveStreamTimesOutAndResetsCloseActiveStreams) {
  TestNode& node = StartNode();
  EndpointConfig cfg = Config(node);
  cfg.TCPStreamInactiveTimeout = seconds(3);
  std::shared_ptr<Client> c = MakeClient(cfg);
  Result<std::shared_ptr<stream::Session>> s = Open(*c, node.echo_port());
  ASSERT_TRUE(s);
  auto conn = std::make_shared<PipeConn>("echo me", false, false);
  auto run = io_.Start((*s)->Run(Context::Background(), conn));
  ASSERT_TRUE(conn->WaitReceived(7));
  clock_.Advance(milliseconds(2999));
  EXPECT_TRUE(Running(run));
  clock_.Advance(milliseconds(1));
  Status st = run.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrStreamInactiveTimeout);
  EXPECT_EQ(c->Stats().Timeouts.StreamInactive, 1u);
  EXPECT_EQ(c->Stats().ClosedTotal, 1u);

  // CloseIdleSessions leaves an active relay alone; ResetSessions ends it.
  s = Open(*c, node.echo_port());
  ASSERT_TRUE(s);
  conn = std::make_shared<PipeConn>("again", false, false);
  run = io_.Start((*s)->Run(Context::Background(), conn));
  ASSERT_TRUE(conn->WaitReceived(5));
  c->CloseIdleSessions();
  conn->Feed("more");  // still relayed both ways
  ASSERT_TRUE(conn->WaitReceived(9));
  EXPECT_EQ(conn->received(), "againmore");
  c->ResetSessions();
  (void)run.get();
  EXPECT_EQ(c->Stats().ActiveStreams, 0);
  EXPECT_TRUE(conn->closed());
}

// A relay direction that throws fails the session instead of ending it cleanly; the other
// direction, blocked in its tunnel read, is stopped and joined before Run returns.
TEST_F(ClientTest, ADirectionThatThrowsFailsTheSessionAndStopsTheOther) {
  TestNode& node = StartNode();
  std::shared_ptr<Client> c = MakeClient(Config(node));
  Result<std::shared_ptr<stream::Session>> s = Open(*c, node.echo_port());
  ASSERT_TRUE(s);
  auto conn = std::make_shared<ThrowingConn>("echo me");
  Status st = io_.Run((*s)->Run(Context::Background(), conn));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrTaskException)) << st.error().Message();
  EXPECT_TRUE(conn->closed());
  ClientStats stats = c->Stats();
  EXPECT_EQ(stats.ActiveStreams, 0);
  EXPECT_EQ(stats.ClosedTotal, 1u);
  EXPECT_EQ(stats.PoolIdle, 0);
}

TEST_F(ClientTest, ServerControlFramesDecideTheOutcome) {
  LoopbackHTTPServer http("controls");
  struct Case {
    std::string fault;
    std::string want_error;  // empty: the exchange succeeds
  };
  const Case cases[] = {
      {"ping", ""},
      {"unknown_control:2", "unknown control frame from server"},
      {"unknown_control:8", "unexpected EPHEMERAL_ACK from server"},
      {"truncate", "truncated downstream ciphertext: unexpected EOF"},
  };
  for (const Case& k : cases) {
    TestNode& node = StartNode({k.fault});
    std::shared_ptr<Client> c = MakeClient(Config(node));
    auto conn = std::make_shared<PipeConn>(kRequest);
    Status st = Exchange(*c, http.port(), conn);
    ClientStats s = c->Stats();
    if (k.want_error.empty()) {
      ASSERT_TRUE(st) << k.fault << ": " << st.error().Message();
      EXPECT_EQ(conn->received(), http.response());
      EXPECT_EQ(s.PoolIdle, 1) << k.fault;
      if (k.fault == "ping") {
        // The node notes the pong after reading it, which may be after the exchange ended here.
        EXPECT_TRUE(Eventually([&] { return CountEvents("\"code\":7") == 1; }));
      }
    } else {
      ASSERT_FALSE(st) << k.fault;
      EXPECT_EQ(st.error().Message(), k.want_error);
      EXPECT_EQ(s.PoolIdle, 0) << k.fault;
      EXPECT_EQ(s.ClosedTotal, 1u) << k.fault;
    }
  }
}

TEST(StreamSessionHelpersTest, ErrorHelpers) {
  Error lease = errors::Errorf("write: %w", ErrWriteLeaseExpired);
  Error real = Error::New("boom");
  EXPECT_EQ(firstRuntimeError({ErrEOF, lease, ErrCanceled, ErrClosedConnection}), Error());
  EXPECT_EQ(firstRuntimeError({ErrEOF, real, lease}), real);
  EXPECT_TRUE(isLocalStreamClosedError(ErrEOF));
  EXPECT_TRUE(
      isLocalStreamClosedError(Error::FromCode(std::error_code(EPIPE, std::generic_category()))));
  EXPECT_TRUE(isLocalStreamClosedError(Error::FromCode(socketerr::WindowsError(10053))));
  EXPECT_FALSE(isLocalStreamClosedError(Error()));
  EXPECT_FALSE(isLocalStreamClosedError(real));
  EXPECT_EQ(streamSessionErrorKind(Error()), "none");
  EXPECT_EQ(streamSessionErrorKind(errors::Errorf("x: %w", ErrUnexpectedEOF)), "unexpected_eof");
  EXPECT_EQ(streamSessionErrorKind(ErrEOF), "eof");
  EXPECT_EQ(streamSessionErrorKind(ErrClosedConnection), "net_closed");
  EXPECT_EQ(streamSessionErrorKind(ErrCanceled), "context_canceled");
  EXPECT_EQ(streamSessionErrorKind(real), "other");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 443), "10.0.0.1:443");
  EXPECT_EQ(JoinHostPort("node.example", 8443), "node.example:8443");
}

TEST(ActiveStreamTest, AgeHistogramBuckets) {
  StreamAgeHistogram h;
  for (Duration d : {Duration(milliseconds(9999)), Duration(seconds(10)),
                     Duration(milliseconds(59999)), Duration(seconds(60)), Duration(seconds(3599)),
                     Duration(seconds(3600)), Duration(-seconds(1))}) {
    h.Add(d);
  }
  EXPECT_EQ(h, (StreamAgeHistogram{2, 2, 1, 1, 1}));
}

}  // namespace
}  // namespace velto::veltosocks
