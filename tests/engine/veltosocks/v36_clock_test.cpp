// The v36 server clock against the v36 test node over loopback. The fake clock drives every
// wall time, back-off, sample age and probe time limit; only the probes' socket I/O is real.
#include "engine/veltosocks/v36_clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <ctime>
#include <mutex>
#include <thread>

#include "v36_node.h"

namespace velto::veltosocks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::Hex;
using testing::IoThreads;
using testing::Node;
using testing::NodeKey;

// A listener that accepts connections into its backlog and never answers: probes to it hang.
class SilentListener {
 public:
  SilentListener(const char* ip, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ClockTest : public ::testing::Test {
 protected:
  // The clock goes before the loop that runs its probes.
  ~ClockTest() override { clock_.reset(); }

  v36ClockConfig Config(int port, size_t candidates = 2) {
    v36ClockConfig c;
    c.ServerCandidates = candidates;
    c.ServerPort = port;
    c.TCPConnectTimeout = 10s;
    c.AuthUID = 4242;
    for (int i = 0; i < 30; i++) c.AuthKey.push_back(static_cast<uint8_t>(0xa0 + i));
    const noise::Key pub = NodeKey().public_key;
    c.ServerPublicKey.assign(pub.begin(), pub.end());
    c.V36ClockEgress = [this]() -> std::pair<uint64_t, std::optional<Context>> {
      std::lock_guard l(mu_);
      return {egress_number_, egress_scope_};
    };
    return c;
  }
  void Make(v36ClockConfig cfg) {
    clock_ = std::make_shared<v36Clock>(
        io_.executor(), fake_, std::move(cfg),
        [this](std::string_view level, std::string_view msg) {
          std::lock_guard l(mu_);
          logs_.push_back(std::string(level) + " " + std::string(msg));
        },
        [this]() -> std::pair<int64_t, bool> {
          int64_t ns = std::chrono::duration_cast<std::chrono::milliseconds>(
                           fake_.Monotonic().time_since_epoch())
                           .count() *
                       1'000'000;
          return {ns + shift_.load(), true};
        });
  }
  void SetEgress(uint64_t n, std::optional<Context> scope) {
    std::lock_guard l(mu_);
    egress_number_ = n;
    egress_scope_ = std::move(scope);
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(mu_);
    return logs_;
  }

  static v36ClockAddress Loopback(int port) { return {"127.0.0.1", static_cast<uint16_t>(port)}; }
  v36ClockFlight Choose(const v36ClockAddress& a, Duration budget = 5s) {
    return clock_->choose(Context::Background(), a, clock_->egress().epoch, budget);
  }
  // Asks for a probe through the hint and waits (in real time) for it to end. The wait runs on a
  // strand, as the client's do: its cancellation is posted to its executor, which on the bare
  // two-thread pool could run before the wait has begun and leave it waiting for ever.
  v36ClockSampleRef Replace(const v36ClockHint& hint) {
    return asio::co_spawn(asio::make_strand(io_.executor()),
                          hint.awaitReplacement(Context::Background()), asio::use_future)
        .get();
  }
  // Waits in real time for the probes' sockets, never for the fake clock.
  void WaitProbes(int n) {
    (void)Eventually([&] { return clock_->probesInFlight() == n; });
    ASSERT_EQ(clock_->probesInFlight(), n);
  }
  // A probe leaves the in-flight count before it writes its log line.
  void WaitLogs(size_t n) {
    (void)Eventually([&] { return Logs().size() >= n; });
  }

  IoThreads io_;
  FakeClock fake_{Time::FromUnix(1'700'000'000)};
  std::atomic<int64_t> shift_{0};
  std::mutex mu_;
  uint64_t egress_number_ = 1;
  std::optional<Context> egress_scope_ = Context::Background();
  std::vector<std::string> logs_;
  std::shared_ptr<v36Clock> clock_;
};

TEST_F(ClockTest, StampsFromTheNodesClockAfterAProbe) {
  Node node({.clock_offset = 1000});
  Make(Config(node.port()));
  const v36ClockAddress addr = Loopback(node.port());

  v36ClockFlight first = Choose(addr);
  EXPECT_EQ(first.stamp, 1'700'000'000u);  // no sample yet: the system time
  EXPECT_EQ(first.sample, nullptr);
  EXPECT_TRUE(first.commit(5s, true));
  EXPECT_EQ(clock_->systemUses(), 1u);

  v36ClockSampleRef s = Replace(first.hint);
  ASSERT_NE(s, nullptr);
  const uint64_t node_now = static_cast<uint64_t>(std::time(nullptr)) + 1000;
  EXPECT_NEAR(double(s->sample.Time), double(node_now), 2);
  EXPECT_EQ(s->sample.Past, 90u);
  EXPECT_EQ(s->sample.Future, 90u);
  EXPECT_EQ(s->rtt, 0);  // the fake monotonic clock stood still during the probe
  EXPECT_EQ(node.CountAtLeast("\"time_reply\"", 1), 1);
  // The probe hello carries the account, the first 24 bytes of the key and no timestamp.
  std::string credential;
  for (int i = 0; i < 24; i++) credential += Hex(std::vector<uint8_t>{uint8_t(0xa0 + i)});
  EXPECT_EQ(node.CountAtLeast("\"uid\": 4242", 1), 1);
  EXPECT_EQ(node.Count(credential), 1);
  EXPECT_EQ(node.Count("\"timestamp\": 0"), 1);
  EXPECT_EQ(Logs(), std::vector<std::string>{
                        "DEBUG v36 clock probe result=sample system_hellos=1 sample_hellos=0"});

  v36ClockFlight f = Choose(addr);
  EXPECT_EQ(f.stamp, s->sample.Time);
  EXPECT_EQ(f.sample, s);
  EXPECT_TRUE(f.commit(5s, true));
  fake_.Advance(100s);  // the estimate runs on with the monotonic clock
  EXPECT_EQ(Choose(addr).stamp, s->sample.Time + 100);
  EXPECT_EQ(clock_->sampleUses(), 2u);

  // No usable remote, another port, no budget or an ended context: the system time.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const uint64_t wall = static_cast<uint64_t>(fake_.Now().Unix());
  EXPECT_EQ(Choose(v36ClockAddress{"127.0.0.1", uint16_t(node.port() + 1)}).stamp, wall);
  EXPECT_EQ(Choose(addr, 0s).stamp, wall);
  EXPECT_EQ(clock_->choose(ended, addr, clock_->egress().epoch, 5s).stamp, wall);
  EXPECT_EQ(clock_->choose(Context::Background(), std::nullopt, clock_->egress().epoch, 5s).stamp,
            wall);
  EXPECT_EQ(clock_->sampleUses(), 2u);
}

TEST_F(ClockTest, ReprobesWhenTheSampleIsOldOrTheHelloFailed) {
  Node node({.clock_offset = -500});
  Make(Config(node.port()));
  const v36ClockAddress addr = Loopback(node.port());

  // Unforced, for an address without a sample: nothing.
  Choose(addr).hint.request(false);
  EXPECT_EQ(clock_->probesInFlight(), 0);
  EXPECT_FALSE(clock_->peerState(addr));
  v36ClockSampleRef s1 = Replace(Choose(addr).hint);  // forced: the first sample
  ASSERT_NE(s1, nullptr);

  // A sample younger than 600 s is kept after a write and after an unforced request.
  fake_.Advance(599s);
  v36ClockFlight young = Choose(addr);
  young.hint.afterWrite();
  young.hint.request(false);
  EXPECT_EQ(clock_->probesInFlight(), 0);
  EXPECT_EQ(node.CountAtLeast("\"time_reply\"", 1), 1);

  // At 600 s the write of a hello stamped from it asks for a new one.
  fake_.Advance(1s);
  v36ClockFlight old = Choose(addr);
  EXPECT_EQ(old.sample, s1);
  old.hint.afterWrite();
  v36ClockSampleRef s2 = Replace(old.hint);  // joins the probe afterWrite started
  ASSERT_NE(s2, nullptr);
  EXPECT_NE(s2, s1);
  EXPECT_EQ(node.CountAtLeast("\"time_reply\"", 2), 2);

  // A hint whose sample was replaced no longer asks; a forced request of the current one does.
  old.hint.request(true);
  EXPECT_EQ(clock_->probesInFlight(), 0);
  v36ClockSampleRef s3 = Replace(Choose(addr).hint);
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(clock_->sampleFor(addr), s3);
  EXPECT_EQ(node.CountAtLeast("\"time_reply\"", 3), 3);
}

TEST_F(ClockTest, FailedProbesBackOffPerAddress) {
  // Connects to this port on any loopback address are refused for the whole test: a port that
  // was free a moment ago may meanwhile be taken by another test's listener.
  velto::testing::ClosedTCP closed;
  const int port = closed.port();
  Make(Config(port, /*candidates=*/1));
  const v36ClockAddress a = Loopback(port);
  const v36ClockAddress b{"127.0.0.2", uint16_t(port)};

  const std::vector<Duration> delays = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (Duration want : delays) {
    EXPECT_EQ(Replace(Choose(a).hint), nullptr);
    ASSERT_EQ(clock_->peerState(a)->delay, want);
    // While backing off no probe starts, and the full peer list has no room for another address.
    Choose(a).hint.request(true);
    Choose(b).hint.request(true);
    EXPECT_EQ(clock_->probesInFlight(), 0);
    EXPECT_FALSE(clock_->peerState(b));
    EXPECT_EQ(clock_->peerState(a)->delay, want);
    fake_.Advance(want);
  }
  EXPECT_EQ(Logs().size(), delays.size());
  EXPECT_TRUE(Logs().back().starts_with("DEBUG v36 clock probe result=failed system_hellos="));
  // Once its back-off has run out, the peer makes room for another address.
  EXPECT_EQ(Replace(Choose(b).hint), nullptr);
  EXPECT_FALSE(clock_->peerState(a));
  EXPECT_EQ(clock_->peerState(b)->delay, 1s);
}

TEST_F(ClockTest, UnusableRepliesAreInvalid) {
  struct Case {
    std::string time_sample;
    std::vector<std::string> faults;
    bool published;
  };
  // The fake monotonic clock stands still during a probe: an RTT of 0 leaves 2 s of slack.
  const Case cases[] = {
      {"1800000000,90,1,1", {}, false},                                      // Future below 2
      {"1800000000,90,2,1", {}, true},    {"1800000000,2,90,1", {}, false},  // Past not above 2
      {"1800000000,3,90,1", {}, true},    {"", {"time_padding:1"}, true},
      {"", {"probe_gets_accept"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time_sample + (c.faults.empty() ? "" : c.faults[0]));
    Node node({.time_sample = c.time_sample, .faults = c.faults});
    Make(Config(node.port()));
    logs_.clear();
    const v36ClockAddress addr = Loopback(node.port());
    v36ClockSampleRef s = Replace(Choose(addr).hint);
    EXPECT_EQ(s != nullptr, c.published);
    ASSERT_EQ(Logs().size(), 1u);
    EXPECT_NE(Logs()[0].find(c.published ? "result=sample" : "result=invalid"), std::string::npos)
        << Logs()[0];
    EXPECT_EQ(clock_->peerState(addr)->delay, c.published ? 0s : 1s);
    clock_.reset();
  }
  // Past 3 fits a zero budget only: stamping with any budget falls back to the system time.
  Node node({.time_sample = "1800000000,3,90,1"});
  Make(Config(node.port()));
  const v36ClockAddress addr = Loopback(node.port());
  ASSERT_NE(Replace(Choose(addr).hint), nullptr);
  EXPECT_EQ(Choose(addr, 1ns).stamp, 1'700'000'000u);
}

TEST_F(ClockTest, CommitRefreshesAdoptsAndFallsBack) {
  Node node({.time_sample = "1800000000,90,90,1"});
  Make(Config(node.port()));
  const v36ClockAddress addr = Loopback(node.port());
  v36ClockSampleRef s1 = Replace(Choose(addr).hint);
  ASSERT_NE(s1, nullptr);

  // Preparing took long enough for the stamp to leave its window: the first commit moves it to
  // the sample's new estimate, which the second confirms.
  v36ClockFlight f = Choose(addr);
  EXPECT_EQ(f.stamp, 1'800'000'000u);
  fake_.Advance(200s);
  EXPECT_FALSE(f.commit(5s, true));
  EXPECT_EQ(f.stamp, 1'800'000'200u);
  EXPECT_TRUE(f.commit(5s, false));

  // Still outside after the second preparation: the system time, confirmed at once.
  fake_.Advance(200s);
  const uint64_t system_before = clock_->systemUses();
  EXPECT_FALSE(f.commit(5s, false));
  EXPECT_EQ(f.stamp, static_cast<uint64_t>(fake_.Now().Unix()));
  EXPECT_EQ(f.sample, nullptr);
  EXPECT_EQ(f.hint.sample, s1);  // the hint still names the sample the stamp came from
  EXPECT_EQ(clock_->systemUses(), system_before + 1);
  EXPECT_TRUE(f.commit(5s, false));

  // A fresher sample published meanwhile is adopted by the first commit.
  v36ClockFlight g = Choose(addr);
  v36ClockSampleRef s2 = Replace(g.hint);
  ASSERT_NE(s2, nullptr);
  fake_.Advance(200s);
  EXPECT_FALSE(g.commit(5s, true));
  EXPECT_EQ(g.sample, s2);
  EXPECT_EQ(g.hint.sample, s2);
  EXPECT_EQ(g.stamp, 1'800'000'200u);
  EXPECT_TRUE(g.commit(5s, false));
}

TEST_F(ClockTest, EgressAndRevisionsGateProbes) {
  Node node({.time_sample = "1800000000,90,90,1"});
  Make(Config(node.port()));
  const v36ClockAddress addr = Loopback(node.port());

  // While the egress has no scope nothing is probed and every hello carries the system time.
  SetEgress(1, std::nullopt);
  for (int i = 0; i < 3; i++) {
    v36ClockFlight f = Choose(addr);
    EXPECT_EQ(f.stamp, 1'700'000'000u);
    EXPECT_EQ(Replace(f.hint), nullptr);
  }
  EXPECT_EQ(clock_->systemUses(), 3u);
  EXPECT_EQ(node.Count("\"time_reply\""), 0);

  // A hint of an older egress number asks for nothing.
  SetEgress(2, Context::Background());
  v36ClockHint stale = Choose(addr).hint;
  SetEgress(3, Context::Background());
  stale.request(true);
  EXPECT_EQ(clock_->probesInFlight(), 0);
  ASSERT_NE(Replace(Choose(addr).hint), nullptr);

  // After a revision the samples still stamp, but hints of the old revision cannot ask.
  v36ClockHint before = Choose(addr).hint;
  clock_->reviseProbes();
  clock_->clearStale();
  EXPECT_EQ(Choose(addr).stamp, 1'800'000'000u);
  before.request(true);
  EXPECT_EQ(clock_->probesInFlight(), 0);
  EXPECT_EQ(node.CountAtLeast("\"time_reply\"", 1), 1);

  // Closing empties the cache and ends all asking.
  v36ClockHint last = Choose(addr).hint;
  clock_->reset(true);
  EXPECT_EQ(clock_->sampleFor(addr), nullptr);
  EXPECT_EQ(Choose(addr).stamp, 1'700'000'000u);
  last.request(true);
  Choose(addr).hint.request(true);
  EXPECT_EQ(clock_->probesInFlight(), 0);
}

TEST_F(ClockTest, AtMostTwoProbesAndTheirTimeLimit) {
  SilentListener l1("127.0.0.1", 0);
  const int port = l1.port();
  SilentListener l2("127.0.0.2", port), l3("127.0.0.3", port);
  Make(Config(port, /*candidates=*/3));
  const v36ClockAddress a = Loopback(port), b{"127.0.0.2", uint16_t(port)},
                        c{"127.0.0.3", uint16_t(port)};
  Choose(a).hint.request(true);
  Choose(b).hint.request(true);
  Choose(c).hint.request(true);
  EXPECT_EQ(clock_->probesInFlight(), 2);
  EXPECT_FALSE(clock_->peerState(c)->probing);

  // The probes' time limit runs on the fake clock.
  ASSERT_TRUE(fake_.WaitForTimers(2));
  fake_.Advance(10s);
  WaitProbes(0);
  WaitLogs(2);
  EXPECT_EQ(clock_->peerState(a)->delay, 1s);
  EXPECT_EQ(clock_->peerState(b)->delay, 1s);
  EXPECT_EQ(Logs(), std::vector<std::string>(
                        2, "DEBUG v36 clock probe result=timeout system_hellos=3 sample_hellos=0"));
}

TEST_F(ClockTest, MonotonicStepBackReplacesTheTimeline) {
  SilentListener hang("127.0.0.1", 0);
  const int port = hang.port();
  Node node({.host = "::1", .port = port, .time_sample = "1800000000,90,90,1"});
  Make(Config(port));
  fake_.Advance(10s);  // room below the mark for the step back
  const v36ClockAddress hung = Loopback(port), good{"::1", uint16_t(port)};
  ASSERT_NE(Replace(Choose(good).hint), nullptr);
  Choose(hung).hint.request(true);
  EXPECT_EQ(clock_->probesInFlight(), 1);

  shift_ = -1'000'000'000;  // the monotonic reading goes below the mark
  v36ClockFlight f = Choose(good);
  EXPECT_EQ(f.stamp, static_cast<uint64_t>(fake_.Now().Unix()));
  WaitProbes(0);  // the probe under the old timeline ended, without counting as a failure
  EXPECT_EQ(clock_->peerState(hung)->delay, 0s);
  EXPECT_EQ(clock_->sampleFor(good), nullptr);
  EXPECT_EQ(Logs().size(), 1u);
  // On the new timeline the clock probes afresh.
  ASSERT_NE(Replace(Choose(good).hint), nullptr);
  EXPECT_EQ(Choose(good).stamp, 1'800'000'000u);
}

TEST(ClockAddress, Usable) {
  EXPECT_EQ(usableClockAddress("::ffff:10.0.0.1", 443), (v36ClockAddress{"10.0.0.1", 443}));
  EXPECT_EQ(usableClockAddress("2001:db8::1", 443), (v36ClockAddress{"2001:db8::1", 443}));
  for (const char* bad : {"0.0.0.0", "::", "224.0.0.1", "ff02::1", "fe80::1%eth0", "host"}) {
    EXPECT_FALSE(usableClockAddress(bad, 443)) << bad;
  }
  EXPECT_FALSE(usableClockAddress("10.0.0.1", 0));
}

TEST(ClockWindow, Bounds) {
  v36ClockSample s{{1000, 10, 5, 1}, 0, 1'000'000, nullptr, {}};  // RTT 1 ms: r = s = 1
  v36ClockWindow w = window(&s, 2'500'000'000, 1s);               // age 2 s, b = 1
  EXPECT_EQ(w.estimate, 1002u);
  EXPECT_EQ(w.pastRoom, 10u - 3 - 3);
  EXPECT_EQ(w.futureRoom, 5u - 1 - 2);
  EXPECT_TRUE(w.Contains(1002 - 4));
  EXPECT_FALSE(w.Contains(1002 - 5));
  EXPECT_TRUE(w.Contains(1002 + 2));
  EXPECT_FALSE(w.Contains(1002 + 3));
  EXPECT_EQ(window(&s, -1, 1s).estimate, 0u);  // before the reply
  v36ClockSample zero_rtt = s;
  zero_rtt.rtt = 0;
  zero_rtt.sample.Future = 2;
  EXPECT_EQ(window(&zero_rtt, 0, 0s).estimate, 1000u);
  s.sample.Time = uint64_t(std::numeric_limits<int64_t>::max()) - 1;
  EXPECT_EQ(window(&s, 2'500'000'000, 1s).estimate, 0u);  // would overflow with its age
}

TEST(ClockNew, NeedsAProbeDial) {
  struct PlainDialer : NetworkDialer {
    asio::awaitable<Result<std::shared_ptr<NetConn>>> DialContext(Context, asio::any_io_executor,
                                                                  std::string,
                                                                  std::string) override {
      co_return Fail(ErrClosedConnection);
    }
  };
  asio::io_context io;
  FakeClock fake;
  auto control = [](std::string_view, std::string_view, int) -> Status { return {}; };
  v36ClockConfig dialer;
  dialer.NetworkDialer = std::make_shared<PlainDialer>();
  EXPECT_EQ(newV36Clock(io.get_executor(), fake, dialer, {}), nullptr);
  v36ClockConfig control_only;
  control_only.DialControl = control;
  EXPECT_EQ(newV36Clock(io.get_executor(), fake, control_only, {}), nullptr);
  control_only.ProbeDialControl = control;
  EXPECT_NE(newV36Clock(io.get_executor(), fake, control_only, {}), nullptr);
  EXPECT_NE(newV36Clock(io.get_executor(), fake, {}, {}), nullptr);
}

}  // namespace
}  // namespace velto::veltosocks
