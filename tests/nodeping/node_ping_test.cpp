// Node latency probes: targets, the echo messages, real probes of the loopback (and of an address
// whose echo requests a namespace drops), runs replacing runs, the gate and the write-back.
#include "nodeping/node_ping.h"

#include <array>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/worker_group.h"
#include "sensitive/sensitive.h"
#include "state/store.h"
#include "support/backend_env.h"
#include "support/netns.h"
#include "support/wait.h"

namespace velto::nodeping {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::NamespaceLoop;
using testing::NetNamespace;

// A node whose Name repeats its ID; without a ping argument PingMs stays unset, which the tests
// tell apart from a stored value.
state::Node N(std::string id, std::string host, std::optional<int64_t> ping = std::nullopt) {
  state::Node n;
  n.ID = std::move(id);
  n.Name = n.ID;
  n.Host = std::move(host);
  n.PingMs = ping;
  return n;
}

TEST(NodePingTargetsTest, LiteralAddressesOnlyGroupedByAddress) {
  std::vector<nodePingTarget> t = nodePingCandidates({
      N("a", " 10.0.0.1 "),
      N("b", "10.0.0.1"),
      N("c", "node.velto.test"),  // never resolved
      N("", "10.0.0.2"),
      N("d", "::ffff:10.0.0.3"),
      N("a", "10.0.0.9"),  // the same node again
      N("e", ""),
      N("f", "fd01::1"),
  });
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].addr->to_string(), "10.0.0.1");
  EXPECT_EQ(t[0].refs, (std::vector<nodePingRef>{{"a", "10.0.0.1"}, {"b", "10.0.0.1"}}));
  EXPECT_EQ(t[1].addr->to_string(), "10.0.0.3");
  EXPECT_TRUE(t[1].addr->is_v4());
  EXPECT_EQ(t[2].addr->to_string(), "fd01::1");
}

TEST(NodePingTargetsTest, RunDeadlineAndRounding) {
  // Small runs share a floor of 120 seconds. Larger ones grow slower than their count: going from
  // 1000 to 2000 adds 50 seconds.
  EXPECT_EQ(nodePingRunDeadline(1), seconds(120));
  EXPECT_EQ(nodePingRunDeadline(25), seconds(120));
  EXPECT_EQ(nodePingRunDeadline(1000), seconds(430));
  EXPECT_EQ(nodePingRunDeadline(2000), seconds(480));
  // Fractions are cut off, then anything below 1 is raised to 1: 1700 us gives 1, and 400 us would
  // be 0 but gives 1 too.
  EXPECT_EQ(nodePingMS(std::chrono::microseconds(400)), 1);
  EXPECT_EQ(nodePingMS(std::chrono::microseconds(1700)), 1);
  EXPECT_EQ(nodePingMS(milliseconds(2)), 2);
  EXPECT_EQ(nodePingMS(Duration::zero()), 1);
}

TEST(NodePingMessagesTest, EchoRequestsAndReplies) {
  // Thirteen bytes, so the message is 8 + 13 = 21 bytes long. The odd length makes the checksum
  // loop below pad the last byte with a zero.
  const std::vector<uint8_t> payload = {'v', 'e', 'l', 't', 'o', '-', 'p', 'i', 'n', 'g', 1, 2, 3};
  std::vector<uint8_t> v4 = nodePingEchoRequest(false, 0x1234, 7, payload);
  ASSERT_EQ(v4.size(), 8u + payload.size());
  EXPECT_EQ(v4[0], 8);
  EXPECT_EQ(std::vector<uint8_t>(v4.begin() + 8, v4.end()), payload);
  uint32_t sum = 0;  // a correct checksum makes the whole message sum to 0xFFFF
  // Adds big-endian 16-bit words, then folds the carries back in, as the Internet checksum does.
  for (size_t i = 0; i < v4.size(); i += 2) {
    sum += static_cast<uint32_t>(v4[i]) << 8 | (i + 1 < v4.size() ? v4[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  std::vector<uint8_t> v6 = nodePingEchoRequest(true, 0x1234, 7, payload);
  EXPECT_EQ(v6[0], 128);
  EXPECT_EQ(v6[2] | v6[3], 0);  // the kernel fills it in

  // Only the type byte changes, from 8 (request) to 0 (reply). The checksum bytes remain those of
  // the request and the match still succeeds, so the matcher does not rely on them.
  std::vector<uint8_t> reply = v4;
  reply[0] = 0;
  std::vector<uint8_t> packet(20, 0);
  // The low half of the byte counts 32-bit words: 5 * 4 = 20 bytes to strip before the ICMP
  // message starts.
  packet[0] = 0x45;  // IPv4, 20-byte header
  packet.insert(packet.end(), reply.begin(), reply.end());
  EXPECT_EQ(nodePingICMPPayload(1, packet).size(), reply.size());
  EXPECT_TRUE(nodePingReplyMatches(1, nodePingICMPPayload(1, packet), 0x1234, 7, payload));
  // The sequence number and the identifier must each match; being right about one of them is not
  // enough.
  EXPECT_FALSE(nodePingReplyMatches(1, nodePingICMPPayload(1, packet), 0x1234, 8, payload));
  EXPECT_FALSE(nodePingReplyMatches(1, nodePingICMPPayload(1, packet), 0x1235, 7, payload));
  EXPECT_FALSE(nodePingReplyMatches(1, v4, 0x1234, 7, payload));      // the request itself
  EXPECT_FALSE(nodePingReplyMatches(58, reply, 0x1234, 7, payload));  // IPv6 replies are 129
  // A spoofed reply that guessed the identifier and sequence but not the payload, or carries it
  // cut short or with more after it, is not the node's.
  std::vector<uint8_t> forged = reply;
  forged.back() ^= 1;
  EXPECT_FALSE(nodePingReplyMatches(1, forged, 0x1234, 7, payload));
  EXPECT_FALSE(
      nodePingReplyMatches(1, std::span(reply).first(reply.size() - 1), 0x1234, 7, payload));
  std::vector<uint8_t> longer = reply;
  longer.push_back(0);
  EXPECT_FALSE(nodePingReplyMatches(1, longer, 0x1234, 7, payload));
  // The random source fills the whole buffer, and two draws differ.
  std::array<uint8_t, kNodePingPayloadSize> a{}, b{};
  // Both buffers start as zeros, so a source that wrote nothing would leave them equal and fail
  // the check.
  nodePingRandom(a);
  nodePingRandom(b);
  EXPECT_NE(a, b);
  // 15 words make a header of 60 bytes, more than the 30 passed in. The result must be empty, not
  // a read past the end.
  packet[0] = 0x4F;  // a header longer than the packet
  EXPECT_TRUE(nodePingICMPPayload(1, std::span(packet.data(), 30)).empty());
  // For protocol 58 nothing is stripped, because a raw ICMPv6 socket delivers the message without
  // its IP header.
  EXPECT_EQ(nodePingICMPPayload(58, packet).size(), packet.size());
  EXPECT_TRUE(
      nodePingPeerMatches(ip::make_address("::ffff:10.0.0.1"), ip::make_address("10.0.0.1")));
  EXPECT_FALSE(nodePingPeerMatches(ip::make_address("10.0.0.2"), ip::make_address("10.0.0.1")));
}

TEST(NodePingMessagesTest, FailureTexts) {
  // The detail has to stay one token in a log line of key=value pairs and comma-separated samples.
  // Spaces become underscores, while the comma, the tab and the bar each become a semicolon, and
  // the URL is redacted.
  const Error e = errors::Errorf("dial https://api.velto.test/x failed,\tnow|again");
  const std::string d = nodePingFailureDetail(e);
  EXPECT_EQ(d, "dial_" + sensitive::RedactURL("https://api.velto.test/x") + "_failed;;now;again");
  // Long texts are cut to 96 bytes.
  EXPECT_EQ(nodePingFailureDetail(Error::New(std::string(200, 'x'))).size(), 96u);
  EXPECT_EQ(nodePingFailureDetail(Error()), "");

  nodePingTarget t{ip::make_address("10.0.0.1"), {{" n1 ", "10.0.0.1"}}};
  EXPECT_EQ(nodePingTargetSample(t), sensitive::RedactHost("10.0.0.1") + "(n1)");
  EXPECT_EQ(nodePingTargetSample({std::nullopt, {}}), "invalid");

  nodePingStats stats;
  // Each failure is counted, but a reason keeps at most 8 samples, so ten timeouts give a count of
  // 10 and a list of 8.
  for (int i = 0; i < 10; ++i) {
    stats.RecordFailure({.target = t, .reason = "timeout", .err = Error::New("i/o timeout")});
  }
  // A blank reason is filed under error, and without an err the sample has no :err= part. In the
  // text it comes before timeout although it was recorded last.
  stats.RecordFailure({.target = t, .reason = " "});
  EXPECT_EQ(stats.failed, 11);
  EXPECT_EQ(stats.samples["timeout"].size(), 8u);
  const std::string sample = sensitive::RedactHost("10.0.0.1") + "(n1)";
  std::string want = "error=1 samples_error=" + sample + " timeout=10 samples_timeout=";
  for (int i = 0; i < 8; ++i) want += (i ? "," : "") + sample + ":err=i/o_timeout";
  EXPECT_EQ(nodePingFailuresText(stats), want);

  // The context takes its deadline from the fake clock, so it expires when the test advances the
  // clock and not in real time.
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(1), clock);
  EXPECT_EQ(nodePingProbeFailureReason(ctx, ErrDeadlineExceeded), "timeout");
  EXPECT_EQ(nodePingProbeFailureReason(ctx, ErrCanceled), "canceled");
  EXPECT_EQ(nodePingProbeFailureReason(ctx, Error::New("boom")), "error");
  EXPECT_EQ(nodePingProbeFailureReason(ctx, Error()), "error");
  EXPECT_EQ(nodePingOpenFailureReason(ctx), "open");
  clock.Advance(seconds(1));
  // Once the context has expired its state outranks the error: the same boom that was an error
  // above is now a timeout.
  EXPECT_EQ(nodePingProbeFailureReason(ctx, Error::New("boom")), "timeout");
  EXPECT_EQ(nodePingOpenFailureReason(ctx), "deadline");
  cancel();
}

// A control service's share of a node ping, on a loop (inside a namespace when given).
class PingHost {
 public:
  // With no probe or gate, the host's defaults: the ICMP probe and the platform's gate.
  explicit PingHost(const NetNamespace* ns = nullptr, Clock* clock = nullptr,
                    pingNodeFunc probe = nullptr, newNodePingTargetGateFunc gate = nullptr)
      : loop(ns), store(testing::StorePathsIn(dir.path()), SystemClock::Default()), group() {
    NodePingHost h;
    h.parent = &parent;
    h.pingNode = std::move(probe);
    h.newTargetGate = std::move(gate);
    h.store = &store;
    h.clock = clock != nullptr ? clock : &SystemClock::Default();
    ping = std::make_unique<NodePing>(std::move(h));
  }
  ~PingHost() {
    // The order matters: cancelling first lets waiting probes return, and Wait then holds back
    // destruction until no worker can touch the store or the log any more.
    ping->cancelNodePing();
    group.Wait();
  }

  void SetNodes(std::vector<state::Node> nodes) {
    // A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(store.Update([&](state::PersistentState& st) -> Status {
      st.Catalog.Nodes = nodes;
      return {};
    }));
  }
  // Reads the store again, so it shows what a run wrote back and not the list the run was given.
  std::vector<state::Node> Nodes() { return store.Load()->Catalog.Nodes; }
  // Waits (in real time) until no run is in progress.
  bool WaitIdle(std::function<void()> between = nullptr) {
    // Gives up after 6000 * 5 ms, about 30 seconds.
    for (int i = 0; i < 6000; ++i) {
      // Both conditions are needed: a cancelled run stops being the current one while its worker
      // may still be finishing and logging.
      if (!ping->nodePingRunning() && group.Active() == 0) return true;
      // Lets a test move a fake clock forward, without which a timeout on that clock would not
      // come.
      if (between) between();
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  std::vector<std::string> Lines() {
    // Workers append on the loop while the test reads, so the lines are copied out under the lock.
    std::lock_guard lk(mu);
    return lines;
  }
  bool Logged(std::string_view line) {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  std::string Dump() {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

  testing::TempDir dir;
  NamespaceLoop loop;
  state::Store store;
  WorkerGroup group;
  std::atomic<bool> admit{true};
  std::atomic<int> published{0};
  std::mutex mu;
  std::vector<std::string> lines;
  // The service's side of a run: its log, counted workers on the loop's strand, publishing.
  struct parentSide final : NodePingParent {
    explicit parentSide(PingHost& h) : host(h) {}
    void log(std::string_view level, std::string_view message) override {
      std::lock_guard lk(host.mu);
      host.lines.push_back(std::string(level) + " " + std::string(message));
    }
    bool startWorker(std::function<asio::awaitable<void>()> run) override {
      // With admit false nothing is spawned and the refusal is reported to the caller. Spawned
      // workers count in group, which WaitIdle and the destructor watch. The context the group
      // passes is ignored, so a run has to be ended through NodePing.
      return host.admit &&
             host.group.Spawn(host.loop.strand(),
                              [run](Context) -> asio::awaitable<void> { co_await run(); });
    }
    Context backgroundContext() override { return Context::Background(); }
    bool killSwitchEnabled() override { return false; }
    void setState(const state::PersistentState&) override { ++host.published; }
    PingHost& host;
  };
  parentSide parent{*this};
  // Declared last and so destroyed first, before the parent and the store it was given pointers
  // to.
  std::unique_ptr<NodePing> ping;
};

TEST(NodePingRunTest, ProbesTheLoopbackAndWritesBack) {
  PingHost h;
  ASSERT_NO_FATAL_FAILURE(
      h.SetNodes({N("n1", "127.0.0.1"), N("n2", "127.0.0.1", 999), N("n3", "::1"),
                  N("n4", "localhost", 42), N("", "127.0.0.1")}));
  h.ping->startNodePing(h.Nodes(), "test");
  ASSERT_TRUE(h.WaitIdle()) << h.Dump();
  std::vector<state::Node> got = h.Nodes();
  for (int i : {0, 1, 2}) {
    ASSERT_TRUE(got[i].PingMs) << got[i].ID;
    EXPECT_GE(*got[i].PingMs, 1);
    EXPECT_LT(*got[i].PingMs, 1000);
  }
  EXPECT_EQ(got[3].PingMs, 42);  // a host name is never probed
  EXPECT_FALSE(got[4].PingMs);
  // Five nodes are stored but nodes=3 is logged: the host name and the node without an ID are
  // dropped before counting, and the other three make two targets.
  EXPECT_TRUE(
      h.Logged("INFO node ping started reason=test nodes=3 targets=2 window=2 probes=4 "
               "deadline_ms=120000"))
      << h.Dump();
  EXPECT_TRUE(
      h.Logged("INFO node ping completed reason=test nodes=3 targets=2 succeeded=2 "
               "failed=0 updated=3"))
      << h.Dump();
  EXPECT_GE(h.published.load(), 1);
}

TEST(NodePingRunTest, AnAddressThatNeverAnswersTimesOut) {
  // The namespace drops echo requests to 127.0.0.66; 127.0.0.1 answers there as anywhere.
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  // The commands build on each other: the chain needs the table and the rule needs the chain.
  // Other packets pass, since a chain without a policy accepts them.
  for (std::vector<std::string> cmd :
       {std::vector<std::string>{"nft", "add", "table", "inet", "velto_test"},
        {"nft", "add chain inet velto_test in { type filter hook input priority 0; }"},
        {"nft", "add rule inet velto_test in ip daddr 127.0.0.66 icmp type echo-request drop"}}) {
    Status st = (*ns)->Run(cmd);
    ASSERT_TRUE(st) << st.error().Message();
  }
  FakeClock clock;
  PingHost h(ns->get(), &clock);
  ASSERT_NO_FATAL_FAILURE(h.SetNodes({N("quiet", "127.0.0.66", 77), N("near", "127.0.0.1")}));
  h.ping->startNodePing(h.Nodes(), "test");
  // Each 5 ms poll moves the fake clock by 100 ms, so the timeout of the quiet address arrives
  // without a real wait of that length.
  ASSERT_TRUE(h.WaitIdle([&] { clock.Advance(milliseconds(100)); })) << h.Dump();
  std::vector<state::Node> got = h.Nodes();
  EXPECT_EQ(got[0].PingMs, 77);  // a failed probe never clears a stored value
  EXPECT_EQ(got[1].PingMs, 1);   // no time passes on the fake clock: the minimum
  const std::string sample = sensitive::RedactHost("127.0.0.66") + "(quiet)";
  EXPECT_TRUE(h.Logged("INFO node ping failures reason=test timeout=1 samples_timeout=" + sample +
                       ":err=context_deadline_exceeded"))
      << h.Dump();
  EXPECT_TRUE(
      h.Logged("INFO node ping completed reason=test nodes=2 targets=2 succeeded=1 "
               "failed=1 updated=1"))
      << h.Dump();
}

// A probe for the host of one test: answers with fixed times, or waits until the run ends.
class FakePing {
 public:
  // The returned function captures this, so a FakePing must be declared before the PingHost that
  // uses it.
  pingNodeFunc probe() {
    return [this](Context ctx, std::optional<ip::address> addr, std::vector<nodePingRef> refs,
                  Clock*) { return Probe(ctx, addr, refs, this); };
  }
  std::atomic<int64_t> ms{5};
  std::atomic<bool> hang{false};
  std::atomic<int> calls{0};

 private:
  // Static, with its arguments by value: the coroutine frame then owns copies and does not depend
  // on the lambda that started it.
  static asio::awaitable<nodePingOutcome> Probe(Context ctx, std::optional<ip::address> addr,
                                                std::vector<nodePingRef> refs, FakePing* self) {
    ++self->calls;
    nodePingOutcome o{.target = {addr, refs}};
    // Read once per probe. Clearing hang later does not wake a probe already waiting; that takes a
    // cancelled context or the 60 seconds.
    if (self->hang) {
      (void)co_await SleepFor(ctx, SystemClock::Default(), seconds(60));
      o.reason = nodePingContextFailureReason(ctx);
      o.err = ctx.Err();
      co_return o;
    }
    o.ok = true;
    o.result = {*addr, refs, self->ms};
    co_return o;
  }
};

TEST(NodePingRunTest, ANewRunReplacesTheRunningOne) {
  FakePing fake;
  PingHost h(nullptr, nullptr, fake.probe());
  ASSERT_NO_FATAL_FAILURE(h.SetNodes({N("a", "10.0.0.1"), N("b", "10.0.0.2")}));
  fake.hang = true;
  h.ping->startNodePing(h.Nodes(), "first");
  // Waits until both probes have been entered, so the second run really replaces work in progress.
  ASSERT_TRUE(velto::testing::Eventually([&] { return fake.calls >= 2; }));
  EXPECT_TRUE(h.ping->nodePingRunning());
  fake.hang = false;
  h.ping->startNodePing(h.Nodes(), "second");
  ASSERT_TRUE(h.WaitIdle()) << h.Dump();
  // Probes ended by the cancellation are not counted as failures, hence failed=0 with succeeded=0.
  EXPECT_TRUE(
      h.Logged("INFO node ping stopped reason=first nodes=2 targets=2 succeeded=0 "
               "failed=0 updated=0: context canceled"))
      << h.Dump();
  EXPECT_TRUE(
      h.Logged("INFO node ping completed reason=second nodes=2 targets=2 succeeded=2 "
               "failed=0 updated=2"))
      << h.Dump();
  EXPECT_EQ(h.Nodes()[0].PingMs, 5);

  // The same values again change nothing: no write, no warning.
  const int published = h.published;
  h.ping->startNodePing(h.Nodes(), "third");
  ASSERT_TRUE(h.WaitIdle()) << h.Dump();
  EXPECT_TRUE(
      h.Logged("INFO node ping completed reason=third nodes=2 targets=2 succeeded=2 "
               "failed=0 updated=0"));
  EXPECT_EQ(h.published, published);
  for (const auto& l : h.Lines()) EXPECT_FALSE(l.starts_with("WARN")) << l;

  // A run without targets only cancels; a service that admits no worker starts none.
  fake.hang = true;
  h.ping->startNodePing(h.Nodes(), "fourth");
  EXPECT_TRUE(h.ping->nodePingRunning());
  // The host name gives no target, so this call just cancels the fourth run. The state is idle at
  // once, but that run's worker may still be ending, so WaitIdle follows.
  h.ping->startNodePing({N("c", "node.velto.test")}, "fifth");
  EXPECT_FALSE(h.ping->nodePingRunning());
  ASSERT_TRUE(h.WaitIdle());
  h.admit = false;
  // startWorker refuses, so the run must neither stay marked as running nor leave a log line.
  h.ping->startNodePing(h.Nodes(), "sixth");
  EXPECT_FALSE(h.ping->nodePingRunning());
  for (const auto& l : h.Lines()) EXPECT_EQ(l.find("reason=sixth"), std::string::npos);
}

TEST(NodePingRunTest, AGateThatRefusesCoverStopsTheHandOut) {
  class RefusingGate final : public nodePingTargetGate {
   public:
    void Begin(const ip::address&) override {}
    void Close(const Context&) override {}
    Status Cover(const Context&, const std::vector<ip::address>& addrs) override {
      // The first batch of ten addresses is accepted and the second call fails. With 15 nodes that
      // leaves five uncovered, starting at index 10.
      if (++covers > 1) return Fail(Error::New("table full"));
      EXPECT_EQ(addrs.size(), 10u);
      return {};
    }
    void End(const ip::address&) override {}
    int covers = 0;
  };
  FakePing fake;
  PingHost h(nullptr, nullptr, fake.probe(), [](bool) { return std::make_shared<RefusingGate>(); });
  std::vector<state::Node> nodes;
  for (int i = 1; i <= 15; ++i) nodes.push_back(N(Sprintf("n%d", i), Sprintf("10.0.1.%d", i)));
  ASSERT_NO_FATAL_FAILURE(h.SetNodes(nodes));
  h.ping->startNodePing(h.Nodes(), "gate");
  ASSERT_TRUE(h.WaitIdle()) << h.Dump();
  EXPECT_TRUE(
      h.Logged("WARN node ping target table update failed reason=gate target_index=10: "
               "table full"))
      << h.Dump();
  // The ten probes already handed out still finish and are written back. The other five are not
  // probed and not counted as failed.
  EXPECT_TRUE(
      h.Logged("INFO node ping completed reason=gate nodes=15 targets=15 succeeded=10 "
               "failed=0 updated=10"))
      << h.Dump();
  EXPECT_EQ(fake.calls, 10);
}

TEST(NodePingRunTest, WriteBackCapsAndMatchesNodeAndHost) {
  PingHost h;
  ASSERT_NO_FATAL_FAILURE(h.SetNodes(
      {N("a", "10.0.0.1", 3), N("b", " 10.0.0.1 "), N("c", "10.0.0.1"), N("d", "10.0.0.2")}));
  // 700000 is above the cap, so kMaxPingMS is stored. Node b matches because its stored host is
  // compared after trimming, while c has the same host but is not named in the result.
  std::map<std::string, nodePingResult> results = {
      {"10.0.0.1", {ip::make_address("10.0.0.1"), {{"a", "10.0.0.1"}, {"b", "10.0.0.1"}}, 700000}},
  };
  Result<int> n = h.ping->applyNodePingResults(results);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  std::vector<state::Node> got = h.Nodes();
  EXPECT_EQ(got[0].PingMs, state::kMaxPingMS);
  EXPECT_EQ(got[1].PingMs, state::kMaxPingMS);
  EXPECT_FALSE(got[2].PingMs);  // not among the result's nodes
  // The capped value is what gets compared with the store; comparing the raw 700000 would find a
  // change on each call.
  Result<int> again = h.ping->applyNodePingResults(results);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), errNodePingNoChanges);
  EXPECT_EQ(h.ping->applyNodePingResults({}).error(), errNodePingNoChanges);
}

}  // namespace
}  // namespace velto::nodeping
