// The v36 UDP association, datagram and echo sessions against the v36 UDP test node over
// loopback, with dnsmasq as the DNS server behind it. The fake clock drives every handshake
// round, probe, keepalive and time-out; only the sockets are real.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>

#include "dnsmsg/dnsmsg.h"
#include "dnsmsg/name.h"
#include "engine/veltosocks/udp_upstream.h"
#include "engine/veltosocks/v36_association.h"
#include "sockets/socketerr/socketerr.h"
#include "support/dns_servers.h"
#include "v36_node.h"

namespace velto::veltosocks::testing {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Query(uint16_t id, std::string_view name) {
  dnsmsg::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({*dnsmsg::Name::Parse(name), dnsmsg::Type::kA, dnsmsg::Class::kIN});
  return *dnsmsg::Pack(m);
}

// The A record of an answer to Query, as text.
std::string AnswerA(std::span<const uint8_t> reply, uint16_t id) {
  Result<dnsmsg::Message> m = dnsmsg::Parse(reply);
  if (!m || !m->header.response || m->header.id != id || m->answers.empty()) return "";
  const auto* a = std::get_if<dnsmsg::AData>(&m->answers[0].data);
  if (a == nullptr) return "";
  return std::to_string(a->addr[0]) + "." + std::to_string(a->addr[1]) + "." +
         std::to_string(a->addr[2]) + "." + std::to_string(a->addr[3]);
}

bool HasLog(const std::vector<std::string>& logs, std::string_view needle) {
  for (const std::string& l : logs) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

class V36UDPTest : public V36Test {
 protected:
  EndpointConfig Config(int port, std::vector<std::string> candidates = {"127.0.0.1"}) {
    EndpointConfig c = V36Config(port, std::move(candidates));
    c.Echo = true;
    return c;
  }

  // Runs a client operation while the fake clock moves on in steps, until it finishes or
  // `limit` of fake time has passed (then the test fails instead of hanging).
  template <typename T>
  T Advancing(asio::awaitable<T> op, Duration limit = 15s, Duration step = 100ms) {
    std::future<T> f = io_.Start(std::move(op));
    const MonoTime end = clock_.Monotonic() + limit;
    while (f.wait_for(40ms) != std::future_status::ready) {
      if (clock_.Monotonic() >= end) {
        ADD_FAILURE() << "the operation did not end within the fake time limit";
        break;
      }
      clock_.Advance(step);
    }
    return f.get();
  }
  // Moves the fake clock in steps; after each, the association settles (below), so that a probe
  // a step drew is answered and read before the next step could expire it.
  void AdvanceBy(Duration d, Duration step = 100ms) {
    for (Duration done{}; done < d; done += step) {
      clock_.Advance(std::min(step, d - done));
      Settle();
    }
  }

  // Until the association's control loop waits for a later instant with no association probe
  // outstanding: whatever the last clock move set off has been sent, answered and read.
  void Settle() {
    std::shared_ptr<v36Association> a = assoc_.lock();
    ASSERT_TRUE(a) << "no association opened";
    const int64_t now = clock_.Monotonic().time_since_epoch().count();
    std::string where;
    EXPECT_TRUE(Eventually([&] {
      where = "at " + std::to_string(now);
      {
        std::lock_guard l(a->timerMu);
        where += " deadline " + (a->controlDeadline ? std::to_string(*a->controlDeadline) : "none");
        if (!a->controlDeadline || *a->controlDeadline <= now) return false;
      }
      std::lock_guard l(a->probeMu);
      for (const auto& [n, p] : a->probes) {
        where += " probe " + std::to_string(n) + " sent " + std::to_string(p.sent) + " due " +
                 std::to_string(p.deadline);
        if (p.socket == 0 && p.flow == 0) return false;
      }
      return true;
    })) << where
        << " last sent " << a->lastSent.load() << " last down " << a->lastDown.load();
  }

  // Before a test moves the fake clock after an open: the association's first probe has been
  // answered and the answer read, or its half second would pass before the answer is read.
  void WaitFirstProbe(const UDPNode& node) {
    EXPECT_TRUE(node.WaitCount("probe_reply", 1));
    Settle();
  }

  // The flow a session sends on now (a renewal gives it a new one).
  template <typename S>
  static uint32_t FlowOf(S& s) {
    return dynamic_cast<v36Datagram&>(s).flowID();
  }

  // A client of the node and a datagram session of it.
  std::pair<std::shared_ptr<Client>, std::shared_ptr<datagram::Session>> Open(const UDPNode& node) {
    std::shared_ptr<Client> c = MakeClient(Config(node.port()));
    if (!c) return {};
    return {c, OpenDatagram(*c)};
  }

  // A client of the node and an echo session of it for 127.0.0.1.
  std::pair<std::shared_ptr<Client>, std::shared_ptr<echo::Session>> OpenEchoOn(
      const UDPNode& node) {
    std::shared_ptr<Client> c = MakeClient(Config(node.port()));
    if (!c) return {};
    Result<std::shared_ptr<echo::Session>> s =
        io_.Run(c->OpenEcho(Context::Background(), v36::IPAddr::V4(127, 0, 0, 1)));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) assoc_ = dynamic_cast<v36Datagram&>(**s).association();
    return {c, s ? *s : nullptr};
  }

  std::shared_ptr<datagram::Session> OpenDatagram(Client& c) {
    Result<std::shared_ptr<datagram::Session>> s = io_.Run(c.OpenDatagram(Context::Background()));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) assoc_ = dynamic_cast<v36Datagram&>(**s).association();
    return s ? *s : nullptr;
  }

  // One DNS query through the session; the answer's A record.
  std::string Resolve(datagram::Session& s, uint16_t dnsPort, uint16_t id,
                      std::string_view name = "v36.velto.test") {
    std::vector<uint8_t> q = Query(id, name);
    Status sent = io_.Run(s.Send(Context::Background(), Loopback(dnsPort), q));
    EXPECT_TRUE(sent) << sent.error().Message();
    Result<datagram::Datagram> r = io_.Run(s.Recv(Context::Background()));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    EXPECT_EQ(r->from, Loopback(dnsPort));
    return AnswerA(r->payload, id);
  }

  std::unique_ptr<velto::testing::Dnsmasq> StartDnsmasq() {
    auto d = velto::testing::Dnsmasq::Start({.records = {"--host-record=v36.velto.test,10.1.2.3",
                                                         "--host-record=b.velto.test,10.4.5.6"}});
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  // The association of the last session opened (not owned: it ends with its client).
  std::weak_ptr<v36Association> assoc_;
};

TEST_F(V36UDPTest, DatagramSessionCarriesDNSThroughTheNodeToDnsmasq) {
  auto dns = StartDnsmasq();
  ASSERT_TRUE(dns);
  UDPNode node;
  auto [c, s] = Open(node);
  ASSERT_TRUE(s);
  EXPECT_EQ(Resolve(*s, dns->port(), 0x1111), "10.1.2.3");
  EXPECT_EQ(Resolve(*s, dns->port(), 0x2222, "b.velto.test"), "10.4.5.6");

  // A second session shares the association: one handshake, a flow of its own.
  std::shared_ptr<datagram::Session> s2 = OpenDatagram(*c);
  ASSERT_TRUE(s2);
  EXPECT_EQ(Resolve(*s2, dns->port(), 0x3333), "10.1.2.3");
  EXPECT_EQ(node.Count("hello"), 1);
  std::vector<std::string> datagrams = node.Lines("datagram");
  ASSERT_EQ(datagrams.size(), 3u);
  EXPECT_EQ(EventField(datagrams[0], "flow"), 1);
  EXPECT_EQ(EventField(datagrams[2], "flow"), 2);
  EXPECT_EQ(dns->Queries("v36.velto.test"), 2);

  traffic::Totals t = c->TrafficTotals();
  EXPECT_EQ(t.Uploaded, 3 * Query(1, "v36.velto.test").size() - 2);  // "b." is two bytes shorter
  EXPECT_GT(t.Downloaded, t.Uploaded);

  // Closing tells the node, from the control socket, without waiting for anything.
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Close()) << "a second close returns nothing";
  EXPECT_TRUE(node.WaitCount("flow_closed", 1));
  EXPECT_NE(node.Lines("flow_closed")[0].find("\"by\": \"client\""), std::string::npos);
  EXPECT_EQ(Resolve(*s2, dns->port(), 0x4444), "10.1.2.3") << "the other flow goes on";
}

// Given a datagram executor, the client's UDP sockets run there: a session receives on a strand
// of it (where the proxy's relay then runs its receive loop), and carries datagrams as before.
TEST_F(V36UDPTest, UDPSocketsRunOnTheDatagramExecutorWhenGiven) {
  auto dns = StartDnsmasq();
  ASSERT_TRUE(dns);
  UDPNode node;
  velto::testing::IoLoop datagrams;  // outlives the client, whose sockets run on it
  Result<std::shared_ptr<Client>> c =
      NewClient(io_.executor(), Logger(), Config(node.port()), clock_, datagrams.executor());
  ASSERT_TRUE(c) << c.error().Message();
  {
    std::shared_ptr<datagram::Session> s = OpenDatagram(**c);
    ASSERT_TRUE(s);
    auto* provider = dynamic_cast<datagram::RecvExecutorProvider*>(s.get());
    ASSERT_NE(provider, nullptr);
    std::optional<asio::any_io_executor> recv = provider->RecvExecutor();
    ASSERT_TRUE(recv);
    // A strand on the datagram loop's own executor type (MakeStrand), which copies without
    // allocating.
    const auto* strand = recv->target<asio::strand<asio::io_context::executor_type>>();
    ASSERT_NE(strand, nullptr);
    EXPECT_TRUE(asio::any_io_executor(strand->get_inner_executor()) == datagrams.executor());
    EXPECT_EQ(Resolve(*s, dns->port(), 0x5151), "10.1.2.3");
  }
  EXPECT_TRUE(io_.Run((*c)->Close()));
}

TEST_F(V36UDPTest, HandshakeFaultsOfTheNode) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    int hellos;  // hellos the node saw when the open ended
    bool opens;
  };
  const Case cases[] = {
      // A reply that cannot authenticate is skipped; the genuine one behind it completes.
      {"forged reply first", {"forged_reply:1"}, 1, true},
      // The only reply of a round is damaged: the next round's hello gets a good one.
      {"corrupt reply", {"corrupt_reply:1"}, 2, true},
      {"first hello lost", {"drop_hellos:1"}, 1, true},  // the node logs only the one it read
      // Told to replace its handshake state, the client starts the next round at once ...
      {"state replaced once", {"replace_state:1"}, 2, true},
      // ... and the second time only after that round's time is up.
      {"state replaced twice", {"replace_state:2"}, 3, true},
      // A reply longer than the hello it answers is never read.
      {"reply too long", {"reply_long"}, 4, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    UDPNode node({.faults = tc.faults});
    std::shared_ptr<Client> c = MakeClient(Config(node.port()));
    ASSERT_TRUE(c);
    Result<std::shared_ptr<datagram::Session>> s =
        Advancing(c->OpenDatagram(Context::Background()));
    EXPECT_EQ(static_cast<bool>(s), tc.opens) << (s ? "" : s.error().Message());
    if (!s) {
      const udpSessionError* e = errors::As<udpSessionError>(s.error());
      ASSERT_NE(e, nullptr) << s.error().Message();
      EXPECT_EQ(e->op, "handshake");
      EXPECT_TRUE(errors::Is(s.error(), datagram::ErrSessionUnavailable));
    }
    EXPECT_EQ(node.Count("hello"), tc.hellos);
    if (s) (void)(*s)->Close();
  }
}

TEST_F(V36UDPTest, SilentCandidateRoundsDoubleUntilTheConnectLimit) {
  UDPNode node({.faults = {"silent"}});
  std::shared_ptr<Client> c = MakeClient(Config(node.port()));
  ASSERT_TRUE(c);
  const MonoTime start = clock_.Monotonic();
  Result<std::shared_ptr<datagram::Session>> s =
      Advancing(c->OpenDatagram(Context::Background()), 15s, 50ms);
  ASSERT_FALSE(s);
  const Duration took = clock_.Monotonic() - start;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 10s + 500ms);
  const udpSessionError* e = errors::As<udpSessionError>(s.error());
  ASSERT_NE(e, nullptr) << s.error().Message();
  EXPECT_EQ(e->op, "handshake");
  EXPECT_EQ(s.error().Message(), "handshake udp packet: timeout");
  EXPECT_TRUE(errors::Is(s.error(), datagram::ErrSessionUnavailable));
  // Rounds of 1, 2, 4 and 8 s (each within a fifth): the last is cut off by the 10 s limit.
  EXPECT_EQ(node.Count("dropped"), 4);
}

TEST_F(V36UDPTest, ClosedCandidateStartsATrialAndTheReplyCommitsIt) {
  // The closed candidate: 127.0.0.1 at the good node's port, held by a socket that takes no one's
  // datagrams, so no other test can bind the port there and answer. When another test holds
  // that port on 127.0.0.1 already, a new node gets another.
  std::unique_ptr<UDPNode> good;
  std::unique_ptr<ClosedUDP> closed;
  for (int attempt = 0; attempt < 5 && (closed == nullptr || closed->port() == 0); ++attempt) {
    good = std::make_unique<UDPNode>(UDPNodeOptions{.host = "127.0.0.2"});
    ASSERT_NE(good->port(), 0);
    closed = std::make_unique<ClosedUDP>("127.0.0.1", good->port());
  }
  ASSERT_NE(closed->port(), 0);
  auto dns = StartDnsmasq();
  ASSERT_TRUE(dns);
  std::shared_ptr<Client> c = MakeClient(Config(good->port(), {"127.0.0.1", "127.0.0.2"}));
  ASSERT_TRUE(c);
  // The hello to the closed port draws port-unreachable: a hard error that puts the second
  // candidate on trial, whose accept commits it. That switch came while the opening ran, so the
  // association it made is not used and the caller opens again.
  Result<std::shared_ptr<datagram::Session>> first =
      io_.Run(c->OpenDatagram(Context::Background()));
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), datagram::ErrSessionUnavailable))
      << first.error().Message();
  FailoverStats st = c->UDPFailoverStats();
  EXPECT_EQ(st.preferred, 2);
  EXPECT_EQ(st.failover_total, 1u);
  EXPECT_TRUE(HasLog(Logs(), "veltosocks udp upstream switched candidate=2/2 reason=socket"));

  std::shared_ptr<datagram::Session> s = OpenDatagram(*c);
  ASSERT_TRUE(s);
  EXPECT_EQ(Resolve(*s, dns->port(), 0x5151), "10.1.2.3");
  EXPECT_EQ(good->Count("hello"), 2);
  EXPECT_EQ(c->UDPFailoverStats().failover_total, 1u);
}

// ---- the control loop ----

TEST_F(V36UDPTest, UnansweredFirstProbeClosesTheAssociationAfterHalfASecond) {
  UDPNode node({.faults = {"no_probe_reply"}, .echo = true});
  auto [c, s] = Open(node);
  ASSERT_TRUE(s);
  const MonoTime opened = clock_.Monotonic();
  ASSERT_TRUE(node.WaitCount("dropped", 1)) << "the first probe";
  std::future<Result<datagram::Datagram>> recv = io_.Start(s->Recv(Context::Background()));
  // The control loop waits for the probe's half second; before it nothing ends the session.
  ASSERT_TRUE(clock_.WaitForTimersAt(opened + 500ms, 1));
  clock_.Advance(499ms);
  EXPECT_EQ(recv.wait_for(0s), std::future_status::timeout);
  clock_.Advance(2ms);
  ASSERT_EQ(recv.wait_for(10s), std::future_status::ready);
  Result<datagram::Datagram> r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), datagram::ErrSessionUnavailable)) << r.error().Message();
  EXPECT_TRUE(node.WaitCount("assoc_closed", 1)) << "the node is told";
  // The next open makes a new association.
  std::shared_ptr<datagram::Session> again = OpenDatagram(*c);
  ASSERT_TRUE(again);
  EXPECT_EQ(node.Count("hello"), 2);
}

TEST_F(V36UDPTest, KeepaliveProbesFollowTheNodesAssociationIdleTime) {
  struct Case {
    const char* idle;
    Duration quiet;  // no keepalive up to here
    Duration by;     // one keepalive by here (0: none at all)
  };
  const Case cases[] = {{"assoc_idle:0", 60s, {}}, {"assoc_idle:30", 9900ms, 15100ms}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.idle);
    UDPNode node({.faults = {tc.idle}});
    auto [c, s] = Open(node);
    ASSERT_TRUE(s);
    WaitFirstProbe(node);
    AdvanceBy(tc.quiet);
    EXPECT_EQ(node.Count("probe_reply"), 1);
    if (tc.by > Duration::zero()) {
      AdvanceBy(tc.by - tc.quiet);
      EXPECT_TRUE(node.WaitCount("probe_reply", 2));
    }
    (void)s->Close();
  }
}

TEST_F(V36UDPTest, SilenceAfterASendDrawsAnAssociationProbe) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "the target answers" : "the target is silent");
    UDPNode node({.echo = true});
    auto [c, s] = Open(node);
    ASSERT_TRUE(s);
    WaitFirstProbe(node);
    // The node's echo target answers; nothing listens on the discard port.
    const int target = answered ? node.echo_port() : 9;
    const std::vector<uint8_t> data = {1, 2, 3};
    clock_.Advance(10ms);  // the send comes after the probe's answer
    ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(target), data)));
    if (answered) {
      Result<datagram::Datagram> r = io_.Run(s->Recv(Context::Background()));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(r->payload.begin(), r->payload.end()), data);
    }
    AdvanceBy(1600ms);
    if (answered) {
      EXPECT_EQ(node.Count("probe_reply"), 1);
    } else {
      EXPECT_TRUE(node.WaitCount("probe_reply", 2));
    }
    (void)s->Close();
  }
}

// ---- flows ----

TEST_F(V36UDPTest, AFlowTheNodeForgotIsRenewedAfterItsQuery) {
  UDPNode node({.faults = {"forget_flows"}, .echo = true});
  auto [c, s] = Open(node);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> data = {7, 7};
  ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(node.echo_port()), data)));
  ASSERT_TRUE(io_.Run(s->Recv(Context::Background())));
  EXPECT_EQ(node.Count("flow_query"), 0) << "the first send never carries a query";
  WaitFirstProbe(node);
  AdvanceBy(2s);
  // More than 1.5 s after the last reply, a send carries a query (to a silent target here, so
  // that only the node's answer comes back). The answer "no such flow" comes to the session's
  // socket and is read by Recv, which renews the flow and waits on; the next datagram goes out
  // under the new identifier.
  std::future<Result<datagram::Datagram>> recv = io_.Start(s->Recv(Context::Background()));
  ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(9), data)));
  ASSERT_TRUE(node.WaitCount("flow_query", 1));
  ASSERT_TRUE(Eventually([&] { return FlowOf(*s) == 2; })) << "renewed by the waiting Recv";
  ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(node.echo_port()), data)));
  ASSERT_EQ(recv.wait_for(10s), std::future_status::ready);
  Result<datagram::Datagram> r = recv.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(r->payload.begin(), r->payload.end()), data);
  std::vector<std::string> d = node.Lines("datagram");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(EventField(d[1], "flow"), 1);
  EXPECT_EQ(EventField(d[2], "flow"), 2);
}

TEST_F(V36UDPTest, FlowClosedByTheNode) {
  for (int reason : {1, 2, 3}) {
    SCOPED_TRACE(reason);
    UDPNode node({.faults = {"close_flow:" + std::to_string(reason)}, .echo = true});
    auto [c, s] = Open(node);
    ASSERT_TRUE(s);
    const std::vector<uint8_t> data = {4};
    ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(node.echo_port()), data)));
    std::future<Result<datagram::Datagram>> recv = io_.Start(s->Recv(Context::Background()));
    ASSERT_TRUE(node.WaitCount("flow_closed", 1));
    if (reason == 2) {
      // Renewed: the session waits on, and carries the next datagram under a new flow.
      ASSERT_TRUE(Eventually([&] { return FlowOf(*s) == 2; }));
      ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(node.echo_port()), data)));
      Result<datagram::Datagram> r = recv.get();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(EventField(node.Lines("datagram").back(), "flow"), 2);
    } else {
      Result<datagram::Datagram> r = recv.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), datagram::ErrSessionUnavailable);
    }
    (void)s->Close();
  }
}

TEST_F(V36UDPTest, AssociationClosedByTheNode) {
  UDPNode node({.faults = {"close_assoc:1"}, .echo = true});
  auto [c, s] = Open(node);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> data = {5, 5, 5};
  ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(node.echo_port()), data)));
  // The node relays the reply and then closes; the close, read by the control loop, may overtake
  // the reply on the flow's socket. Either way the session ends as unavailable.
  Result<datagram::Datagram> r = io_.Run(s->Recv(Context::Background()));
  if (r) r = io_.Run(s->Recv(Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), datagram::ErrSessionUnavailable)) << r.error().Message();
  std::shared_ptr<datagram::Session> again = OpenDatagram(*c);
  ASSERT_TRUE(again);
  EXPECT_EQ(node.Count("hello"), 2);
}

TEST_F(V36UDPTest, PathChallengesAreAnsweredFromTheSocketTheyCameTo) {
  UDPNode node({.faults = {"challenge", "challenge_control"}, .echo = true});
  auto [c, s] = Open(node);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> data = {6};
  ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(node.echo_port()), data)));
  ASSERT_TRUE(io_.Run(s->Recv(Context::Background())));
  std::future<Result<datagram::Datagram>> recv = io_.Start(s->Recv(Context::Background()));
  ASSERT_TRUE(node.WaitCount("path_response", 2));
  std::vector<std::string> lines = node.Lines("path_response");
  std::vector<long> flows = {EventField(lines[0], "flow"), EventField(lines[1], "flow")};
  std::sort(flows.begin(), flows.end());
  EXPECT_EQ(flows, (std::vector<long>{0, 1}));
  (void)s->Close();
  Result<datagram::Datagram> r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosedConnection)) << r.error().Message();
}

TEST_F(V36UDPTest, CorruptRepliesAreDroppedAndRecvTimesOut) {
  UDPNode node({.faults = {"corrupt_datagram"}, .echo = true});
  // Fake time moves in small steps, so that the probe that 1.5 s of silence draws is answered
  // within its half second of real reply time.
  EndpointConfig cfg = Config(node.port());
  cfg.UDPTimeout = 3s;
  std::shared_ptr<Client> c = MakeClient(cfg);
  ASSERT_TRUE(c);
  std::shared_ptr<datagram::Session> s = OpenDatagram(*c);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> data = {9, 9};
  ASSERT_TRUE(io_.Run(s->Send(Context::Background(), Loopback(node.echo_port()), data)));
  ASSERT_TRUE(node.WaitCount("datagram_reply", 1));
  WaitFirstProbe(node);
  Result<datagram::Datagram> r = Advancing(s->Recv(Context::Background()), 5s);
  ASSERT_FALSE(r);
  const udpSessionError* e = errors::As<udpSessionError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->op, "read");
  EXPECT_TRUE(socketerr::Timeout(r.error()));
  EXPECT_FALSE(errors::Is(r.error(), datagram::ErrSessionUnavailable)) << "a time-out is not hard";
}

TEST_F(V36UDPTest, ADatagramAboveTheNodesBudgetIsRefusedUnsent) {
  UDPNode node({.faults = {"budget:200"}, .echo = true});
  auto [c, s] = Open(node);
  ASSERT_TRUE(s);
  // 7 bytes of IPv4 address, 33 of packet overhead: 160 bytes of data fit, 161 do not.
  Status big = io_.Run(
      s->Send(Context::Background(), Loopback(node.echo_port()), std::vector<uint8_t>(161, 1)));
  ASSERT_FALSE(big);
  EXPECT_TRUE(socketerr::TooLarge(big.error())) << big.error().Message();
  EXPECT_FALSE(errors::Is(big.error(), datagram::ErrSessionUnavailable));
  ASSERT_TRUE(io_.Run(
      s->Send(Context::Background(), Loopback(node.echo_port()), std::vector<uint8_t>(160, 1))));
  ASSERT_TRUE(node.WaitCount("datagram", 1));
  EXPECT_EQ(node.Count("datagram"), 1);
}

TEST_F(V36UDPTest, OpensShareOneOpeningAndOrdinaryOpensDoNotWaitForEcho) {
  {
    UDPNode node;
    std::shared_ptr<Client> c = MakeClient(Config(node.port()));
    ASSERT_TRUE(c);
    auto a = io_.Start(c->OpenDatagram(Context::Background()));
    auto b = io_.Start(c->OpenDatagram(Context::Background()));
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    EXPECT_EQ(node.Count("hello"), 1);
  }
  {
    // The echo opening's one hello is lost; an ordinary open cancels it and opens by itself.
    UDPNode node({.faults = {"drop_hellos:1"}});
    std::shared_ptr<Client> c = MakeClient(Config(node.port()));
    ASSERT_TRUE(c);
    auto e = io_.Start(c->OpenEcho(Context::Background(), v36::IPAddr::V4(127, 0, 0, 1)));
    ASSERT_TRUE(node.WaitCount("dropped", 1));
    Result<std::shared_ptr<datagram::Session>> d = io_.Run(c->OpenDatagram(Context::Background()));
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_EQ(e.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(e.get());
    EXPECT_EQ(node.Count("hello"), 1);
  }
}

TEST_F(V36UDPTest, ResetClosesTheAssociations) {
  UDPNode node;
  auto [c, s] = Open(node);
  ASSERT_TRUE(s);
  std::future<Result<datagram::Datagram>> recv = io_.Start(s->Recv(Context::Background()));
  c->ResetSessions();
  Result<datagram::Datagram> r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), datagram::ErrSessionUnavailable)) << r.error().Message();
  EXPECT_TRUE(node.WaitCount("assoc_closed", 1));
}

// ---- echo ----

TEST_F(V36UDPTest, EchoThroughTheNode) {
  struct Case {
    std::string mode;
    v36::IPAddr target;
  };
  const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {{"self", v36::IPAddr::V4(127, 0, 0, 1)},
                        {"self", v36::IPAddr::V6(loop6)},
                        {"ping", v36::IPAddr::V4(127, 0, 0, 1)}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode + (tc.target.len == 4 ? " v4" : " v6"));
    UDPNode node({.echoMode = tc.mode});
    std::shared_ptr<Client> c = MakeClient(Config(node.port()));
    ASSERT_TRUE(c);
    Result<std::shared_ptr<echo::Session>> s =
        io_.Run(c->OpenEcho(Context::Background(), tc.target));
    ASSERT_TRUE(s) << s.error().Message();
    const std::vector<uint8_t> payload = {'v', 'e', 'l', 't', 'o'};
    for (uint16_t seq : {7, 8}) {
      ASSERT_TRUE(io_.Run((*s)->SendEcho(Context::Background(), seq, payload)));
      // Real time bounds the wait, so a node that died fails the test instead of hanging it.
      auto [bounded, stop] =
          Context::WithTimeout(Context::Background(), 10s, SystemClock::Default());
      Result<v36::Echo> reply = io_.Run((*s)->ReceiveEcho(bounded));
      stop();
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->Peer, tc.target);
      EXPECT_EQ(reply->Sequence, seq);
      EXPECT_EQ(reply->Payload, payload);
      EXPECT_GT(reply->HopLimit, 0);
    }
    std::vector<std::string> hello = node.Lines("hello");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_NE(hello[0].find("\"echo_if_room\": true"), std::string::npos);
    EXPECT_EQ(EventField(node.Lines("echo")[0], "flow"), 0xff000000L);
    EXPECT_TRUE((*s)->Close());
  }
}

TEST_F(V36UDPTest, EchoRefusals) {
  struct Case {
    const char* name;
    bool echoOn;
    std::vector<std::string> faults;
    v36::IPAddr target;
    int hellos;
    Error want;
  };
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Error unavailable = datagram::ErrSessionUnavailable;
  const Case cases[] = {
      {"an IPv4-mapped target", true, {}, v36::IPAddr::V6(mapped), 0, unavailable},
      {"echo switched off", false, {}, v36::IPAddr::V4(127, 0, 0, 1), 0, unavailable},
      {"IPv4 echo only", true, {"caps:2"}, v36::IPAddr::V6(loop6), 1, unavailable},
      // An accept without echo does not answer a hello that asks for echo: the one round of an
      // echo opening ends without an accept.
      {"no echo granted", true, {"caps:0"}, v36::IPAddr::V4(127, 0, 0, 1), 1, ErrDeadlineExceeded},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    UDPNode node({.faults = tc.faults});
    EndpointConfig cfg = Config(node.port());
    cfg.Echo = tc.echoOn;
    std::shared_ptr<Client> c = MakeClient(cfg);
    ASSERT_TRUE(c);
    Result<std::shared_ptr<echo::Session>> s =
        Advancing(c->OpenEcho(Context::Background(), tc.target), 5s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), tc.want) << s.error().Message();
    EXPECT_EQ(node.Count("hello"), tc.hellos);
  }
}

TEST_F(V36UDPTest, UnansweredEchoQueriesItsFlowAndGoesIdle) {
  struct Case {
    const char* flowIdle;
    Duration ok, idle;  // a send after `ok` still goes out, one after `idle` fails
  };
  const Case cases[] = {{"flow_idle:30", 29s, 30s}, {"flow_idle:0", 59s, 60s}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.flowIdle);
    // No keepalives: fake time moves in whole seconds here, faster than a probe's reply.
    UDPNode node({.faults = {"no_echo_reply", tc.flowIdle, "assoc_idle:0"}});
    auto [c, s] = OpenEchoOn(node);
    ASSERT_TRUE(s);
    WaitFirstProbe(node);
    const std::vector<uint8_t> payload = {1};
    // One request a second: the first two alone, the third with the first flow query, then
    // every second one.
    const int queriesAfter[] = {0, 0, 1, 1, 2};
    for (int i = 0; i < 5; ++i) {
      if (i > 0) clock_.Advance(1s);
      ASSERT_TRUE(io_.Run(s->SendEcho(Context::Background(), uint16_t(i), payload)));
      // A request's query follows it on the same socket, so once the node has this request, it
      // has every query of the ones before.
      ASSERT_TRUE(node.WaitCount("echo", i + 1));
      ASSERT_TRUE(node.WaitCount("flow_query", queriesAfter[i])) << "request " << i;
      EXPECT_EQ(node.Count("flow_query"), queriesAfter[i]) << "request " << i;
    }
    AdvanceBy(tc.ok, 1s);
    EXPECT_TRUE(io_.Run(s->SendEcho(Context::Background(), 5, payload)));
    AdvanceBy(tc.idle, 1s);
    Status late = io_.Run(s->SendEcho(Context::Background(), 6, payload));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), ErrEchoFlowIdle);
  }
}

TEST_F(V36UDPTest, EchoFlowTheNodeForgotEndsItsReceive) {
  UDPNode node({.faults = {"no_echo_reply", "forget_flows"}});
  auto [c, s] = OpenEchoOn(node);
  ASSERT_TRUE(s);
  WaitFirstProbe(node);
  std::future<Result<v36::Echo>> recv = io_.Start(s->ReceiveEcho(Context::Background()));
  const std::vector<uint8_t> payload = {2};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock_.Advance(1s);
    ASSERT_TRUE(io_.Run(s->SendEcho(Context::Background(), uint16_t(i), payload)));
  }
  // The query after the third request is answered "no such flow", and no reply came since.
  ASSERT_EQ(recv.wait_for(10s), std::future_status::ready);
  Result<v36::Echo> r = recv.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), datagram::ErrSessionUnavailable);
}

TEST_F(V36UDPTest, PendingReceiveEchoEndsWithItsContextOrAClose) {
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "closed" : "context ended");
    UDPNode node;
    auto [c, s] = OpenEchoOn(node);
    ASSERT_TRUE(s);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::future<Result<v36::Echo>> recv = io_.Start(s->ReceiveEcho(ctx));
    EXPECT_EQ(recv.wait_for(0s), std::future_status::timeout);  // nothing was sent
    if (byClose) {
      EXPECT_TRUE(s->Close());
    } else {
      cancel();
    }
    ASSERT_EQ(recv.wait_for(10s), std::future_status::ready);
    Result<v36::Echo> r = recv.get();
    ASSERT_FALSE(r);
    if (byClose) {
      EXPECT_TRUE(errors::Is(r.error(), ErrClosedConnection)) << r.error().Message();
    } else {
      EXPECT_TRUE(socketerr::Timeout(r.error())) << r.error().Message();
    }
    cancel();
  }
}

// ---- small pieces ----

TEST(V36UDPParts, IntegrityBudgetClosesAtItsLimitOfFailures) {
  v36::IntegrityBudget b(3);
  for (int i = 0; i < 10; ++i) {  // successes give their unit back
    ASSERT_TRUE(b.Reserve());
    b.Finish(false);
  }
  ASSERT_TRUE(b.Reserve());
  ASSERT_TRUE(b.Reserve());
  b.Finish(true);
  b.Finish(true);
  ASSERT_TRUE(b.Reserve());
  EXPECT_FALSE(b.Reserve()) << "failed units stay taken";
  b.Finish(true);
  EXPECT_TRUE(b.Closed());
  EXPECT_FALSE(b.Reserve());
  EXPECT_EQ(v36::IntegrityBudget::LimitFor(2048), uint64_t(1) << 36);
  EXPECT_EQ(v36::IntegrityBudget::LimitFor(16368), uint64_t(1) << 36);
  EXPECT_EQ(v36::IntegrityBudget::LimitFor(65535), 17175675903u);
}

TEST(V36UDPParts, RetryIntervalStaysWithinAFifth) {
  EXPECT_EQ(v36RetryInterval(4ns), 4ns);
  for (Duration d : {Duration(1s), Duration(8s)}) {
    for (int i = 0; i < 200; ++i) {
      Duration got = v36RetryInterval(d);
      EXPECT_GE(got, d - d / 5);
      EXPECT_LE(got, d + d / 5);
    }
  }
}

}  // namespace
}  // namespace velto::veltosocks::testing
