// The upstream pool over fake tunnel clients: readiness, graceful and immediate switches under
// running sessions, the leases of streams, datagram and echo sessions, the change signals, the
// statistics folded across switches, and the verification of an entry.
#include "engine/veltovpn/upstream_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/asio_context.h"
#include "base/clock.h"
#include "support/fake_dialers.h"
#include "support/fake_veltosocks_client.h"
#include "support/fake_veltovpn_parts.h"
#include "support/io_loop.h"
#include "support/wait.h"

namespace velto::veltovpn {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::Eventually;
using testing::FakeDatagramSession;
using testing::FakeEchoSession;
using testing::FakeStreamSession;
using testing::FakeVeltosocksClient;

const protocol::TargetAddr kTarget{protocol::kAddrIPv4, "192.0.2.1", 80};

struct Clients {
  std::shared_ptr<FakeVeltosocksClient> client = std::make_shared<FakeVeltosocksClient>();
  std::shared_ptr<FakeVeltosocksClient> companion = std::make_shared<FakeVeltosocksClient>();
};

// Until the watcher of the entry over c has taken every change posted on c's queue. A change
// taken back here is posted again, so the watcher still sees it.
void WaitChangesTaken(FakeVeltosocksClient& c) {
  auto q = c.TCPPreferredChanges();
  ASSERT_TRUE(Eventually([&] {
    if (!q->TryReceive()) return true;
    q->Post();
    return false;
  }));
}

// The test's own coroutines run each on a strand of the loop, as the pool's callers do.
template <typename T>
std::future<T> StartOn(testing::IoLoop& io, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(MakeStrand(io.executor()), std::move(a), boost::asio::use_future);
}

class UpstreamPoolTest : public ::testing::Test {
 protected:
  UpstreamPoolTest() { pool = newVeltoVPNUpstream(io.executor(), first.client, first.companion); }
  ~UpstreamPoolTest() override {
    (void)Run(pool->Close());
    Run(pool->Join());
  }

  std::shared_ptr<stream::Session> OpenStream(FakeVeltosocksClient& c,
                                              std::shared_ptr<FakeStreamSession> inner) {
    c.streams.Push(std::shared_ptr<stream::Session>(inner));
    auto s = Run(pool->OpenStream(Context::Background(), kTarget));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // Installs a new entry and runs its closer, as the switch does.
  Clients Switch(bool graceful) {
    Clients next;
    UpstreamCloser closer = pool->install(pool->newEntry(next.client, next.companion), graceful);
    Status closed = Run(closer());
    EXPECT_TRUE(closed) << closed.error().Message();
    return next;
  }
  uint64_t Uploaded() { return pool->TrafficTotals().Uploaded; }
  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> a) {
    return StartOn(io, std::move(a));
  }
  template <typename T>
  T Run(boost::asio::awaitable<T> a) {
    return Start(std::move(a)).get();
  }

  testing::IoLoop io{2};
  Clients first;
  std::shared_ptr<veltoVPNUpstream> pool;
};

TEST_F(UpstreamPoolTest, OpensWaitForTheFirstVerification) {
  first.client->datagrams.SetDefault(std::make_shared<FakeDatagramSession>());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cancelled = Start(pool->OpenDatagram(ctx));
  auto waiting = Start(pool->OpenDatagram(Context::Background()));
  cancel();
  auto got = cancelled.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled)) << got.error().Message();
  // Neither reached the client while the pool was not ready.
  EXPECT_TRUE(first.client->datagrams.Calls().empty());
  EXPECT_NE(waiting.wait_for(seconds(0)), std::future_status::ready);

  pool->markReady();
  auto opened = waiting.get();
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(first.client->datagrams.Calls().size(), 1u);
  EXPECT_TRUE((*opened)->Close());

  // Readiness never goes back; an already ended context still fails.
  auto late = Run(pool->OpenDatagram(ctx));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrCanceled));
}

TEST_F(UpstreamPoolTest, GracefulSwitchKeepsTheBusyEntryUntilItsRunEnds) {
  pool->markReady();
  auto inner = std::make_shared<FakeStreamSession>();
  auto stream = OpenStream(*first.client, inner);
  auto run = Start(stream->Run(Context::Background(), nullptr));
  ASSERT_TRUE(Eventually([&] { return inner->Runs() == 1; }));
  first.client->traffic.Uploaded = 100;
  first.companion->traffic.Uploaded = 10;
  auto old = pool->Current();

  Clients next = Switch(true);
  next.client->traffic.Uploaded = 1;
  EXPECT_EQ(first.client->Count("Close"), 0u);
  EXPECT_EQ(Uploaded(), 111u);
  // The busy entry still takes the clients' operations.
  pool->ResetSessions();
  EXPECT_EQ(first.client->Count("ResetSessions"), 1u);
  EXPECT_EQ(first.companion->Count("ResetSessions"), 1u);
  EXPECT_EQ(next.client->Count("ResetSessions"), 1u);
  // New sessions use the new entry.
  auto fresh = OpenStream(*next.client, std::make_shared<FakeStreamSession>());
  EXPECT_TRUE(fresh->Close());

  inner->Finish();
  EXPECT_TRUE(run.get());
  // The run's end retired the entry; a second close waits for the first one's outcome.
  EXPECT_TRUE(Run(old->close()));
  EXPECT_EQ(first.client->Count("Close"), 1u);
  EXPECT_EQ(first.companion->Count("Close"), 1u);
  // Folded into the totals, once: the old clients' counters no longer count live.
  first.client->traffic.Uploaded = 1000;
  EXPECT_EQ(Uploaded(), 111u);
  pool->ResetSessions();
  EXPECT_EQ(first.client->Count("ResetSessions"), 1u);
  EXPECT_EQ(next.client->Count("ResetSessions"), 2u);
  // Closing the stream after its run gives nothing back twice.
  EXPECT_TRUE(stream->Close());
  EXPECT_EQ(Uploaded(), 111u);
}

TEST_F(UpstreamPoolTest, ImmediateSwitchClosesAtOnceAndFinishesWhenTheLeaseEnds) {
  pool->markReady();
  auto inner = std::make_shared<FakeStreamSession>();
  auto stream = OpenStream(*first.client, inner);
  auto run = Start(stream->Run(Context::Background(), nullptr));
  ASSERT_TRUE(Eventually([&] { return inner->Runs() == 1; }));
  first.client->traffic.Downloaded = 50;

  Clients next = Switch(false);
  EXPECT_EQ(first.client->Count("Close"), 1u);
  EXPECT_EQ(first.companion->Count("Close"), 1u);
  // Still held by the running stream: its counters count live.
  first.client->traffic.Downloaded = 60;
  EXPECT_EQ(pool->TrafficTotals().Downloaded, 60u);
  pool->ResetSessions();
  EXPECT_EQ(first.client->Count("ResetSessions"), 0u);

  inner->Finish();
  EXPECT_TRUE(run.get());
  first.client->traffic.Downloaded = 70;
  EXPECT_EQ(pool->TrafficTotals().Downloaded, 60u);
  // A stopped lease refuses another run.
  auto again = Run(stream->Run(Context::Background(), nullptr));
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrClosedConnection));
  EXPECT_EQ(first.client->Count("Close"), 1u);
}

// A datagram session whose Recv goes on after Close until the test lets it end.
class LingeringRecvSession final : public datagram::Session {
 public:
  LingeringRecvSession() { std::tie(end_, finish_) = Context::WithCancel(Context::Background()); }
  boost::asio::awaitable<Status> Send(Context, protocol::TargetAddr,
                                      std::span<const uint8_t>) override {
    co_return Status{};
  }
  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context) override {
    started_ = true;
    co_await WaitDone(end_);
    co_return Fail(ErrClosedConnection);
  }
  Status Close() override { return {}; }
  void Finish() { finish_(); }
  std::atomic<bool> started_{false};

 private:
  Context end_;
  CancelFunc finish_;
};

TEST_F(UpstreamPoolTest, DatagramCloseDuringRecvReleasesWhenRecvReturns) {
  pool->markReady();
  auto inner = std::make_shared<LingeringRecvSession>();
  first.client->datagrams.Push(std::shared_ptr<datagram::Session>(inner));
  auto session = Run(pool->OpenDatagram(Context::Background()));
  ASSERT_TRUE(session);
  auto recv = Start((*session)->Recv(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return inner->started_.load(); }));

  Switch(false);
  auto* closed = dynamic_cast<SessionClosedReporter*>(session->get());
  ASSERT_NE(closed, nullptr);
  EXPECT_TRUE(closed->SessionClosed());
  EXPECT_TRUE((*session)->Close());
  first.client->traffic.Uploaded = 5;
  EXPECT_EQ(Uploaded(), 5u) << "released before its Recv returned";

  inner->Finish();
  EXPECT_FALSE(recv.get());
  first.client->traffic.Uploaded = 6;
  EXPECT_EQ(Uploaded(), 5u);
  auto send = Run((*session)->Send(Context::Background(), kTarget, {}));
  ASSERT_FALSE(send);
  EXPECT_TRUE(errors::Is(send.error(), ErrClosedConnection));
}

TEST_F(UpstreamPoolTest, CandidateOpensArePinnedToTheCurrentEntry) {
  pool->markReady();
  auto old = pool->Current();
  first.client->candidates.SetDefault(std::make_shared<FakeDatagramSession>());
  first.client->SetUDPUpstream(1, 7);
  EXPECT_EQ(old->UDPUpstream(), (std::pair<int, uint64_t>{1, 7}));
  EXPECT_TRUE(old->ConfirmUDPUpstream(1, 7));
  EXPECT_EQ(first.client->Count("ConfirmUDPUpstream 1 7"), 1u);

  auto s = Run(old->OpenDatagramForCandidate(Context::Background(), 1));
  ASSERT_TRUE(s);
  ASSERT_EQ(first.client->candidates.Calls().size(), 1u);
  EXPECT_EQ(first.client->candidates.Calls()[0].index, 1);
  EXPECT_TRUE((*s)->Close());

  Switch(true);
  auto late = Run(old->OpenDatagramForCandidate(Context::Background(), 0));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrClosedConnection)) << late.error().Message();
  EXPECT_EQ(first.client->candidates.Calls().size(), 1u);
}

TEST_F(UpstreamPoolTest, EchoRepliesAfterASwitchAreClosedConnection) {
  pool->markReady();
  auto inner = std::make_shared<FakeEchoSession>(echo::IPAddr::V4(192, 0, 2, 1));
  first.client->echoes.Push(std::shared_ptr<echo::Session>(inner));
  auto s = Run(pool->OpenEcho(Context::Background(), echo::IPAddr::V4(192, 0, 2, 1)));
  ASSERT_TRUE(s);
  inner->Deliver(1, {1, 2});
  auto reply = Run((*s)->ReceiveEcho(Context::Background()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Sequence, 1);

  Clients next = Switch(true);
  inner->Deliver(2, {3});
  reply = Run((*s)->ReceiveEcho(Context::Background()));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(errors::Is(reply.error(), ErrClosedConnection));
  auto sent = Run((*s)->SendEcho(Context::Background(), 3, {}));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errors::Is(sent.error(), ErrClosedConnection));
  EXPECT_TRUE(inner->Sends().empty());
  // The echo session held the old entry: its close retires it.
  EXPECT_EQ(first.client->Count("Close"), 0u);
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE(inner->Closed());
  ASSERT_TRUE(Eventually([&] { return first.client->Count("Close") == 1; }));
}

TEST_F(UpstreamPoolTest, ChangeSignalsCollapseAndIgnoreReplacedEntries) {
  pool->markReady();
  auto changes = pool->TCPPreferredChanges();
  // Three changes taken one after the other: the first two were forwarded before the third was
  // taken, and reach the reader as one signal.
  for (int i = 0; i < 3; i++) {
    first.client->TCPPreferredChanges()->Post();
    WaitChangesTaken(*first.client);
  }
  EXPECT_TRUE(changes->TryReceive());
  while (changes->TryReceive()) {
  }

  // A graceful switch with a session on the old entry: one signal for the switch, none for the
  // old client's changes (the second change is taken only once the first was handled).
  auto inner = std::make_shared<FakeStreamSession>();
  auto stream = OpenStream(*first.client, inner);
  Clients next = Switch(true);
  EXPECT_TRUE(changes->TryReceive());
  for (int i = 0; i < 2; i++) {
    first.client->TCPPreferredChanges()->Post();
    WaitChangesTaken(*first.client);
  }
  EXPECT_FALSE(changes->TryReceive());
  // The new current client's changes are forwarded.
  next.client->TCPPreferredChanges()->Post();
  Status got = Run(changes->Receive(Context::Background()));
  EXPECT_TRUE(got);
  EXPECT_TRUE(stream->Close());
}

TEST_F(UpstreamPoolTest, CloseClosesEachClientOnceAndLaterOpensFail) {
  first.client->FailClose(Error::New("client close failed"));
  auto s = Start(pool->OpenStream(Context::Background(), kTarget));
  Status closed = Run(pool->Close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "client close failed");
  // The waiting open woke and found no upstream.
  auto opened = s.get();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(errors::Is(opened.error(), ErrClosedConnection));

  Status again = Run(pool->Close());
  EXPECT_TRUE(again);
  EXPECT_EQ(first.client->Count("Close"), 1u);
  EXPECT_EQ(first.companion->Count("Close"), 1u);
  EXPECT_EQ(pool->Current(), nullptr);
  EXPECT_EQ(pool->Stats().OpenedTotal, 0u);
  EXPECT_TRUE(first.client->streams.Calls().empty());
}

TEST_F(UpstreamPoolTest, RevisionAndStatisticsNeverGoBack) {
  pool->markReady();
  veltosocks::ClientStats before;
  before.TCPCandidates = 3;
  before.TCPFailoverTotal = 2;
  before.OpenedTotal = 10;
  before.Timeouts.WaitACKByReason.ClosePending = 1;
  before.TCPFastOpen.HandshakeWaitTimeoutTotal = 4;
  before.ActiveStreams = 1;
  before.OldestActiveAge = seconds(90);
  before.StreamByStage = {{"relay", 1}};
  before.ActiveAge.LessThan10m = 1;
  first.client->SetStats(before);
  veltosocks::ClientStats companion;
  companion.TCPFailoverTotal = 5;
  companion.UDPFailoverTotal = 6;
  companion.OpenedTotal = 1000;
  first.companion->SetStats(companion);
  EXPECT_EQ(pool->UpstreamRevision(), 2u);

  // Busy with a stream, so the old entry retires gracefully and stays counted live meanwhile.
  auto inner = std::make_shared<FakeStreamSession>();
  auto stream = OpenStream(*first.client, inner);
  auto old = pool->Current();
  Clients next = Switch(true);
  EXPECT_EQ(pool->UpstreamRevision(), 3u);
  next.client->FailOverTCP();
  EXPECT_EQ(pool->UpstreamRevision(), 4u);

  veltosocks::ClientStats cur;
  cur.TCPCandidates = 2;
  cur.TCPPreferred = 2;
  cur.PoolEnabled = true;
  cur.OpenedTotal = 1;
  cur.TCPFailoverTotal = 1;
  cur.ActiveStreams = 2;
  cur.OldestActiveAge = seconds(30);
  cur.StreamByStage = {{"relay", 2}, {"connect", 1}};
  next.client->SetStats(cur);
  // What holds whether the old entry is live or retired.
  auto check = [&](const char* where, int64_t active) {
    veltosocks::ClientStats s = pool->Stats();
    SCOPED_TRACE(where);
    EXPECT_EQ(s.TCPCandidates, 2);  // the current client's, never summed
    EXPECT_TRUE(s.PoolEnabled);
    EXPECT_EQ(s.OpenedTotal, 11u);  // companions are not counted
    EXPECT_EQ(s.TCPFailoverTotal, 3u);
    EXPECT_EQ(s.Timeouts.WaitACKByReason.ClosePending, 1u);
    EXPECT_EQ(s.TCPFastOpen.HandshakeWaitTimeoutTotal, 4u);
    EXPECT_EQ(s.ActiveStreams, active);
    return s;
  };
  veltosocks::ClientStats live = check("old entry busy", 3);
  EXPECT_EQ(live.OldestActiveAge, seconds(90));
  EXPECT_EQ(live.StreamByStage, (std::map<std::string, int64_t>{{"relay", 3}, {"connect", 1}}));
  EXPECT_EQ(live.ActiveAge.LessThan10m, 1);
  auto tcp = pool->TCPFailoverStats();
  EXPECT_EQ(tcp.candidates, 2);
  EXPECT_EQ(tcp.preferred, 2);
  EXPECT_EQ(tcp.failover_total, 3u);

  EXPECT_TRUE(stream->Close());
  EXPECT_TRUE(Run(old->close()));
  // Retired: only the counters stay, the live values went with the entry.
  veltosocks::ClientStats retired = check("old entry retired", 2);
  EXPECT_EQ(retired.OldestActiveAge, seconds(30));
  EXPECT_EQ(retired.StreamByStage, cur.StreamByStage);
  EXPECT_EQ(pool->UpstreamRevision(), 4u);
  EXPECT_EQ(pool->TCPFailoverStats().failover_total, 3u);

  veltoVPNCompanionDialer companions(pool);
  EXPECT_EQ(companions.TCPFailoverStats().failover_total, 5u);
  EXPECT_EQ(companions.UDPFailoverStats().failover_total, 6u);
}

TEST_F(UpstreamPoolTest, CompanionDialerOpensOnTheCurrentCompanion) {
  pool->markReady();
  veltoVPNCompanionDialer companions(pool);
  Clients next = Switch(false);
  next.companion->streams.Push(
      std::shared_ptr<stream::Session>(std::make_shared<FakeStreamSession>()));
  next.companion->datagrams.Push(
      std::shared_ptr<datagram::Session>(std::make_shared<FakeDatagramSession>()));
  auto s = Run(companions.OpenStream(Context::Background(), kTarget));
  ASSERT_TRUE(s);
  auto d = Run(companions.OpenDatagram(Context::Background()));
  ASSERT_TRUE(d);
  EXPECT_EQ(next.companion->streams.Calls().size(), 1u);
  EXPECT_EQ(next.companion->datagrams.Calls().size(), 1u);
  EXPECT_TRUE(next.client->streams.Calls().empty());
  EXPECT_TRUE(first.companion->streams.Calls().empty());
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*d)->Close());
}

TEST_F(UpstreamPoolTest, FailedOpensGiveTheirReferenceBack) {
  pool->markReady();
  first.client->streams.Push(Fail(Error::New("no route")));
  first.client->echoes.Push(Fail(Error::New("echo refused")));
  auto s = Run(pool->OpenStream(Context::Background(), kTarget));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no route");
  auto e = Run(pool->OpenEcho(Context::Background(), echo::IPAddr::V4(192, 0, 2, 1)));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "echo refused");
  // No reference is left: a graceful switch retires the old entry at once.
  Switch(true);
  EXPECT_EQ(first.client->Count("Close"), 1u);
}

class UpstreamVerifyTest : public UpstreamPoolTest {
 protected:
  FakeClock clock;
};

TEST_F(UpstreamVerifyTest, BothClientsAreProvedAtOnce) {
  first.client->VerifyWith(&clock, seconds(1));
  first.companion->VerifyWith(&clock, seconds(1));
  auto v = Start(pool->Current()->verify(Context::Background()));
  // Both wait at once: one second of the clock ends both.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(seconds(1));
  EXPECT_TRUE(v.get());
}

TEST_F(UpstreamVerifyTest, AFailureCancelsTheOtherAndBothErrorsAreJoined) {
  first.client->VerifyWith(&clock, seconds(1), Error::New("handshake refused"));
  first.companion->VerifyWith(&clock, hours(1));
  auto v = Start(pool->Current()->verify(Context::Background()));
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(seconds(1));
  Status got = v.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "handshake refused\ncontext canceled");
  EXPECT_EQ(first.companion->Count("VerifyV36 ended: context canceled"), 1u);
}

}  // namespace
}  // namespace velto::veltovpn
