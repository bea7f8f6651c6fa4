// Candidate verification against the v36 test node over loopback: the promotion of the first
// candidate that completes a handshake, the errors, and the one retry after the node refused the
// hello's stamp.
#include <gtest/gtest.h>

#include <future>

#include "engine/veltosocks/client.h"
#include "engine/veltosocks/v36_client.h"
#include "harness.h"
#include "v36_node.h"

namespace velto::veltosocks {
namespace {

using std::chrono::seconds;
using namespace testing;

// Verification probes the node's clock beside each first handshake; the fake clock's wall time
// is the machine's, so that a node without an offset finds the stamp good.
class V36VerifyTest : public V36Test {
 protected:
  V36VerifyTest() : V36Test(Time::FromUnix(static_cast<int64_t>(time(nullptr)))) {}
};

TEST_F(V36VerifyTest, PromotesTheFirstCandidateThatCompletesAHandshake) {
  Node node({});
  // 127.0.0.2 and 127.0.0.3 hold the node's port without listening: those candidates refuse.
  ClosedTCP two("127.0.0.2", node.port()), three("127.0.0.3", node.port());
  ASSERT_NE(two.port(), 0);
  ASSERT_NE(three.port(), 0);
  std::shared_ptr<Client> c = MakeClient(V36Config(node.port(), {"127.0.0.2", "127.0.0.1"}));
  Status st = io_.Run(c->VerifyV36(Context::Background()));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(c->TCPFailoverStats().preferred, 2);
  EXPECT_EQ(Logs(),
            std::vector<std::string>{"INFO veltosocks tcp upstream switched candidate=2/2"});
  // A bare handshake: the hello's record opens nothing, and the switch record follows the accept.
  EXPECT_EQ(node.CountAtLeast("\"code\": 8, \"length\": 0, \"count\": 2", 1), 1);
  EXPECT_EQ(node.Count("\"code\": 0, \"length\": 0, \"count\": 1"), 1);
  EXPECT_EQ(node.CountAtLeast("\"event\": \"accept_sent\"", 1), 1);
  EXPECT_EQ(node.Count("\"event\": \"open\""), 0);

  // The preferred candidate passes now: no promotion, no log line.
  ASSERT_TRUE(io_.Run(c->VerifyV36(Context::Background())));
  EXPECT_EQ(c->TCPFailoverStats().failover_total, 1u);
  EXPECT_EQ(Logs().size(), 1u);

  std::shared_ptr<Client> none = MakeClient(V36Config(node.port(), {"127.0.0.2", "127.0.0.3"}));
  st = io_.Run(none->VerifyV36(Context::Background()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "veltosocks upstream verification: upstream TCP dial failed after 2 candidate(s): "
            "refused");
  const upstreamTCPDialError* d = errors::As<upstreamTCPDialError>(st.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->attempted, 2);
  EXPECT_EQ(none->TCPFailoverStats().failover_total, 0u);

  EndpointConfig legacy = LegacyConfig(NodeKeys(), node.port(), {"127.0.0.1"});
  std::shared_ptr<Client> old = MakeClient(legacy);
  EXPECT_EQ(ErrorOf(io_.Run(old->VerifyV36(Context::Background()))), ErrVerifyRequiresV36);
}

TEST_F(V36VerifyTest, RetriesOnceWithAFreshSampleAfterTheNodeRefusedTheStamp) {
  // The node either closes at once on a skewed hello, or holds the connection silent: then only
  // the fresh sample ends the wait for the accept (the fake clock never ends the time share).
  for (const char* fault : {"", "skew_hold"}) {
    SCOPED_TRACE(fault);
    Node node({.clock_offset = 1000,
               .faults = *fault ? std::vector<std::string>{fault} : std::vector<std::string>{}});
    std::shared_ptr<Client> c = MakeClient(V36Config(node.port()));
    std::future<Status> run = io_.Start(c->VerifyV36(Context::Background()));
    ASSERT_EQ(run.wait_for(seconds(30)), std::future_status::ready);
    Status st = run.get();
    ASSERT_TRUE(st) << st.error().Message();
    // The node notes its accept just after sending it.
    EXPECT_EQ(node.CountAtLeast("\"event\": \"accept_sent\"", 1), 1);
    EXPECT_EQ(node.Count("\"event\": \"skewed_hello\""), 1);
    EXPECT_EQ(node.CountAtLeast("\"event\": \"time_reply\"", 1), 1);
    // Two tunnel hellos; the probe's hello asks for the time instead.
    int tunnelHellos = 0;
    for (const std::string& l : EventLines(node, "hello"))
      tunnelHellos += EventField(l, "caps") == 0;
    EXPECT_EQ(tunnelHellos, 2);
    EXPECT_EQ(c->TCPFailoverStats().failover_total, 0u);
  }
}

}  // namespace
}  // namespace velto::veltosocks
