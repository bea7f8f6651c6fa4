// v36 tunnels against the v36 test node over loopback: relaying with early data, idle reuse and
// the pool limit, server pings, the keep-alive and the close of idle tunnels, resets, failover,
// the inactivity watch and the server clock in the hello. Time-outs run on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "base/task_group.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/session.h"
#include "harness.h"
#include "log/diaglog/diaglog.h"
#include "sockets/socketerr/socketerr.h"
#include "v36_node.h"

namespace velto::veltosocks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace testing;

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The payload lengths of the data records among lines.
long DataBytes(const std::vector<std::string>& lines) {
  long n = 0;
  for (const std::string& l : lines) n += EventField(l, "code") == 0 ? EventField(l, "length") : 0;
  return n;
}

std::vector<long> Codes(const std::vector<std::string>& lines) {
  std::vector<long> out;
  for (const std::string& l : lines) out.push_back(EventField(l, "code"));
  return out;
}

TEST_F(V36Test, EarlyDataFillsTheBudgetAndTheRestFollowsTheAccept) {
  const std::string request = Pattern(20000);
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "early data" : "no early data");
    // The accept comes late, so that the upload meets the early budget first.
    Node node({.faults = {"late_accept:500"}, .echo = true});
    EndpointConfig cfg = V36Config(node.port());
    cfg.TCPDisableEarlyData = !early;
    std::shared_ptr<Client> c = MakeClient(cfg);
    auto conn = std::make_shared<PipeConn>(request, /*eof_after_request=*/true);
    ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), conn)));
    EXPECT_EQ(conn->received(), request);
    // The node notes the end of the stream just after its last record.
    EXPECT_EQ(node.CountAtLeast("\"event\": \"stream_done\"", 1), 1);

    // Records before the client's switch record went under the early key, with the hello.
    std::vector<std::string> before = EventLines(node, "early_record");
    std::vector<std::string> after = EventLines(node, "record");
    ASSERT_FALSE(before.empty());
    if (early) {
      // The first flight's record is the OPEN; data fills the rest of the 16384-byte budget.
      EXPECT_EQ(Codes(before), (std::vector<long>{9, 0, 8}));
      EXPECT_EQ(EventField(before[0], "length") + DataBytes(before), 16384);
    } else {
      // An empty padded data record goes with the hello; the OPEN follows the accept.
      EXPECT_EQ(Codes(before), (std::vector<long>{0, 8}));
      EXPECT_EQ(EventField(before[0], "length"), 0);
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(EventField(after[0], "code"), 9);
    }
    EXPECT_EQ(DataBytes(before) + DataBytes(after), static_cast<long>(request.size()));
    ClientStats s = c->Stats();
    EXPECT_EQ(s.OpenedTotal, 1u);
    EXPECT_EQ(s.ReleasedTotal, 1u);
    EXPECT_EQ(s.PoolIdle, 1);
    traffic::Totals t = c->TrafficTotals();
    EXPECT_EQ(t.Uploaded, request.size());
    EXPECT_EQ(t.Downloaded, request.size());
  }
}

// The upload seals on a strand of its own and gathers up to four records into one write, while
// the download opens the echo on the tunnel's strand: every byte comes back once and in order,
// on a fresh tunnel and on the pooled one.
TEST_F(V36Test, ALargeExchangeStreamsBothWaysAtOnceAndArrivesWhole) {
  Node node({.echo = true});
  std::shared_ptr<Client> c = MakeClient(V36Config(node.port()));
  std::string request(1 << 20 | 12345, 0);
  for (size_t i = 0; i < request.size(); i++) request[i] = static_cast<char>(i * 7 % 251);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto conn = std::make_shared<PipeConn>(request, /*eof_after_request=*/true);
    ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), conn)));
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

TEST_F(V36Test, IdleTunnelsAreReusedWithinThePoolSize) {
  Node node({.echo = true});
  struct Case {
    int pool;
    int idle;         // after three streams on three tunnels
    uint64_t closed;  // tunnels closed by then
  };
  for (const Case& k : {Case{-1, 0, 3}, Case{0, 3, 0}, Case{2, 2, 1}}) {
    SCOPED_TRACE(k.pool);
    EndpointConfig cfg = V36Config(node.port());
    cfg.TCPReusePoolSize = k.pool;
    std::shared_ptr<Client> c = MakeClient(cfg);
    std::vector<std::shared_ptr<stream::Session>> sessions;
    for (int i = 0; i < 3; i++) {
      Result<std::shared_ptr<stream::Session>> s = Open(*c, node.echo_port());
      ASSERT_TRUE(s) << s.error().Message();
      sessions.push_back(*s);
    }
    for (auto& s : sessions) {
      auto conn = std::make_shared<PipeConn>("hello", true);
      ASSERT_TRUE(io_.Run(s->Run(Context::Background(), conn)));
      EXPECT_EQ(conn->received(), "hello");
    }
    sessions.clear();
    ClientStats s = c->Stats();
    EXPECT_EQ(s.OpenedTotal, 3u);
    EXPECT_EQ(s.PoolLimit, k.pool);
    EXPECT_EQ(s.PoolIdle, k.idle);
    EXPECT_EQ(s.StreamByStage.at("idle"), k.idle);
    EXPECT_EQ(s.ReleasedTotal, k.pool == -1 ? 0u : 3u);
    EXPECT_EQ(s.ClosedTotal, k.closed);
    EXPECT_EQ(s.ActiveStreams, 0);

    // The next stream takes the newest idle tunnel, whose era it still belongs to.
    bool reused = false;
    ASSERT_TRUE(Relayed(
        Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("again", true), &reused)));
    EXPECT_EQ(reused, k.pool != -1);
    EXPECT_EQ(c->Stats().ReusedTotal, k.pool == -1 ? 0u : 1u);
    EXPECT_EQ(c->Stats().PoolIdle, k.idle);
  }
}

TEST_F(V36Test, ServerPingsAreAnsweredDuringAStreamAndWhileIdle) {
  // "ping": right after the accept, while the first stream runs; "ping_after_stream": on the
  // tunnel that has just gone idle.
  for (const char* fault : {"ping", "ping_after_stream"}) {
    SCOPED_TRACE(fault);
    Node node({.faults = {fault}, .echo = true});
    std::shared_ptr<Client> c = MakeClient(V36Config(node.port()));
    auto conn = std::make_shared<PipeConn>(Pattern(3000), true);
    ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), conn)));
    EXPECT_EQ(conn->received(), Pattern(3000));
    EXPECT_EQ(node.CountAtLeast("\"event\": \"pong\"", 1), 1);
    bool reused = false;
    ASSERT_TRUE(
        Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("more", true), &reused)));
    EXPECT_TRUE(reused);
    EXPECT_EQ(node.Count("\"event\": \"accepted\""), 1);
  }
}

TEST_F(V36Test, IdleTunnelConfirmsTheNodesCloseRequest) {
  Node node({.faults = {"close_after_stream"}, .echo = true});
  std::shared_ptr<Client> c = MakeClient(V36Config(node.port()));
  ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("bye", true))));
  // The request names the completed generation: confirmed, and the tunnel is closed.
  EXPECT_EQ(node.CountAtLeast("\"event\": \"close_ack\", \"conn\": 0, \"gen\": 1", 1), 1);
  EXPECT_TRUE(Eventually([&] { return c->Stats().ClosedTotal == 1; }));
  bool reused = true;
  ASSERT_TRUE(
      Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("new", true), &reused)));
  EXPECT_FALSE(reused);
  EXPECT_EQ(c->Stats().OpenedTotal, 2u);
}

TEST_F(V36Test, IdleTunnelExpiresWithoutSignsOfLife) {
  Node node({.echo = true});
  EndpointConfig cfg = V36Config(node.port());
  cfg.TCPReuseIdleTimeout = seconds(60);  // no keep-alive cap: no pings of our own
  std::shared_ptr<Client> c = MakeClient(cfg);
  const MonoTime idle = clock_.Monotonic();
  ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("x", true))));
  // The idle task reads with its deadline 60 s out; before it nothing can end the tunnel.
  ASSERT_TRUE(clock_.WaitForTimersAt(idle + seconds(60), 1));
  clock_.Advance(seconds(59));
  EXPECT_EQ(c->Stats().ClosedTotal, 0u);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(Eventually([&] { return c->Stats().ClosedTotal == 1; }));
  EXPECT_EQ(node.CountAtLeast("\"event\": \"client_eof\"", 1), 1);
  EXPECT_EQ(node.Count("\"event\": \"ping\""), 0);
  bool reused = true;
  ASSERT_TRUE(
      Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("y", true), &reused)));
  EXPECT_FALSE(reused);
}

TEST_F(V36Test, KeepAlivePingsTheNewestIdleTunnelAndDropsItWithoutAPong) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "pong" : "no pong");
    Node node(
        {.faults = answered ? std::vector<std::string>{} : std::vector<std::string>{"no_pong"},
         .echo = true});
    EndpointConfig cfg = V36Config(node.port());
    cfg.TCPReuseClientKeepaliveCap = 1;
    cfg.TCPReuseClientKeepaliveIntervalMin = seconds(5);
    cfg.TCPReuseClientPongTimeout = seconds(2);
    cfg.TCPReuseIdleTimeout = seconds(60);
    std::shared_ptr<Client> c = MakeClient(cfg);
    const size_t timers = clock_.PendingTimers();
    std::vector<std::shared_ptr<stream::Session>> sessions;
    for (int i = 0; i < 2; i++) sessions.push_back(*Open(*c, node.echo_port()));
    for (auto& s : sessions) {
      ASSERT_TRUE(io_.Run(s->Run(Context::Background(), std::make_shared<PipeConn>("k", true))));
    }
    sessions.clear();
    EXPECT_EQ(c->Stats().PoolKeepalive, 1);
    // Both idle tasks wait with their deadlines armed (beside one wait-ACK timer per stream).
    ASSERT_TRUE(clock_.WaitForTimers(timers + 4));
    const MonoTime start = clock_.Monotonic();
    clock_.Advance(seconds(5));
    ASSERT_EQ(node.CountAtLeast("\"event\": \"ping\"", 1), 1);
    // Both tasks have taken their turn once their deadlines move on: the older one, which does
    // not ping, to its next turn at 10 s; the newest to its pong time-out at 7 s, and on to 10 s
    // once the pong is in.
    if (answered) {
      ASSERT_TRUE(clock_.WaitForTimersAt(start + seconds(10), 2));
    } else {
      ASSERT_TRUE(clock_.WaitForTimersAt(start + seconds(7), 1));
      ASSERT_TRUE(clock_.WaitForTimersAt(start + seconds(10), 1));
    }
    EXPECT_EQ(node.Count("\"event\": \"ping\""), 1);
    clock_.Advance(seconds(2));
    if (answered) {
      EXPECT_EQ(c->Stats().ClosedTotal, 0u);
      bool reused = false;
      ASSERT_TRUE(
          Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("z", true), &reused)));
      EXPECT_TRUE(reused);
    } else {
      EXPECT_TRUE(Eventually([&] { return c->Stats().ClosedTotal == 1; }));
    }
    EXPECT_TRUE(io_.Run(c->Close()));
  }
}

TEST_F(V36Test, ResetDuringAnOpenGivesTheClosedConnectionError) {
  Node node({.faults = {"late_accept:500"}, .echo = true});
  EndpointConfig cfg = V36Config(node.port());
  cfg.TCPDisableEarlyData = true;  // the opening waits for the accept
  std::shared_ptr<Client> c = MakeClient(cfg);
  auto pending = io_.Start(c->OpenStream(Context::Background(), Loopback(node.echo_port())));
  ASSERT_EQ(node.CountAtLeast("\"event\": \"hello\"", 1), 1);
  c->ResetSessions();
  Result<std::shared_ptr<stream::Session>> r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosedConnection);
  ClientStats s = c->Stats();
  EXPECT_EQ(s.ClosedTotal, 1u);
  EXPECT_EQ(s.ActiveStreams, 0);
  EXPECT_TRUE(Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("after", true))));
}

TEST_F(V36Test, FailsOverToTheCandidateThatAnswersAndKeepsItsTunnels) {
  Node node({.echo = true});
  // 127.0.0.2 holds the node's port without listening: that candidate refuses.
  ClosedTCP two("127.0.0.2", node.port());
  ASSERT_NE(two.port(), 0);
  std::shared_ptr<Client> c = MakeClient(V36Config(node.port(), {"127.0.0.2", "127.0.0.1"}));
  ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("one", true))));
  FailoverStats f = c->TCPFailoverStats();
  EXPECT_EQ(f.preferred, 2);
  EXPECT_EQ(f.failover_total, 1u);
  EXPECT_EQ(Logs(),
            std::vector<std::string>{"INFO veltosocks tcp upstream switched candidate=2/2"});
  // The tunnel joined the era of the promotion and is reused.
  bool reused = false;
  ASSERT_TRUE(
      Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("two", true), &reused)));
  EXPECT_TRUE(reused);

  std::shared_ptr<Client> lone = MakeClient(V36Config(node.port(), {"127.0.0.2"}));
  Result<std::shared_ptr<stream::Session>> r = Open(*lone, node.echo_port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "upstream TCP dial failed after 1 candidate(s): refused");
  EXPECT_TRUE(socketerr::Refused(r.error()));
  EXPECT_EQ(lone->Stats().Timeouts.Connect, 1u);
}

TEST_F(V36Test, InactiveStreamEndsAndResetsEndActiveStreams) {
  Node node({.echo = true});
  EndpointConfig cfg = V36Config(node.port());
  cfg.TCPStreamInactiveTimeout = seconds(3);
  std::shared_ptr<Client> c = MakeClient(cfg);
  // The target never answers: the upload's one record is the only activity, stamped before the
  // relay reads again.
  SilentTCP silent;
  Result<std::shared_ptr<stream::Session>> s = Open(*c, silent.port());
  ASSERT_TRUE(s);
  auto conn = std::make_shared<PipeConn>("quiet", false, false);
  auto run = io_.Start((*s)->Run(Context::Background(), conn));
  ASSERT_TRUE(conn->WaitReads(2));
  clock_.Advance(milliseconds(2999));
  EXPECT_EQ(run.wait_for(seconds(0)), std::future_status::timeout);
  clock_.Advance(milliseconds(1));
  Status st = run.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrUnexpectedEOF) << st.error().Message();
  EXPECT_TRUE(conn->closed());
  ClientStats stats = c->Stats();
  EXPECT_EQ(stats.Timeouts.StreamInactive, 1u);
  EXPECT_EQ(stats.PoolIdle, 0);

  // CloseIdleSessions leaves a running stream alone; ResetSessions ends it.
  s = Open(*c, node.echo_port());
  ASSERT_TRUE(s);
  conn = std::make_shared<PipeConn>("busy", false, false);
  run = io_.Start((*s)->Run(Context::Background(), conn));
  ASSERT_TRUE(conn->WaitReceived(4));
  c->CloseIdleSessions();
  conn->Feed("more");  // still relayed both ways
  ASSERT_TRUE(conn->WaitReceived(8));
  EXPECT_EQ(conn->received(), "busymore");
  c->ResetSessions();
  (void)run.get();
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(c->Stats().ActiveStreams, 0);
}

// A relay direction that throws fails the session instead of ending it cleanly; the other
// direction, blocked in its tunnel read, is stopped and joined before Run returns.
TEST_F(V36Test, ADirectionThatThrowsFailsTheSessionAndStopsTheOther) {
  Node node({.echo = true});
  std::shared_ptr<Client> c = MakeClient(V36Config(node.port()));
  Result<std::shared_ptr<stream::Session>> s = Open(*c, node.echo_port());
  ASSERT_TRUE(s);
  auto conn = std::make_shared<ThrowingConn>("echo me");
  Status st = io_.Run((*s)->Run(Context::Background(), conn));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrTaskException)) << st.error().Message();
  EXPECT_TRUE(conn->closed());
  ClientStats stats = c->Stats();
  EXPECT_EQ(stats.ActiveStreams, 0);
  EXPECT_EQ(stats.PoolIdle, 0);
}

// The node's clock runs 1000 s ahead; the fake clock's wall time is the machine's.
class V36SkewTest : public V36Test {
 protected:
  V36SkewTest() : V36Test(Time::FromUnix(static_cast<int64_t>(time(nullptr)))) {}
};

TEST_F(V36SkewTest, RefusedStampIsReprobedAndLaterHellosCarryTheNodesTime) {
  // The clock's probe results go to the diagnostic log; they say when a sample is in.
  std::atomic<int> samples{0};
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  diaglog::InstallSink([&](std::string_view, std::string_view, std::string_view message) {
    if (message.find("v36 clock probe result=sample") != std::string_view::npos) samples++;
  });
  struct Restore {
    ~Restore() {
      diaglog::InstallSink({});
      diaglog::SetEnabled({});
    }
  } restore;
  Node node({.clock_offset = 1000, .echo = true});
  std::shared_ptr<Client> c = MakeClient(V36Config(node.port()));
  // The node refuses the system time and closes without an accept; the failure asks the clock
  // for a probe of that node.
  Status first = Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("early", true));
  ASSERT_FALSE(first);  // unexpected EOF, or a reset when the early data was still going out
  EXPECT_EQ(node.Count("\"event\": \"skewed_hello\""), 1);
  ASSERT_TRUE(Eventually([&] { return samples.load() == 1; }));
  EXPECT_EQ(node.CountAtLeast("\"event\": \"time_reply\"", 1), 1);
  EXPECT_EQ(c->Stats().PoolIdle, 0);
  auto conn = std::make_shared<PipeConn>("stamped", true);
  ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), conn)));
  EXPECT_EQ(conn->received(), "stamped");
  EXPECT_EQ(node.Count("\"event\": \"skewed_hello\""), 1);

  // A companion shares the clock: its first hello already carries the node's time, and closing
  // it leaves the clock to its owner.
  std::shared_ptr<Client> companion = Keep(c->NewV36ProxyCompanion(Logger()));
  ASSERT_TRUE(
      Relayed(Exchange(*companion, node.echo_port(), std::make_shared<PipeConn>("c", true))));
  EXPECT_TRUE(io_.Run(companion->Close()));
  c->CloseIdleSessions();
  ASSERT_TRUE(Relayed(Exchange(*c, node.echo_port(), std::make_shared<PipeConn>("d", true))));
  EXPECT_EQ(node.Count("\"event\": \"skewed_hello\""), 1);
  EXPECT_EQ(node.CountAtLeast("\"event\": \"time_reply\"", 1), 1);
}

}  // namespace
}  // namespace velto::veltosocks
