// The loopback bypass as a LAN host meets it: in a network namespace of the test's own, with a
// documentation address on its loopback device standing in for the machine's LAN address.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "proxy_fixture.h"
#include "support/netns.h"

namespace velto::proxy {
namespace {

using namespace velto::proxy::testing;
using velto::testing::LoopbackHTTPServer;
using velto::testing::NamespaceLoop;
using velto::testing::NetNamespace;

constexpr int kProxyPort = 1080;  // the namespace is new: every port is free in it

// Runs fn on a thread that lives in the namespace, so that the sockets it opens live there.
template <typename Fn>
auto InNamespace(const NetNamespace& ns, Fn fn) {
  using R = decltype(fn());
  std::packaged_task<R()> task([&] {
    Status st = ns.Enter();
    EXPECT_TRUE(st) << st.error().Message();
    return fn();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

TEST(ProxyNamespaceTest, OnlyLoopbackClientsReachLoopbackTargets) {
  auto ns = NetNamespace::Create();
  if (!ns) GTEST_SKIP() << "no network namespace on this machine: " << ns.error().Message();
  Status added = (*ns)->Run({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"});
  ASSERT_TRUE(added) << added.error().Message();

  auto target = InNamespace(**ns, [] { return std::make_unique<LoopbackHTTPServer>("inside\n"); });
  const int tport = target->port();
  LogLines log;
  {
    NamespaceLoop loop(ns->get());
    ASSERT_FALSE(loop.entered()) << loop.entered().Message();
    auto d = NewTunnel(loop.strand());
    auto r = loop.Run(StartSOCKS5(Context::Background(), loop.strand(),
                                  SOCKS5Config{"0.0.0.0", kProxyPort}, d, log.Func(),
                                  SystemClock::Default()));
    ASSERT_TRUE(r) << r.error().Message();
    std::shared_ptr<SOCKS5Runtime> rt = *r;

    const std::string connect_target =
        Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, tport >> 8, tport & 0xFF});
    const std::string get = Sprintf("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", tport);
    struct Ask {
      std::string where, request, answer;
    };
    // A client bound to the LAN address is refused, and nothing is dialled.
    const Ask refused[] = {
        {"SOCKS5 CONNECT", connect_target, Bytes({5, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"HTTP CONNECT", Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n", tport), k403},
        {"HTTP GET of a localhost name",
         Sprintf("GET http://localhost:%d/ HTTP/1.1\r\nHost: localhost:%d\r\n\r\n", tport, tport),
         k403},
    };
    for (const Ask& a : refused) {
      std::string got = InNamespace(**ns, [&] {
        RawClient c(kProxyPort, "192.0.2.10", "192.0.2.10");
        EXPECT_TRUE(c.ok()) << a.where;
        c.Send(a.request);
        return c.ReadToEnd();
      });
      EXPECT_EQ(got, a.answer) << a.where;
    }
    EXPECT_EQ(target->requests(), 0);

    // One bound to 127.0.0.1 is served, through the direct path.
    std::string served = InNamespace(**ns, [&] {
      RawClient c(kProxyPort, "127.0.0.1", "127.0.0.1");
      EXPECT_TRUE(c.ok());
      c.Send(connect_target);
      std::string reply = c.ReadExact(12);
      EXPECT_EQ(reply.substr(0, 2), Bytes({5, 0}));
      c.Send(get);
      return c.ReadToEnd();
    });
    EXPECT_EQ(served, target->response());
    EXPECT_EQ(target->requests(), 1);
    EXPECT_TRUE(d->Targets().empty());
    EXPECT_TRUE(
        log.WaitFor("local proxy session ended: local proxy loopback target refused for "
                    "non-loopback client protocol=socks5_connect"))
        << log.All();
    rt->Close();
  }
}

// The TCP connections of the namespace on a local port in TIME_WAIT, from the calling thread's
// view of /proc (it must live in the namespace).
int TimeWaitOnPort(int port) {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  const std::string want = Sprintf(":%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state;
    row >> slot >> local >> remote >> state;
    n += local.ends_with(want) && state == "06";
  }
  return n;
}

// A reconnect starts the proxy again on the port it had: a connection it served and closed first
// still holds that port in TIME_WAIT, and the wildcard listener (and its preflight) binds at once.
TEST(ProxyNamespaceTest, AWildcardListenerBindsAgainOverAServedConnectionInTimeWait) {
  auto ns = NetNamespace::Create();
  if (!ns) GTEST_SKIP() << "no network namespace on this machine: " << ns.error().Message();
  LogLines log;
  NamespaceLoop loop(ns->get());
  ASSERT_FALSE(loop.entered()) << loop.entered().Message();
  auto d = NewTunnel(loop.strand());
  auto start = [&] {
    return loop.Run(StartSOCKS5(Context::Background(), loop.strand(),
                                SOCKS5Config{"0.0.0.0", kProxyPort}, d, log.Func(),
                                SystemClock::Default()));
  };
  auto first = start();
  ASSERT_TRUE(first) << first.error().Message();

  const int waiting = InNamespace(**ns, [&] {
    RawClient c(kProxyPort);
    EXPECT_TRUE(c.ok());
    c.Send(Bytes({5, 1, 0}));
    EXPECT_EQ(c.ReadExact(2), Bytes({5, 0}));
    // The proxy closes the served connection first, so its side goes to TIME_WAIT.
    (*first)->Close();
    EXPECT_EQ(c.ReadToEnd(), "");
    c.Close();
    int n = 0;
    velto::testing::Eventually([&] { return (n = TimeWaitOnPort(kProxyPort)) > 0; });
    return n;
  });
  ASSERT_GT(waiting, 0) << "no connection in TIME_WAIT on the proxy's port";

  auto again = start();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Listeners()[0].Address, Sprintf("0.0.0.0:%d", kProxyPort));
  (*again)->Close();
}

}  // namespace
}  // namespace velto::proxy
