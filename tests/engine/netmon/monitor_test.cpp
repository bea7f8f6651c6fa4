// The Linux monitor against the kernel of a namespace: its primary checked against what
// iproute2 reports, and its change signals.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/format.h"
#include "engine/netconfig/metrics.h"
#include "engine/netmon/netmon.h"
#include "support/ipstate.h"
#include "support/netns.h"

namespace velto::netmon {
namespace {

using velto::testing::NamespaceLoop;
using velto::testing::Topology;
namespace ipstate = velto::testing::ipstate;

class NetmonNamespace : public ::testing::Test {
 protected:
  void Make(velto::testing::TopologyOptions opts = {}) {
    auto t = Topology::Create(opts);
    ASSERT_TRUE(t) << t.error().Message();
    topo = std::move(*t);
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
  }
  // A monitor made inside the client namespace; its events run on a loop of the machine's own
  // namespace, so nothing but its sockets ties it to the client's.
  std::unique_ptr<Monitor> NewMonitor(MonitorOptions opts = {}) {
    opts.executor = loop.strand();
    std::unique_ptr<Monitor> mon;
    Status st = velto::testing::RunInNamespace(&topo->client(), [&]() -> Status {
      auto m = New(opts);
      if (!m) return Fail(m.error());
      mon = std::move(*m);
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return mon;
  }
  // The monitor's route of the family equals iproute2's lowest-metric default of the main table.
  void ExpectMatchesIP(const Primary& p, int family) {
    Result<ipstate::DefaultRow> want = ipstate::LowestDefault(topo->client(), family);
    ASSERT_TRUE(want) << want.error().Message();
    const std::optional<DefaultRoute>& got = p.RouteForFamily(family);
    ASSERT_TRUE(got) << "family " << family;
    EXPECT_EQ(got->IfName, want->dev) << "family " << family;
    EXPECT_EQ(got->Gateway, want->gateway) << "family " << family;
    EXPECT_EQ(got->IfIndex, topo->IfIndex(want->dev)) << "family " << family;
    EXPECT_EQ(got->Family, family);
  }
  Status SetDefaults(const velto::testing::Uplink& u, int metric) {
    std::string b;
    for (const char* fam : {"-4", "-6"}) {
      const std::string gw = std::string(fam) == "-4" ? u.peer_v4 : u.peer_v6;
      // ip -batch takes no family option per line: the addresses tell it.
      b += Sprintf("route del default via %s dev %s\n", gw, u.dev);
      b += Sprintf("route add default via %s dev %s metric %d\n", gw, u.dev, metric);
    }
    return topo->client().RunBatch(b);
  }

  NamespaceLoop loop{nullptr};
  std::unique_ptr<Topology> topo;
};

TEST_F(NetmonNamespace, LowerMetricUplinkIsThePrimaryAndFollowsChanges) {
  Make({.second_uplink = true});
  std::unique_ptr<Monitor> mon = NewMonitor();
  ASSERT_TRUE(mon);
  const auto& up = topo->uplinks();
  ASSERT_TRUE(SetDefaults(up[0], 100));
  ASSERT_TRUE(SetDefaults(up[1], 50));
  Result<Primary> p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->IPv4->IfName, "veth1");
  EXPECT_EQ(p->IPv6->IfName, "veth1");
  ExpectMatchesIP(*p, 4);
  ExpectMatchesIP(*p, 6);

  ASSERT_TRUE(SetDefaults(up[1], 300));  // the metrics change: the primary moves back
  p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->IPv4->IfName, "veth0");
  EXPECT_EQ(p->IPv6->IfName, "veth0");
  ExpectMatchesIP(*p, 4);
  ExpectMatchesIP(*p, 6);
}

TEST_F(NetmonNamespace, InterfaceMetricAddsToTheRoutePriority) {
  Make({.second_uplink = true});  // default metrics 100 (veth0) and 200 (veth1)
  netconfig::InterfaceMetrics metrics;
  std::unique_ptr<Monitor> mon =
      NewMonitor({.interfaceMetric = [&](AddressFamily family, int index, const std::string& name)
                      -> Result<uint32_t> { return metrics.Get(index, name, family).Metric; }});
  ASSERT_TRUE(mon);
  Result<Primary> p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->IPv4->IfName, "veth0");
  EXPECT_EQ(metrics.Get(topo->IfIndex("veth0"), "veth0", 4), (netconfig::InterfaceMetric{0, true}));
  // 100 + 150 is above 200 + 0 for IPv4; IPv6 keeps its own (unset) metric.
  metrics.SetInterfaceMetric(topo->IfIndex("veth0"), "veth0", 4, {150, false});
  p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->IPv4->IfName, "veth1");
  EXPECT_EQ(p->IPv6->IfName, "veth0");
  // Another link under the same index is another interface.
  EXPECT_EQ(metrics.Get(topo->IfIndex("veth0"), "other", 4), (netconfig::InterfaceMetric{}));
}

TEST_F(NetmonNamespace, TunnelHalfDefaultsAndOnLinkDefaultAreNotThePrimary) {
  Make();
  ASSERT_TRUE(topo->AddPersistentTun("tun0"));
  ASSERT_TRUE(topo->client().RunBatch(
      "route add 0.0.0.0/1 dev tun0\nroute add 128.0.0.0/1 dev tun0\n"
      "route add ::/1 dev tun0\nroute add 8000::/1 dev tun0\n"
      "route add 0.0.0.0/0 dev tun0 metric 1\nroute add ::/0 dev tun0 metric 1\n"));
  std::unique_ptr<Monitor> mon = NewMonitor();
  ASSERT_TRUE(mon);
  Result<Primary> p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->IPv4->IfName, "veth0");
  EXPECT_EQ(p->IPv6->IfName, "veth0");
  EXPECT_EQ(p->IPv4->Gateway, "10.60.1.1");
  EXPECT_EQ(p->IPv6->Gateway, "fd60:1::1");
  // iproute2 lists the TUN's on-link default first (metric 1): the kernel's own pick differs
  // from the physical primary, which is the point.
  Result<boost::json::array> rows = ipstate::Rows(topo->client(), 4, {"route", "show", "default"});
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ((*rows)[0].as_object().at("dev").as_string(), "tun0");
}

TEST_F(NetmonNamespace, TentativeOrFailedIPv6AddressIsNeverTheIPv6Primary) {
  Make();
  const auto& u = topo->uplinks()[0];
  // Tentative: the only global address added with duplicate detection while the peer is down.
  ASSERT_TRUE(topo->internet().Run({"ip", "link", "set", u.peer_dev, "down"}));
  ASSERT_TRUE(
      topo->client().RunBatch(Sprintf("addr del %s/64 dev %s\naddr add %s/64 dev %s\n"
                                      "route replace default via %s dev %s onlink metric 100\n",
                                      u.v6, u.dev, u.v6, u.dev, u.peer_v6, u.dev)));
  Result<std::vector<std::string>> flags = ipstate::AddressFlags(topo->client(), 6, u.dev, u.v6);
  ASSERT_TRUE(flags) << flags.error().Message();
  EXPECT_EQ(*flags, std::vector<std::string>{"tentative"});
  std::unique_ptr<Monitor> mon = NewMonitor();
  ASSERT_TRUE(mon);
  Result<Primary> p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->IPv4);
  EXPECT_FALSE(p->IPv6);

  // Failed: the peer holds the same address and answers the detection. Several probes, so that
  // one sent while the peer's end is still coming up cannot let the address pass.
  ASSERT_TRUE(topo->client().Run({"ip", "-6", "addr", "del", u.v6 + "/64", "dev", u.dev}));
  ASSERT_TRUE(topo->client().Run(
      {"sh", "-c", "echo 5 > /proc/sys/net/ipv6/conf/" + u.dev + "/dad_transmits"}));
  ASSERT_TRUE(topo->internet().RunBatch(
      Sprintf("addr add %s/64 dev %s nodad\nlink set %s up\n", u.v6, u.peer_dev, u.peer_dev)));
  ASSERT_TRUE(topo->client().RunBatch(
      Sprintf("addr add %s/64 dev %s\nroute replace default via %s dev %s onlink metric 100\n",
              u.v6, u.dev, u.peer_v6, u.dev)));
  // Detection takes the kernel a second or so: wait for the flag it reports.
  for (;;) {
    flags = ipstate::AddressFlags(topo->client(), 6, u.dev, u.v6);
    ASSERT_TRUE(flags) << flags.error().Message();
    if (std::find(flags->begin(), flags->end(), "dadfailed") != flags->end()) break;
    ASSERT_NE(std::find(flags->begin(), flags->end(), "tentative"), flags->end())
        << "the address passed detection";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->IPv4);
  EXPECT_FALSE(p->IPv6);
}

TEST_F(NetmonNamespace, NoDefaultRouteAndIPv4Only) {
  Make({.default_routes = false});
  std::unique_ptr<Monitor> mon = NewMonitor();
  ASSERT_TRUE(mon);
  Result<Primary> none = mon->Snapshot(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrDefaultRouteUnavailable));

  ASSERT_TRUE(topo->client().Run({"ip", "route", "add", "default", "via", "10.60.1.1"}));
  Result<Primary> v4 = mon->Snapshot(Context::Background());
  ASSERT_TRUE(v4) << v4.error().Message();
  ExpectMatchesIP(*v4, 4);
  EXPECT_FALSE(v4->IPv6);
}

// Counts callbacks; the first one (or every one, while `hold`) waits for a release.
struct HeldCallbacks {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int finished = 0;
  bool hold = true;
  void Call() {
    std::unique_lock lk(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    ++finished;
    cv.notify_all();
  }
  void WaitCalls(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return calls >= n; });
  }
  void WaitFinished(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return finished >= n; });
  }
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// Waits until the loop has run everything posted before this call.
void Drain(NamespaceLoop& loop) {
  loop.Run([]() -> boost::asio::awaitable<void> { co_return; }());
}

std::string routeBatch(int n, const char* op) {
  std::string b;
  for (int i = 0; i < n; ++i) {
    b += Sprintf("route %s 198.18.%d.%d/32 via 10.60.1.1\n", op, i / 256, i % 256);
  }
  return b;
}

TEST_F(NetmonNamespace, BurstDuringAHeldCallbackGivesOneMoreCall) {
  Make();
  for (int buffer : {0, 4096}) {  // the kernel's queue, and one small enough to overrun
    HeldCallbacks cb;
    std::unique_ptr<Monitor> mon = NewMonitor({.receiveBuffer = buffer});
    ASSERT_TRUE(mon);
    auto unsubscribe = mon->Changed([&] { cb.Call(); });
    // A failing assertion must not leave the callback held while the monitor closes.
    std::shared_ptr<void> release(nullptr, [&](void*) { cb.Release(); });
    ASSERT_TRUE(topo->client().Run({"ip", "route", "add", "192.0.2.0/24", "via", "10.60.1.1"}));
    cb.WaitCalls(1);
    // Twenty changes (three hundred for the small queue) in one process while the callback is
    // held.
    ASSERT_TRUE(topo->client().RunBatch(routeBatch(buffer == 0 ? 20 : 300, "add")));
    cb.Release();
    cb.WaitFinished(2);
    Drain(loop);
    EXPECT_EQ(cb.Calls(), 2) << "buffer " << buffer;
    unsubscribe();
    ASSERT_TRUE(mon->Close());
    ASSERT_TRUE(topo->client().RunBatch(routeBatch(buffer == 0 ? 20 : 300, "del") +
                                        "route del 192.0.2.0/24\n"));
  }
}

TEST_F(NetmonNamespace, CloseStopsCallbacksOnceAndSnapshotStillAnswers) {
  Make();
  std::unique_ptr<Monitor> mon = NewMonitor();
  ASSERT_TRUE(mon);
  std::atomic<int> calls{0};
  std::promise<void> first;
  auto unsubscribe = mon->Changed([&] {
    if (calls.fetch_add(1) == 0) first.set_value();
  });
  ASSERT_TRUE(topo->client().Run({"ip", "route", "add", "192.0.2.0/24", "via", "10.60.1.1"}));
  first.get_future().wait();
  Drain(loop);
  const int before = calls.load();
  Status closed = mon->Close();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(topo->client().Run({"ip", "route", "del", "192.0.2.0/24"}));
  EXPECT_EQ(mon->Close(), closed);  // the first result again
  Result<Primary> p = mon->Snapshot(Context::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->IPv4->IfName, "veth0");
  unsubscribe();
  mon.reset();
  EXPECT_EQ(calls.load(), before);
}

TEST_F(NetmonNamespace, DestroyedFromInsideItsOwnCallback) {
  Make();
  std::shared_ptr<Monitor> mon = NewMonitor();
  ASSERT_TRUE(mon);
  std::promise<void> gone;
  std::mutex mu;
  std::shared_ptr<Monitor> held = mon;  // the last reference, dropped by the callback
  auto unsubscribe = mon->Changed([&] {
    std::shared_ptr<Monitor> last;
    {
      std::lock_guard lk(mu);
      last = std::move(held);
    }
    if (last) {
      last.reset();
      gone.set_value();
    }
  });
  mon.reset();
  ASSERT_TRUE(topo->client().Run({"ip", "route", "add", "192.0.2.0/24", "via", "10.60.1.1"}));
  gone.get_future().wait();
  Drain(loop);
  unsubscribe();  // after the monitor went: does nothing
}

TEST_F(NetmonNamespace, CloseFromInsideACallbackDoesNotWaitForItself) {
  Make();
  std::unique_ptr<Monitor> mon = NewMonitor();
  ASSERT_TRUE(mon);
  std::promise<Status> closed;
  std::atomic<bool> once{false};
  auto unsubscribe = mon->Changed([&] {
    if (!once.exchange(true)) closed.set_value(mon->Close());
  });
  ASSERT_TRUE(topo->client().Run({"ip", "route", "add", "192.0.2.0/24", "via", "10.60.1.1"}));
  EXPECT_TRUE(closed.get_future().get());
  unsubscribe();
}

}  // namespace
}  // namespace velto::netmon
