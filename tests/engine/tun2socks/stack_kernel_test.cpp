// The stack over a real TUN in namespaces of the test's own, with real peers: curl through the
// NAT toward the kernel's listener in both offload modes, dial first (refusals, held and bad
// SYNs, segments of no flow), UDP conversations with their counters, and the bypass of a socket
// bound to the veth.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_support.h"
#include "support/tun_stack.h"
#include "support/wait.h"

namespace velto::tun2socks {
namespace {

using velto::testing::RecordingHandler;
using velto::testing::TunStackFixture;

struct Started {
  std::unique_ptr<TunStackFixture> f;
  std::shared_ptr<RecordingHandler> handler;
};

Started Start(bool offload, Clock* clock = nullptr) {
  Started s;
  auto f = TunStackFixture::Create({.offload = offload, .clock = clock},
                                   [&](boost::asio::any_io_executor ex) {
                                     s.handler = std::make_shared<RecordingHandler>(ex, "vc");
                                     return s.handler;
                                   });
  EXPECT_TRUE(f) << f.error().Message();
  if (f) s.f = std::move(*f);
  return s;
}

// A child process that is ended and waited for with its scope.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      velto::testing::WaitExit(pid);
    }
  }
};

int Exit(const std::vector<std::string>& argv) {
  return velto::testing::WaitExit(velto::testing::Spawn(argv), std::chrono::seconds(60));
}

std::string InNs(const velto::testing::NetNamespace& ns, const std::string& cmd) {
  return velto::testing::CommandOutput("ip netns exec " + ns.name() + " " + cmd);
}

bool HasFlow(RecordingHandler& h, const std::string& src, const std::string& dst) {
  for (const packet::FlowID& id : h.Flows()) {
    if (id.Source.String() == src && id.Destination.String() == dst) return true;
  }
  return false;
}

class StackKernel : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and /dev/net/tun";
  }
};

TEST_P(StackKernel, CurlGetsThePageOverBothFamilies) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  velto::testing::TempDir dir;
  std::string page(200000, 'p');
  for (size_t i = 0; i < page.size(); i++) page[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir / "page") << page;
  Child http{
      velto::testing::Spawn(s.f->internet().Wrap({"/usr/bin/python3", "-m", "http.server", "8080",
                                                  "--bind", "::", "-d", dir.path().string()}))};
  ASSERT_TRUE(velto::testing::Eventually(
      [&] {
        return Exit(s.f->internet().Wrap(
                   {"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8080/page"})) == 0;
      },
      std::chrono::seconds(30)));
  struct Case {
    std::string url, port, src, dst;
  } cases[] = {
      {"http://10.99.0.2:8080/page", "45678", "198.19.0.1:45678", "10.99.0.2:8080"},
      {"http://[fd99::2]:8080/page", "45679", "[fdfe:dcba:9876::ac13:1]:45679", "[fd99::2]:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto out = dir / ("got-" + c.port);
    EXPECT_EQ(Exit(s.f->client().Wrap(
                  {"curl", "-sS", "-g", "--local-port", c.port, "-o", out.string(), c.url})),
              0);
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == page) << got.size();
    EXPECT_TRUE(HasFlow(*s.handler, c.src, c.dst));
  }
  // Every flow ends: the active count falls back once the relays closed.
  EXPECT_TRUE(
      velto::testing::Eventually([&] { return s.f->stack().RuntimeDiagnostics().TCPActive == 0; }));
  EXPECT_EQ(s.f->stack().RuntimeDiagnostics().TCPOpenedTotal, 2u);
}

TEST_P(StackKernel, DialFirstRefusesAndAnswersStraySegments) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  s.handler->SetMode(RecordingHandler::Mode::kRefuse);
  // A refused destination is "connection refused" (curl's 7), not a connection that closes.
  EXPECT_EQ(Exit(s.f->client().Wrap({"curl", "-sS", "http://10.99.0.2:8081/"})), 7);
  EXPECT_EQ(s.f->stack().RuntimeDiagnostics().TCPOpenedTotal, 0u);
  EXPECT_EQ(s.f->stack().NATEntries(), 0u);

  // An ACK of no flow draws a RST carrying its acknowledgement; a SYN with a bad checksum never
  // reaches the handler.
  const std::string script =
      "from scapy.all import *\n"
      "conf.verb=0\n"
      "r=sr1(IP(dst='10.99.0.2')/TCP(sport=40001,dport=8080,flags='A',seq=1,ack=777),timeout=10)\n"
      "print('RST' if r is not None and r.haslayer(TCP) and r[TCP].flags.R and r[TCP].seq==777 "
      "else 'NONE')\n"
      "send(IP(dst='10.99.0.2')/TCP(sport=40002,dport=8080,flags='S',chksum=0x1234))\n";
  EXPECT_EQ(InNs(s.f->client(), "/usr/bin/python3 -c \"" + script + "\""), "RST\n");
  EXPECT_TRUE(
      velto::testing::Eventually([&] { return s.f->stack().Diagnostics().BadChecksum == 1; }));
  for (const packet::FlowID& id : s.handler->Flows()) EXPECT_NE(id.Source.port, 40002);
}

TEST_P(StackKernel, UDPConversationsCountAndAnswerWhole) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  // The application sends one datagram to port 53 and waits for the 4,000-byte answer.
  const std::string script =
      "import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind(('198.19.0.1',45000))\n"
      "s.settimeout(30)\n"
      "s.sendto(b'query',('10.99.0.2',53))\n"
      "d,a=s.recvfrom(65535)\n"
      "print(len(d),a[0],a[1],d==bytes(i%251 for i in range(4000)))\n";
  auto app = std::async(std::launch::async, [&] {
    return InNs(s.f->client(), "/usr/bin/python3 -c \"" + script + "\"");
  });
  std::shared_ptr<UDPConn> conv;
  ASSERT_TRUE(velto::testing::Eventually([&] { return (conv = s.handler->TakeUDP()) != nullptr; }));
  EXPECT_EQ(conv->FlowID().Source.String(), "198.19.0.1:45000");
  EXPECT_EQ(conv->FlowID().Destination.String(), "10.99.0.2:53");
  auto d = s.f->stack().RuntimeDiagnostics();
  EXPECT_EQ(d.UDPActive, 1);
  EXPECT_EQ(d.PlainDNSUDPActive, 1);
  Result<std::vector<uint8_t>> q = s.f->loop().Run(conv->ReadFrom(Context::Background()));
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(std::string(q->begin(), q->end()), "query");
  std::vector<uint8_t> answer(4000);
  for (size_t i = 0; i < answer.size(); i++) answer[i] = static_cast<uint8_t>(i % 251);
  Status w = s.f->loop().Run(conv->WriteTo(Context::Background(), answer));
  EXPECT_TRUE(w) << w.error().Message();
  EXPECT_EQ(app.get(), "4000 10.99.0.2 53 True\n");
  EXPECT_TRUE(conv->Close());
  d = s.f->stack().RuntimeDiagnostics();
  EXPECT_EQ(d.UDPActive, 0);
  EXPECT_EQ(d.PlainDNSUDPActive, 0);
  EXPECT_EQ(d.PlainDNSUDPClosedTotal, 1u);
  // After the close, the next datagram of the pair is a new conversation.
  InNs(s.f->client(),
       "/usr/bin/python3 -c \"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
       "s.bind(('198.19.0.1',45000));s.sendto(b'again',('10.99.0.2',53))\"");
  std::shared_ptr<UDPConn> next;
  ASSERT_TRUE(velto::testing::Eventually([&] { return (next = s.handler->TakeUDP()) != nullptr; }));
  EXPECT_NE(next, conv);
  EXPECT_EQ(s.f->stack().RuntimeDiagnostics().UDPOpenedTotal, 2u);
  (void)next->Close();
}

// Odd packets from scapy: fragmented datagrams of both families reach the conversation whole, an
// incomplete set goes after the reassembly time, and what the stack does not serve is dropped
// and counted by reason.
TEST_P(StackKernel, OddPacketsAreReassembledOrDroppedAndCounted) {
  FakeClock clock;
  Started s = Start(GetParam(), &clock);
  ASSERT_TRUE(s.f);
  const std::string script =
      "from scapy.all import *\n"
      "conf.verb=0\n"
      "d=bytes(i%251 for i in range(4000))\n"
      "src='198.19.0.1';dst='10.99.0.2';s6='fdfe:dcba:9876::ac13:1';d6='fd99::2'\n"
      "f=fragment(IP(src=src,dst=dst,id=77)/UDP(sport=46000,dport=7000)/d,fragsize=1480)\n"
      "assert len(f)==3\n"
      "send(f)\n"
      "send(fragment6(IPv6(src=s6,dst=d6)/IPv6ExtHdrFragment(id=99)/"
      "UDP(sport=46001,dport=7000)/d,1280))\n"
      "send(fragment(IP(src=src,dst=dst,id=78)/UDP(sport=46002,dport=7000)/d,fragsize=1480)[:2])\n"
      "send(fragment(IP(src=src,dst=dst,id=79)/TCP(sport=46003,dport=80,flags='S')/d,"
      "fragsize=1480)[0])\n"
      "send(IP(src=src,dst=dst)/UDP(sport=46004,dport=7000,chksum=0x1234)/b'bad')\n"
      "send(IP(src=src,dst=dst)/UDP(sport=46005,dport=7000,chksum=0)/b'zero')\n"
      "send(IP(src=src,dst='198.19.255.9')/UDP(sport=46006,dport=7000)/b'reserved')\n"
      "send(IP(src=src,dst=dst)/ICMP(type=13))\n"
      "send(IPv6(src=s6,dst=d6)/IPv6ExtHdrHopByHop()/UDP(sport=46007,dport=7000)/b'hbh')\n"
      "print('sent')\n";
  ASSERT_EQ(InNs(s.f->client(), "/usr/bin/python3 -c \"" + script + "\" 2>/dev/null"), "sent\n");
  auto& st = s.f->stack();
  EXPECT_TRUE(velto::testing::Eventually([&] {
    StackDiagnostics d = st.Diagnostics();
    return d.Fragment == 1 && d.BadChecksum == 1 && d.ReservedDestination == 1 &&
           d.UnknownICMP == 1 && d.ExtensionHeader == 1 &&
           st.RuntimeDiagnostics().UDPOpenedTotal == 3;
  }));
  std::map<uint16_t, std::vector<uint8_t>> got;
  while (auto conv = s.handler->TakeUDP()) {
    Result<std::vector<uint8_t>> r = s.f->loop().Run(conv->ReadFrom(Context::Background()));
    ASSERT_TRUE(r) << r.error().Message();
    got[conv->FlowID().Source.port] = *r;
    (void)conv->Close();
  }
  std::vector<uint8_t> d(4000);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i % 251);
  EXPECT_TRUE(got[46000] == d) << "IPv4 fragments, whole";
  EXPECT_TRUE(got[46001] == d) << "IPv6 fragments, whole";
  EXPECT_EQ(std::string(got[46005].begin(), got[46005].end()), "zero");
  EXPECT_EQ(got.size(), 3u);
  // The incomplete set goes once the reassembly time has passed.
  EXPECT_EQ(st.Diagnostics().FragmentExpired, 0u);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(st.Diagnostics().FragmentExpired, 1u);
}

// Dial first under load: 2,100 SYNs from scapy are 2,048 held requests and 52 SYNs left
// unanswered; requests held past the time-out are refused and their NAT entries go.
TEST_P(StackKernel, HeldRequestsAreCappedAndTimeOut) {
  FakeClock clock;
  Started s = Start(GetParam(), &clock);
  ASSERT_TRUE(s.f);
  s.handler->SetMode(RecordingHandler::Mode::kHold);
  const std::string script =
      "from scapy.all import *\n"
      "conf.verb=0\n"
      "send([IP(dst='10.99.0.2')/TCP(sport=20000+i,dport=9000,flags='S') for i in range(2100)])\n"
      "print('sent')\n";
  ASSERT_EQ(InNs(s.f->client(), "/usr/bin/python3 -c \"" + script + "\" 2>/dev/null"), "sent\n");
  auto& st = s.f->stack();
  EXPECT_TRUE(velto::testing::Eventually([&] { return st.Diagnostics().PendingCap == 52; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(s.handler->Held(), 2048u);
  EXPECT_EQ(st.NATEntries(), 2048u);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(st.Diagnostics().StaleRequest, 2048u);
  EXPECT_EQ(st.NATEntries(), 0u);
  // A request answered by the time-out cannot be accepted any more.
  auto held = s.handler->TakeHeld();
  ASSERT_FALSE(held.empty());
  auto r = s.f->loop().Run(held[0]->Accept(Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrRequestNotPending)) << r.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Offload, StackKernel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace velto::tun2socks
