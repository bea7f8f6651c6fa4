// Legacy UDP sessions, UDP candidate failover and the UDP probes, against the independent Python
// test node and a dnsmasq on loopback. Candidates are loopback addresses on one port: a node on
// each, or nothing (so that datagrams draw port-unreachable). Time-outs run on a FakeClock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cipher/kdf.h"
#include "datagram/datagram.h"
#include "dnsmsg/dnsmsg.h"
#include "engine/veltosocks/client.h"
#include "engine/veltosocks/udp_conn.h"
#include "harness.h"
#include "log/diaglog/diaglog.h"
#include "sockets/socketerr/socketerr.h"
#include "support/dns_servers.h"
#include "support/test_support.h"
#include "support/testnode.h"

namespace velto::veltosocks {

// What the tests reach inside the client.
struct udpTestAccess {
  static void UseDatagramProbes(Client& c) { Impl(c).udp_datagram_probes_ = true; }
  static bool ProbeRunning(Client& c) {
    std::lock_guard l(Impl(c).udp_probe_->mu);
    return Impl(c).udp_probe_->running;
  }
  static size_t Children(Client& c) {
    std::lock_guard l(Impl(c).lifecycle_mu_);
    return Impl(c).children_.size();
  }
  static clientImpl& Impl(Client& c) { return static_cast<clientImpl&>(c); }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace testing;
using velto::testing::Dnsmasq;
using velto::testing::TempDir;
using velto::testing::TestNode;
using velto::testing::TestNodeOptions;

constexpr auto kHalfProbe = milliseconds(2500);

std::vector<uint8_t> Query(uint16_t id) {
  dnsmsg::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions = {{*dnsmsg::Name::Parse("example.test."), dnsmsg::Type::kA, dnsmsg::Class::kIN}};
  return *dnsmsg::Pack(m);
}

// The node's side of a UDP socket that never answers.
using velto::testing::SilentUDP;

// A connection that is not a UDP socket.
class NotUDPConn final : public NetConn {
 public:
  asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t>) override {
    co_return Fail(ErrEOF);
  }
  asio::awaitable<Result<size_t>> Write(Context, std::span<const uint8_t> d) override {
    co_return d.size();
  }
  Result<size_t> TryRead(std::span<uint8_t>) override { return Fail(ErrEOF); }
  Status CloseWrite() override { return {}; }
  Status Close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};
};

// A UDP connection whose reads throw (a fault of the code that reads it) and whose writes go
// nowhere.
class ThrowingUDPConn final : public UDPConn {
 public:
  asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t>) override {
    throw std::runtime_error("read fault");
  }
  asio::awaitable<Result<Message>> ReadMsg(Context, std::span<uint8_t>) override {
    throw std::runtime_error("read fault");
  }
  asio::awaitable<Result<size_t>> Write(Context, std::span<const uint8_t> d) override {
    co_return d.size();
  }
  Result<size_t> TryRead(std::span<uint8_t>) override { return Fail(ErrEOF); }
  Status Close() override { return {}; }
  void SetReadDeadline(Clock&, MonoTime) override {}
  void SetWriteDeadline(Clock&, MonoTime) override {}
  void ClearDeadlines() override {}
  std::string LocalIP() const override { return ""; }
  std::string RemoteIP() const override { return ""; }
};

// Dials through a script by host: an error number, a connection that is not UDP, one whose reads
// throw, or (for hosts without a script) the system's UDP dialer.
class ScriptedDialer final : public NetworkDialer {
 public:
  std::map<std::string, int> errnos;
  std::set<std::string> not_udp;
  std::set<std::string> throwing_reads;
  std::shared_ptr<NotUDPConn> last_not_udp;

  asio::awaitable<Result<std::shared_ptr<NetConn>>> DialContext(Context ctx,
                                                                asio::any_io_executor ex,
                                                                std::string network,
                                                                std::string address) override {
    std::string host = netaddr::SplitHostPort(address)->first;
    {
      std::lock_guard l(mu_);
      calls_.push_back(host);
    }
    if (auto it = errnos.find(host); it != errnos.end()) {
      co_return Fail(
          MakeNetOpError("dial", network, address,
                         Error::FromCode(std::error_code(it->second, std::generic_category()))));
    }
    if (throwing_reads.contains(host)) {
      co_return std::shared_ptr<NetConn>(std::make_shared<ThrowingUDPConn>());
    }
    if (not_udp.contains(host)) {
      last_not_udp = std::make_shared<NotUDPConn>();
      co_return std::shared_ptr<NetConn>(last_not_udp);
    }
    co_return co_await DialUDP(ctx, ex, address, nullptr);
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class UDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
    diaglog::InstallSink([this](std::string_view, std::string_view category, std::string_view m) {
      std::lock_guard l(log_mu_);
      debug_.push_back(std::string(category) + " " + std::string(m));
    });
    Result<std::unique_ptr<Dnsmasq>> d =
        Dnsmasq::Start({.records = {"--address=/example.test/192.0.2.1"}});
    ASSERT_TRUE(d) << d.error().Message();
    dns_ = std::move(*d);
  }
  void TearDown() override {
    for (auto& c : clients_) EXPECT_TRUE(io_.Run(c->Close()));
    clients_.clear();
    diaglog::InstallSink(nullptr);
    diaglog::SetEnabled(nullptr);
  }

  TestNode& StartNode(std::string host, int port, std::vector<std::string> faults = {}) {
    TestNodeOptions o;
    o.secret_key_hex = keys_.secret_hex;
    o.echo = true;
    o.host = std::move(host);
    o.port = port;
    o.faults = std::move(faults);
    o.events_path = (dir_ / ("events" + std::to_string(started_++))).string();
    nodes_.push_back(std::make_unique<TestNode>(o));
    events_.push_back(o.events_path);
    return *nodes_.back();
  }
  // Nodes on 127.0.0.1 (with faults) and 127.0.0.2 at one port; the first is returned. The port
  // the kernel gave the first is free on that address only: when another test holds it on
  // 127.0.0.2, both start again on another.
  TestNode& StartNodePair(std::vector<std::string> faults = {}) {
    for (int attempt = 0;; ++attempt) {
      TestNode& a = StartNode("127.0.0.1", 0, faults);
      try {
        StartNode("127.0.0.2", a.port());
        return a;
      } catch (const std::runtime_error&) {
        if (attempt == 4) throw;
      }
      nodes_.pop_back();
      events_.pop_back();
    }
  }
  // Events of the node started n-th whose text (spaces removed) contains needle.
  int NodeEvents(size_t n, const std::string& needle) {
    int count = 0;
    for (std::string line : velto::testing::ReadLines(events_.at(n))) {
      std::erase(line, ' ');
      if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
  }
  EndpointConfig Config(int port, std::vector<std::string> candidates, bool probe = false) {
    EndpointConfig c = LegacyConfig(keys_, port, std::move(candidates));
    // The node's UDP key comes from its public key text, as the configuration loaders derive it.
    c.UDPSessionKey = *cipher::DeriveUDPSessionKey(keys_.public_hex, c.Method);
    if (probe) c.UDPProbeTarget = DNS();
    return c;
  }
  std::shared_ptr<Client> MakeClient(EndpointConfig cfg) {
    Result<std::shared_ptr<Client>> c =
        NewLoggingClient(io_.executor(), std::move(cfg), clock_, &log_mu_, &logs_);
    EXPECT_TRUE(c) << c.error().Message();
    clients_.push_back(*c);
    return *c;
  }
  protocol::TargetAddr DNS() const { return {protocol::kAddrIPv4, "127.0.0.1", dns_->port()}; }

  Result<std::shared_ptr<datagram::Session>> Open(Client& c) {
    return io_.Run(c.OpenDatagram(Context::Background()));
  }
  Status Send(datagram::Session& s, uint16_t id, protocol::TargetAddr to = {}) {
    if (to.Host.empty()) to = DNS();
    return io_.Run(s.Send(Context::Background(), to, Query(id)));
  }
  Result<datagram::Datagram> Recv(datagram::Session& s) {
    return io_.Run(s.Recv(Context::Background()));
  }
  // A reply from dnsmasq to query id, with the record it was told to give.
  void ExpectAnswer(const Result<datagram::Datagram>& d, uint16_t id) {
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->from, DNS());
    Result<dnsmsg::Message> m = dnsmsg::Parse(d->payload);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->header.id, id);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(std::get<dnsmsg::AData>(m->answers[0].data).addr,
              (std::array<uint8_t, 4>{192, 0, 2, 1}));
  }
  int Count(const std::vector<std::string>& lines, const std::string& needle) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  std::vector<std::string> Debug() {
    std::lock_guard l(log_mu_);
    return debug_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(log_mu_);
    return logs_;
  }

  NodeKeys keys_;
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<Dnsmasq> dns_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
  std::vector<std::string> events_;
  int started_ = 0;  // nodes ever started: each writes an events file of its own
  IoThreads io_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::mutex log_mu_;
  std::vector<std::string> logs_, debug_;
};

TEST_F(UDPTest, SessionCarriesDNSQueriesThroughTheNodeToDnsmasq) {
  TestNode& node = StartNode("127.0.0.1", 0);
  std::shared_ptr<Client> c = MakeClient(Config(node.port(), {"127.0.0.1"}));
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s) << s.error().Message();
  size_t up = 0, down = 0;
  for (uint16_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(Send(**s, id));
    up += Query(id).size();
    Result<datagram::Datagram> d = Recv(**s);
    ExpectAnswer(d, id);
    if (d) down += d->payload.size();
  }
  EXPECT_EQ(dns_->Queries("example.test"), 3);
  EXPECT_EQ(NodeEvents(0, "\"target\":{\"type\":1,\"host\":\"127.0.0.1\",\"port\":" +
                              std::to_string(dns_->port()) + "}"),
            3);
  traffic::Totals t = c->TrafficTotals();
  EXPECT_EQ(t.Uploaded, up);
  EXPECT_EQ(t.Downloaded, down);
  EXPECT_EQ(c->UDPFailoverStats().candidates, 1);
  EXPECT_TRUE((*s)->Close());
}

TEST_F(UDPTest, ReceiveTimesOutOnTheClientClock) {
  SilentUDP silent;
  TestNode& node = StartNode("127.0.0.1", 0);
  std::shared_ptr<Client> c = MakeClient(Config(node.port(), {"127.0.0.1"}));
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Send(**s, 1, {protocol::kAddrIPv4, "127.0.0.1", silent.port()}));
  const MonoTime start = clock_.Monotonic();
  auto pending = io_.Start((*s)->Recv(Context::Background()));
  // The receive's deadline is armed 60 s out; until then only a datagram could end it.
  ASSERT_TRUE(clock_.WaitForTimersAt(start + seconds(60), 1));
  clock_.Advance(seconds(59));
  EXPECT_EQ(pending.wait_for(seconds(0)), std::future_status::timeout);
  clock_.Advance(seconds(1));
  Result<datagram::Datagram> d = pending.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "read udp packet: timeout");
  EXPECT_TRUE(socketerr::Timeout(d.error()));
  EXPECT_FALSE(errors::Is(d.error(), datagram::ErrSessionUnavailable));
  // A timed-out session stays usable.
  ASSERT_TRUE(Send(**s, 2));
  ExpectAnswer(Recv(**s), 2);
}

TEST_F(UDPTest, NodeFaultsReachTheCaller) {
  struct Case {
    std::string fault;
    std::string first_error;  // empty: the first receive is the answer
    bool unavailable = false;
  };
  const Case cases[] = {
      // A reply sealed with another key is not skipped; the genuine one still follows.
      {"udp_forged", "decrypt udp packet: "},
      {"udp_corrupt", "decrypt udp packet: "},
      {"udp_drop:1", ""},
      {"udp_closed", "read udp packet: refused", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    size_t index = nodes_.size();
    TestNode& node = StartNode("127.0.0.1", 0, {k.fault});
    std::shared_ptr<Client> c = MakeClient(Config(node.port(), {"127.0.0.1"}));
    Result<std::shared_ptr<datagram::Session>> s = Open(*c);
    ASSERT_TRUE(s);
    if (k.fault == "udp_closed") {
      ASSERT_TRUE(Eventually([&] { return NodeEvents(index, "udp_closed") == 1; }));
    }
    ASSERT_TRUE(Send(**s, 1));
    if (k.fault == "udp_drop:1") {
      ASSERT_TRUE(Eventually([&] { return NodeEvents(index, "udp_dropped") == 1; }));
      ASSERT_TRUE(Send(**s, 2));
      ExpectAnswer(Recv(**s), 2);
      continue;
    }
    Result<datagram::Datagram> d = Recv(**s);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Message().starts_with(k.first_error)) << d.error().Message();
    EXPECT_EQ(errors::Is(d.error(), datagram::ErrSessionUnavailable), k.unavailable);
    if (k.fault == "udp_forged") ExpectAnswer(Recv(**s), 1);
  }
}

TEST_F(UDPTest, ClosedCandidateStartsATrialAndAReplyCommitsIt) {
  TestNode& node = StartNode("127.0.0.1", 0);
  // 127.0.0.2 holds the node's port taking no datagrams: those sent there draw port-unreachable.
  ClosedUDP two("127.0.0.2", node.port());
  ASSERT_NE(two.port(), 0);
  std::shared_ptr<Client> c = MakeClient(Config(node.port(), {"127.0.0.2", "127.0.0.1"}));
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Send(**s, 1));
  Result<datagram::Datagram> d = Recv(**s);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "read udp packet: refused");
  EXPECT_TRUE(errors::Is(d.error(), datagram::ErrSessionUnavailable));
  EXPECT_EQ(Count(Debug(), "udp veltosocks udp upstream failed candidate=1/2 kind=refused"), 1);
  EXPECT_EQ(Count(Debug(), "udp veltosocks udp upstream trial candidate=2/2"), 1);
  EXPECT_EQ(c->UDPUpstream(), (std::pair<int, uint64_t>{0, 0})) << "a trial is not a switch";
  EXPECT_TRUE((*s)->Close());

  // The next session goes to the trial candidate; its first reply makes it preferred.
  Result<std::shared_ptr<datagram::Session>> s2 = Open(*c);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(Send(**s2, 2));
  ExpectAnswer(Recv(**s2), 2);
  EXPECT_EQ(c->UDPUpstream(), (std::pair<int, uint64_t>{1, 1}));
  FailoverStats st = c->UDPFailoverStats();
  EXPECT_EQ(st.candidates, 2);
  EXPECT_EQ(st.preferred, 2);
  EXPECT_EQ(st.failover_total, 1u);
  EXPECT_EQ(c->Stats().UDPFailoverTotal, 1u);
  EXPECT_EQ(Count(Logs(), "INFO veltosocks udp upstream switched candidate=2/2 reason=socket"), 1);
  // A DNS confirmation of the other candidate moves it back; stale ones change nothing.
  EXPECT_FALSE(c->ConfirmUDPUpstream(0, 0));
  EXPECT_TRUE(c->ConfirmUDPUpstream(0, 1));
  EXPECT_EQ(Count(Logs(), "INFO veltosocks udp upstream switched candidate=1/2 reason=dns"), 1);
}

TEST_F(UDPTest, TrialSessionClosedWithoutReplyEndsTheTrial) {
  TestNode& node = StartNode("127.0.0.1", 0, {"udp_silent"});
  ClosedUDP two("127.0.0.2", node.port());  // refuses the first candidate's datagrams
  ASSERT_NE(two.port(), 0);
  std::shared_ptr<Client> c = MakeClient(Config(node.port(), {"127.0.0.2", "127.0.0.1"}));
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Send(**s, 1));
  ASSERT_FALSE(Recv(**s));  // refused: candidate 2 on trial
  Result<std::shared_ptr<datagram::Session>> trial = Open(*c);
  ASSERT_TRUE(trial);
  ASSERT_TRUE(Send(**trial, 2));
  EXPECT_TRUE((*trial)->Close());
  EXPECT_EQ(Count(Debug(), "veltosocks udp upstream trial abandoned candidate=2/2"), 1);
  // Back on the preferred candidate.
  Result<std::shared_ptr<datagram::Session>> again = Open(*c);
  ASSERT_TRUE(again);
  ASSERT_TRUE(Send(**again, 3));
  ASSERT_FALSE(Recv(**again));
}

TEST_F(UDPTest, DialFailuresAcrossCandidates) {
  TestNode& node = StartNode("127.0.0.1", 0);
  struct Case {
    std::vector<std::string> candidates;
    std::map<std::string, int> errnos;
    std::set<std::string> not_udp;
    std::string error;  // empty: a session opens on the last candidate dialled
    std::vector<std::string> dialled;
    int pick_after;  // the candidate the next session would use
  };
  const Case cases[] = {
      {{"a"},
       {{"a", ECONNREFUSED}},
       {},
       "dial veltosocks udp server: upstream UDP dial failed after 1 candidate(s): refused",
       {"a"},
       0},
      {{"a", "b", "c"},
       {{"a", ECONNREFUSED}, {"b", ENETUNREACH}, {"c", ECONNRESET}},
       {},
       "dial veltosocks udp server: upstream UDP dial failed after 3 candidate(s): reset",
       {"a", "b", "c"},
       0},
      {{"a", "b"},
       {{"a", EACCES}},
       {},
       "dial veltosocks udp server: upstream UDP dial failed after 1 candidate(s): denied",
       {"a"},
       0},
      {{"a", "127.0.0.1"}, {{"a", ECONNREFUSED}}, {}, "", {"a", "127.0.0.1"}, 1},
      {{"a", "b"},
       {},
       {"a"},
       "dial veltosocks udp server: upstream UDP dial failed after 1 candidate(s): ",
       {"a"},
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.candidates.size());
    auto dialer = std::make_shared<ScriptedDialer>();
    dialer->errnos = k.errnos;
    dialer->not_udp = k.not_udp;
    EndpointConfig cfg = Config(node.port(), k.candidates);
    cfg.NetworkDialer = dialer;
    std::shared_ptr<Client> c = MakeClient(cfg);
    Result<std::shared_ptr<datagram::Session>> s = Open(*c);
    EXPECT_EQ(dialer->calls(), k.dialled);
    if (k.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      ASSERT_TRUE(Send(**s, 9));
      ExpectAnswer(Recv(**s), 9);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Message().starts_with(k.error)) << s.error().Message();
      EXPECT_NE(errors::As<upstreamUDPDialError>(s.error()), nullptr);
    }
    if (!k.not_udp.empty()) {
      const upstreamUDPDialError* e = errors::As<upstreamUDPDialError>(s.error());
      ASSERT_NE(e, nullptr);
      EXPECT_NE(e->cause.Message().find("NotUDPConn, want a UDP socket"), std::string::npos)
          << e->cause.Message();
      EXPECT_TRUE(dialer->last_not_udp->closed.load());
    }
    EXPECT_EQ(c->UDPUpstream().first, k.error.empty() ? 1 : 0);
    Result<std::shared_ptr<datagram::Session>> next = Open(*c);
    (void)next;
    EXPECT_EQ(dialer->calls().at(k.dialled.size()), k.candidates.at(k.pick_after));
  }
}

TEST_F(UDPTest, CandidateSessionsUseAChildClient) {
  TestNode& node = StartNode("127.0.0.1", 0);
  std::shared_ptr<Client> c = MakeClient(Config(node.port(), {"127.0.0.2", "127.0.0.1"}));
  for (int bad : {-1, 2}) {
    Result<std::shared_ptr<datagram::Session>> s =
        io_.Run(c->OpenDatagramForCandidate(Context::Background(), bad));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "UDP candidate out of range");
  }
  Result<std::shared_ptr<datagram::Session>> s =
      io_.Run(c->OpenDatagramForCandidate(Context::Background(), 1));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(udpTestAccess::Children(*c), 1u);
  ASSERT_TRUE(Send(**s, 5));
  ExpectAnswer(Recv(**s), 5);
  EXPECT_EQ(c->UDPUpstream(), (std::pair<int, uint64_t>{0, 0})) << "the child keeps its own";
  Status first = (*s)->Close();
  Status second = (*s)->Close();
  EXPECT_EQ(first.has_value(), second.has_value());
  EXPECT_EQ(udpTestAccess::Children(*c), 0u);
}

TEST_F(UDPTest, ClientCloseClosesItsSessions) {
  TestNode& node = StartNode("127.0.0.1", 0);
  std::shared_ptr<Client> c = MakeClient(Config(node.port(), {"127.0.0.2", "127.0.0.1"}));
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  Result<std::shared_ptr<datagram::Session>> child =
      io_.Run(c->OpenDatagramForCandidate(Context::Background(), 1));
  ASSERT_TRUE(child);
  auto pending = io_.Start((*s)->Recv(Context::Background()));
  ASSERT_TRUE(io_.Run(c->Close()));
  Result<datagram::Datagram> d = pending.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "read udp packet: closed");
  Result<datagram::Datagram> dc = Recv(**child);
  ASSERT_FALSE(dc);
  EXPECT_EQ(dc.error().Message(), "read udp packet: closed");
  EXPECT_EQ(udpTestAccess::Children(*c), 0u);
  Result<std::shared_ptr<datagram::Session>> after = Open(*c);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrClosedConnection));
}

// The probes in both forms: over raw sockets, and over the candidate sessions of a dialer (this
// legacy client's own OpenDatagramForCandidate).
class UDPProbeTest : public UDPTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<Client> ProbeClient(int port, bool tcp_only = false) {
    EndpointConfig cfg = Config(port, {"127.0.0.1", "127.0.0.2"}, true);
    cfg.UDPProbeTCPOnly = tcp_only;
    std::shared_ptr<Client> c = MakeClient(cfg);
    if (GetParam()) udpTestAccess::UseDatagramProbes(*c);
    return c;
  }
};

TEST_P(UDPProbeTest, SilentCandidateStartsAFailureProbeThatSwitches) {
  TestNode& a = StartNodePair({"udp_silent"});
  std::shared_ptr<Client> c = ProbeClient(a.port());
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Send(**s, 1));
  ASSERT_TRUE(Eventually([&] { return NodeEvents(0, "udp_dropped") == 1; }));
  clock_.Advance(kHalfProbe);  // the session stayed silent: the probe asks candidate 1 first
  ASSERT_TRUE(Eventually([&] { return NodeEvents(0, "udp_dropped") == 2; }));
  EXPECT_EQ(NodeEvents(1, "\"event\":\"udp\""), 0);
  clock_.Advance(kHalfProbe);  // no answer in the first phase: every candidate is asked
  ASSERT_TRUE(Eventually([&] { return c->UDPUpstream().first == 1; }));
  EXPECT_EQ(Count(Debug(), "veltosocks udp probe start candidate=1/2 trigger=silent"), 1);
  EXPECT_TRUE(Eventually([&] {
    return Count(Logs(), "INFO veltosocks udp upstream switched candidate=2/2 reason=probe") == 1;
  }));
  EXPECT_EQ(c->UDPFailoverStats().failover_total, 1u);
  ASSERT_TRUE(Eventually([&] { return !udpTestAccess::ProbeRunning(*c); }));

  // The silent session is retired by the switch; a new one goes to the new candidate.
  Status st = Send(**s, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write udp packet: retired");
  EXPECT_TRUE(errors::Is(st.error(), datagram::ErrSessionUnavailable));
  Result<std::shared_ptr<datagram::Session>> s2 = Open(*c);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(Send(**s2, 3));
  ExpectAnswer(Recv(**s2), 3);
}

TEST_P(UDPProbeTest, PreferredCandidateThatAnswersKeepsItsPlace) {
  SilentUDP silent;
  TestNode& a = StartNodePair();
  std::shared_ptr<Client> c = ProbeClient(a.port());
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  // The session's own target never answers, but the node relays the probe's query.
  ASSERT_TRUE(Send(**s, 1, {protocol::kAddrIPv4, "127.0.0.1", silent.port()}));
  clock_.Advance(kHalfProbe);
  ASSERT_TRUE(Eventually([&] { return NodeEvents(0, "\"event\":\"udp\"") == 2; }));
  ASSERT_TRUE(Eventually([&] { return !udpTestAccess::ProbeRunning(*c); }));
  EXPECT_EQ(c->UDPUpstream(), (std::pair<int, uint64_t>{0, 0}));
  EXPECT_EQ(NodeEvents(1, "\"event\":\"udp\""), 0) << "no other candidate is asked";
  if (!GetParam()) {
    EXPECT_EQ(Count(Debug(), "veltosocks udp probe preferred answered candidate=1/2"), 1);
  }
}

TEST_P(UDPProbeTest, StoppedProbesEndTheRunAndStartNoMore) {
  TestNode& a = StartNodePair({"udp_silent"});
  std::shared_ptr<Client> c = ProbeClient(a.port());
  // A session closed before its silence timer fires starts nothing.
  Result<std::shared_ptr<datagram::Session>> closed = Open(*c);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(Send(**closed, 1));
  EXPECT_TRUE((*closed)->Close());
  clock_.Advance(kHalfProbe);
  EXPECT_FALSE(udpTestAccess::ProbeRunning(*c));

  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Send(**s, 2));
  clock_.Advance(kHalfProbe);
  ASSERT_TRUE(Eventually([&] { return NodeEvents(0, "udp_dropped") == 3; }));  // the probe's
  c->StopUDPProbes();
  ASSERT_TRUE(Eventually([&] { return !udpTestAccess::ProbeRunning(*c); }));
  clock_.Advance(kHalfProbe);
  Result<std::shared_ptr<datagram::Session>> later = Open(*c);
  ASSERT_TRUE(later);
  ASSERT_TRUE(Send(**later, 3));
  clock_.Advance(kHalfProbe);  // a silence timer that fires starts its probe inside Advance
  EXPECT_FALSE(udpTestAccess::ProbeRunning(*c));
  EXPECT_EQ(Count(Debug(), "veltosocks udp probe start"), 1);
  EXPECT_EQ(NodeEvents(1, "\"event\":\"udp\""), 0);
  EXPECT_EQ(c->UDPUpstream(), (std::pair<int, uint64_t>{0, 0}));
}

TEST_P(UDPProbeTest, TCPSwitchProbeMovesUDPToTheNewTCPCandidate) {
  // Candidate 1 (127.0.0.1) holds the node's port without listening: its TCP connects are
  // refused, and no other test's listener can take it. With the probe limited to TCP switches,
  // the switch still probes the new TCP candidate.
  ClosedTCP refusing("127.0.0.1");
  ASSERT_NE(refusing.port(), 0);
  TestNode& b = StartNode("127.0.0.2", refusing.port());
  std::shared_ptr<Client> c = ProbeClient(b.port(), /*tcp_only=*/true);
  Result<std::shared_ptr<stream::Session>> st =
      io_.Run(c->OpenStream(Context::Background(),
                            protocol::TargetAddr{protocol::kAddrIPv4, "127.0.0.2", b.echo_port()}));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(c->TCPFailoverStats().preferred, 2);
  ASSERT_TRUE(Eventually([&] { return c->UDPUpstream().first == 1; }));
  EXPECT_TRUE(Eventually([&] {
    return Count(Logs(), "INFO veltosocks udp upstream switched candidate=2/2 reason=tcp") == 1;
  }));
  if (!GetParam()) {
    EXPECT_EQ(Count(Debug(), "veltosocks udp affinity probe start candidate=2/2"), 1);
  }
  EXPECT_TRUE((*st)->Close());
}

// A task of a probe that throws fails the probe: the run ends and says so, never as a probe that
// found no answer, and the client goes on. (The reader of the second candidate's probe socket
// throws.)
TEST_F(UDPTest, AProbeTaskThatThrowsFailsTheProbe) {
  TestNode& a = StartNodePair({"udp_silent"});
  auto dialer = std::make_shared<ScriptedDialer>();
  dialer->throwing_reads = {"127.0.0.2"};
  EndpointConfig cfg = Config(a.port(), {"127.0.0.1", "127.0.0.2"}, true);
  cfg.NetworkDialer = dialer;
  std::shared_ptr<Client> c = MakeClient(cfg);
  Result<std::shared_ptr<datagram::Session>> s = Open(*c);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Send(**s, 1));
  ASSERT_TRUE(Eventually([&] { return NodeEvents(0, "udp_dropped") == 1; }));
  clock_.Advance(kHalfProbe);  // the probe asks candidate 1
  ASSERT_TRUE(Eventually([&] { return NodeEvents(0, "udp_dropped") == 2; }));
  clock_.Advance(kHalfProbe);  // then every candidate: the second's reader throws
  ASSERT_TRUE(Eventually([&] {
    return Count(Debug(), "veltosocks udp probe failed: task ended by an exception: read fault") ==
           1;
  }));
  ASSERT_TRUE(Eventually([&] { return !udpTestAccess::ProbeRunning(*c); }));
  EXPECT_EQ(Count(Debug(), "veltosocks udp probe unanswered"), 0);
  EXPECT_EQ(c->UDPUpstream().first, 0);
  EXPECT_EQ(c->UDPFailoverStats().failover_total, 0u);
  ASSERT_TRUE(Send(**s, 2));
  ASSERT_TRUE(Eventually([&] { return NodeEvents(0, "udp_dropped") == 4; }));
}

INSTANTIATE_TEST_SUITE_P(Forms, UDPProbeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Datagram" : "Legacy";
                         });

}  // namespace
}  // namespace velto::veltosocks
