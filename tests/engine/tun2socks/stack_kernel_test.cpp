// The stack over a real TUN in namespaces of the test's own, with real peers: curl through the
// NAT toward the kernel's listener in both offload modes, dial first (refusals, held and bad
// SYNs, segments of no flow), UDP conversations with their counters, and the bypass of a socket
// bound to the veth.
#include <arpa/inet.h>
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
// An echo server on both families in the internet namespace, port 9100.
const char* const kEchoServer =
    "import asyncio,socket\n"
    "async def echo(r,w):\n"
    "  while True:\n"
    "    b=await r.read(65536)\n"
    "    if not b: break\n"
    "    w.write(b); await w.drain()\n"
    "  w.close()\n"
    "async def main():\n"
    "  s=socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0)\n"
    "  s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind(('::',9100)); s.listen(1024)\n"
    "  srv=await asyncio.start_server(echo,sock=s,backlog=1024)\n"
    "  await srv.serve_forever()\n"
    "asyncio.run(main())\n";

bool EchoReady(const velto::testing::NetNamespace& internet) {
  return velto::testing::Eventually(
      [&] {
        return InNs(internet,
                    "/usr/bin/python3 -c \"import socket;socket.create_connection(("
                    "'127.0.0.1',9100)).close();print('up')\" 2>/dev/null") == "up\n";
      },
      std::chrono::seconds(30));
}

// One line of a child's standard output, without its newline.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// 2,100 SYNs of a holding handler fill the 2,048 slots and the rest are counted; a flow
// established before the flood keeps carrying bytes both ways halfway through it and once the
// slots are full; the held requests are refused at the time-out.
TEST_P(StackKernel, HeldRequestsAreCappedAndTimeOut) {
  FakeClock clock;
  Started s = Start(GetParam(), &clock);
  ASSERT_TRUE(s.f);
  Child echo{velto::testing::Spawn(s.f->internet().Wrap({"/usr/bin/python3", "-c", kEchoServer}))};
  ASSERT_TRUE(EchoReady(s.f->internet()));
  // A round trip sends n bytes from a thread of its own and reads the echo, so that neither side
  // waits on a full buffer; it prints how many came back equal.
  const std::string script =
      "import socket,sys,threading\n"
      "from scapy.all import *\n"
      "conf.verb=0\n"
      "c=socket.create_connection(('10.99.0.2',9100),timeout=60)\n"
      "def trip(n):\n"
      "  m=bytes(range(256))*(n//256)\n"
      "  t=threading.Thread(target=c.sendall,args=(m,)); t.start()\n"
      "  got=b''\n"
      "  while len(got)<len(m):\n"
      "    b=c.recv(65536)\n"
      "    if not b: break\n"
      "    got+=b\n"
      "  t.join()\n"
      "  return len(got) if got==m else -1\n"
      "print('up',trip(65536),flush=True)\n"
      "sys.stdin.readline()\n"
      "syns=[IP(dst='10.99.0.2')/TCP(sport=20000+i,dport=9000,flags='S') for i in range(2100)]\n"
      "send(syns[:1050])\n"
      "half=trip(1<<20)\n"
      "send(syns[1050:])\n"
      "print(half,trip(1<<20),flush=True)\n"
      "sys.stdin.readline()\n";
  auto py = velto::testing::SpawnPiped(s.f->client().Wrap({"/usr/bin/python3", "-c", script}));
  ASSERT_TRUE(py) << py.error().Message();
  Child client{py->pid};
  struct Fds {
    int in, out;
    ~Fds() {
      ::close(in);
      ::close(out);
    }
  } fds{py->stdin_fd, py->stdout_fd};
  ASSERT_EQ(ReadLine(fds.out), "up 65536");
  auto& st = s.f->stack();
  ASSERT_EQ(st.RuntimeDiagnostics().TCPActive, 1u);
  s.handler->SetMode(RecordingHandler::Mode::kHold);
  ASSERT_EQ(::write(fds.in, "\n", 1), 1);
  // The flow's segments after the last SYN reach the stack after it: the second round trip
  // crosses while every slot is taken.
  EXPECT_EQ(ReadLine(fds.out), "1048576 1048576");
  EXPECT_TRUE(velto::testing::Eventually([&] { return st.Diagnostics().PendingCap == 52; },
                                         std::chrono::seconds(60)));
  EXPECT_EQ(s.handler->Held(), 2048u);
  EXPECT_EQ(st.NATEntries(), 2049u);
  EXPECT_EQ(st.RuntimeDiagnostics().TCPActive, 1u);
  ASSERT_EQ(::write(fds.in, "\n", 1), 1);
  EXPECT_EQ(velto::testing::WaitExit(std::exchange(client.pid, -1)), 0);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(st.Diagnostics().StaleRequest, 2048u);
  EXPECT_TRUE(velto::testing::Eventually([&] { return st.RuntimeDiagnostics().TCPActive == 0; }));
  EXPECT_EQ(st.NATEntries(), 1u) << "the closed flow's port is held";
  // A request answered by the time-out cannot be accepted any more.
  auto held = s.handler->TakeHeld();
  ASSERT_FALSE(held.empty());
  auto r = s.f->loop().Run(held[0]->Accept(Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrRequestNotPending)) << r.error().Message();
}

int Threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// 300 sequential and 500 concurrent connections all complete on the same threads, and every NAT
// entry goes once the hold has passed.
TEST_P(StackKernel, ManyConnectionsCompleteAndTheirEntriesGo) {
  FakeClock clock;
  Started s = Start(GetParam(), &clock);
  ASSERT_TRUE(s.f);
  Child echo{velto::testing::Spawn(s.f->internet().Wrap({"/usr/bin/python3", "-c", kEchoServer}))};
  ASSERT_TRUE(EchoReady(s.f->internet()));
  const int threads = Threads();
  const std::string client =
      "import socket,threading\n"
      "ok=0\n"
      "lock=threading.Lock()\n"
      "def one(i):\n"
      "  global ok\n"
      "  c=socket.create_connection(('10.99.0.2',9100),timeout=60)\n"
      "  m=b'x%d'%i\n"
      "  c.sendall(m); c.shutdown(socket.SHUT_WR)\n"
      "  got=b''\n"
      "  while True:\n"
      "    b=c.recv(100)\n"
      "    if not b: break\n"
      "    got+=b\n"
      "  c.close()\n"
      "  if got==m:\n"
      "    with lock: ok+=1\n"
      "for i in range(300): one(i)\n"
      "ts=[threading.Thread(target=one,args=(i,)) for i in range(500)]\n"
      "[t.start() for t in ts]\n"
      "[t.join() for t in ts]\n"
      "print(ok)\n";
  EXPECT_EQ(InNs(s.f->client(), "/usr/bin/python3 -c \"" + client + "\""), "800\n");
  auto& st = s.f->stack();
  EXPECT_TRUE(velto::testing::Eventually([&] { return st.RuntimeDiagnostics().TCPActive == 0; }));
  EXPECT_EQ(st.RuntimeDiagnostics().TCPOpenedTotal, 800u);
  EXPECT_EQ(st.RuntimeDiagnostics().TCPClosedTotal, 800u);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(st.NATEntries(), 800u) << "held for the listener side's TIME_WAIT";
  clock.Advance(std::chrono::seconds(120));
  EXPECT_EQ(st.NATEntries(), 0u);
}

// With flows live, Close ends every flow and takes the listeners and the reserved addresses
// away; no descriptor is left. Pipes are not counted: the relay's splice keeps its empty pipes
// in a store of the whole process for the next relay, and the stack opens none.
TEST_P(StackKernel, CloseEndsLiveFlowsAndLeavesNoDescriptor) {
  auto fds = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:")) continue;
      ++n;
    }
    return n;
  };
  const size_t before = fds();
  {
    Started s = Start(GetParam());
    ASSERT_TRUE(s.f);
    Child echo{
        velto::testing::Spawn(s.f->internet().Wrap({"/usr/bin/python3", "-c", kEchoServer}))};
    ASSERT_TRUE(EchoReady(s.f->internet()));
    // One relayed flow that stays open, one held request.
    const std::string client =
        "import socket,sys\n"
        "c=socket.create_connection(('10.99.0.2',9100),timeout=60)\n"
        "c.sendall(b'hi'); assert c.recv(2)==b'hi'\n"
        "print('open',flush=True)\n"
        "try:\n"
        "  b=c.recv(10)\n"
        "  print('end' if not b else 'data')\n"
        "except ConnectionResetError:\n"
        "  print('end')\n";
    auto app = std::async(std::launch::async, [&] {
      return InNs(s.f->client(), "/usr/bin/python3 -c \"" + client + "\"");
    });
    auto& st = s.f->stack();
    ASSERT_TRUE(velto::testing::Eventually([&] { return st.RuntimeDiagnostics().TCPActive == 1; }));
    s.handler->SetMode(RecordingHandler::Mode::kHold);
    auto held = std::async(std::launch::async, [&] {
      return Exit(s.f->client().Wrap({"curl", "-sS", "-m", "60", "http://10.99.0.2:9101/"}));
    });
    ASSERT_TRUE(velto::testing::Eventually([&] { return s.handler->Held() == 1; }));
    const std::string addrs = InNs(s.f->client(), "ip addr show dev Velto");
    EXPECT_NE(addrs.find("198.19.255.1/24"), std::string::npos) << addrs;
    const size_t v6 = addrs.find("fdfe:dcba:9876:ffff::1/64");
    EXPECT_NE(v6, std::string::npos) << addrs;
    // Deprecated from the start, so that no application connection takes it as its source.
    const std::string v6Line =
        v6 == std::string::npos ? "" : addrs.substr(v6, addrs.find("inet", v6) - v6);
    EXPECT_NE(v6Line.find("deprecated"), std::string::npos) << addrs;
    EXPECT_NE(v6Line.find("preferred_lft 0sec"), std::string::npos) << addrs;
    s.f->CloseStack();
    EXPECT_EQ(app.get(), "open\nend\n");
    EXPECT_NE(held.get(), 0);
    EXPECT_EQ(st.RuntimeDiagnostics().TCPActive, 0);
    s.handler->Stop();
    EXPECT_EQ(InNs(s.f->client(), "ip addr show dev Velto 2>&1").find("198.19.255.1"),
              std::string::npos);
  }
  EXPECT_EQ(fds(), before);
}

// The listener acknowledges each segment as it arrives, also while its handler reads nothing:
// an application's ACK clock must not wait on the handler's reads, nor on the delayed-ACK timer.
TEST_P(StackKernel, TheListenerAcknowledgesDataItsHandlerHasNotRead) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  s.handler->SetMode(RecordingHandler::Mode::kKeep);
  // 128 KiB in chunks, each acknowledged before the next, so that the unread bytes narrow the
  // listener's window (then an ACK would otherwise wait for a read); then the delayed ACKs the
  // client namespace counted meanwhile.
  const std::string app =
      "import socket,struct,time\n"
      "def delayed():\n"
      "  l=[x.split() for x in open('/proc/net/netstat') if x.startswith('TcpExt:')]\n"
      "  return int(l[1][l[0].index('DelayedACKs')])\n"
      "c=socket.create_connection(('10.99.0.2',9102),timeout=60)\n"
      "def unacked():\n"
      "  i=c.getsockopt(socket.IPPROTO_TCP,socket.TCP_INFO,104)\n"
      "  return struct.unpack_from('I',i,24)[0]\n"
      "d=delayed()\n"
      "for i in range(32):\n"
      "  c.sendall(b'x'*4096)\n"
      "  end=time.monotonic()+30\n"
      "  while unacked():\n"
      "    assert time.monotonic()<end\n"
      "    time.sleep(0.0005)\n"
      "print('delayed',delayed()-d)\n";
  EXPECT_EQ(InNs(s.f->client(), "/usr/bin/python3 -c \"" + app + "\""), "delayed 0\n");
  EXPECT_TRUE(velto::testing::Eventually([&] { return s.handler->Kept() == 1; }));
}

// A program of the client's own that connects to the stack's listener itself, not through the
// NAT, is closed at once and counted; nothing reaches the handler.
TEST_P(StackKernel, AConnectionToTheListenerItselfIsClosedAndCounted) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  const std::string listening = InNs(s.f->client(), "ss -Hltn src 198.19.255.1");
  const size_t colon = listening.find("198.19.255.1:");
  ASSERT_NE(colon, std::string::npos) << listening;
  const std::string port = listening.substr(colon + 13, listening.find(' ', colon) - colon - 13);
  const std::string client =
      "import socket\n"
      "c=socket.create_connection(('198.19.255.1'," +
      port +
      "),timeout=30)\n"
      "try:\n"
      "  print('closed' if not c.recv(10) else 'data')\n"
      "except ConnectionResetError:\n"
      "  print('closed')\n";
  EXPECT_EQ(InNs(s.f->client(), "/usr/bin/python3 -c \"" + client + "\""), "closed\n");
  EXPECT_TRUE(
      velto::testing::Eventually([&] { return s.f->stack().Diagnostics().UnmatchedAccept == 1; }));
  EXPECT_TRUE(s.handler->Flows().empty());
  EXPECT_EQ(s.f->stack().RuntimeDiagnostics().TCPOpenedTotal, 0u);
}

// The bypass: with the whole address space routed into the TUN, a socket bound to the veth
// reaches the server itself, and an unbound one lands in the handler.
TEST_P(StackKernel, ASocketBoundToTheVethBypassesTheTUN) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "route", "add", "0.0.0.0/1", "dev", "Velto"},
           {"ip", "route", "add", "128.0.0.0/1", "dev", "Velto"},
           {"ip", "-6", "route", "add", "::/1", "dev", "Velto"},
           {"ip", "-6", "route", "add", "8000::/1", "dev", "Velto"},
           {"ip", "route", "add", "default", "via", "10.99.0.2", "dev", "vc"},
           {"ip", "-6", "route", "add", "default", "via", "fd99::2", "dev", "vc"}}) {
    ASSERT_TRUE(s.f->client().Run(argv));
  }
  // The servers' addresses beyond the veth's own subnet, reached through its default route.
  ASSERT_TRUE(s.f->internet().Run({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}));
  ASSERT_TRUE(s.f->internet().Run({"ip", "addr", "add", "2001:db8::10/128", "dev", "lo", "nodad"}));
  Child echo{velto::testing::Spawn(s.f->internet().Wrap({"/usr/bin/python3", "-c", kEchoServer}))};
  ASSERT_TRUE(EchoReady(s.f->internet()));
  s.handler->SetMode(RecordingHandler::Mode::kRefuse);
  for (const char* host : {"192.0.2.10", "2001:db8::10"}) {
    SCOPED_TRACE(host);
    Status ran = velto::testing::RunInNamespace(&s.f->client(), [&]() -> Status {
      const bool v6 = std::string(host).find(':') != std::string::npos;
      for (bool bound : {true, false}) {
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bound) EXPECT_TRUE(velto::testing::BindToInterface(fd, "vc"));
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
          auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
          a->sin6_family = AF_INET6;
          a->sin6_port = htons(9100);
          ::inet_pton(AF_INET6, host, &a->sin6_addr);
          len = sizeof *a;
        } else {
          auto* a = reinterpret_cast<sockaddr_in*>(&ss);
          a->sin_family = AF_INET;
          a->sin_port = htons(9100);
          ::inet_pton(AF_INET, host, &a->sin_addr);
          len = sizeof *a;
        }
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        const int err = errno;
        if (bound) {
          EXPECT_EQ(rc, 0) << std::strerror(err);
        } else {
          EXPECT_EQ(rc, -1);
          EXPECT_EQ(err, ECONNREFUSED) << "refused by the handler";
        }
        ::close(fd);
      }
      return {};
    });
    EXPECT_TRUE(ran) << ran.error().Message();
  }
  // Only the unbound connections reached the handler.
  EXPECT_EQ(s.handler->Flows().size(), 2u);
}

// Bulk traffic both ways with iperf3: the full byte count arrives.
TEST_P(StackKernel, IperfCompletesBothWays) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  velto::testing::TempDir dir;
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "-R" : "forward");
    Child server{velto::testing::Spawn(
        s.f->internet().Wrap({"iperf3", "-s", "-1", "-p", "5201", "-B", "10.99.0.2"}),
        dir / "iperf3.log")};
    ASSERT_TRUE(velto::testing::Eventually([&] {
      return InNs(s.f->internet(), "ss -ltn").find("10.99.0.2:5201") != std::string::npos;
    }));
    const std::string out =
        InNs(s.f->client(), std::string("iperf3 -c 10.99.0.2 -p 5201 -n 256M -J") +
                                (reverse ? " -R" : "") + " 2>&1");
    EXPECT_EQ(out.find("\"error\""), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("\"bytes\":\t268435456"), std::string::npos) << out.substr(0, 2000);
    velto::testing::WaitExit(server.pid, std::chrono::seconds(60));
    server.pid = -1;
  }
}

// Half-close both ways keeps every byte of each direction (SHA-256 compared), and resets cross
// as resets both ways.
TEST_P(StackKernel, HalfClosesAndResetsCrossTheRelay) {
  Started s = Start(GetParam());
  ASSERT_TRUE(s.f);
  velto::testing::TempDir dir;
  const std::string peer =
      "import hashlib,socket,sys,threading,struct\n"
      "A=bytes(i%253 for i in range(1<<20)); B=bytes(i%241 for i in range(2<<20))\n"
      "def drain(c):\n"
      "  h=hashlib.sha256()\n"
      "  while True:\n"
      "    b=c.recv(65536)\n"
      "    if not b: return h.hexdigest()\n"
      "    h.update(b)\n"
      "if sys.argv[1]=='server':\n"
      "  l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "  l.bind(('10.99.0.2',9400)); l.listen(8); print('up',flush=True)\n"
      "  for mode in 'SCRL':\n"
      "    c,_=l.accept(); m=c.recv(1).decode()\n"
      "    if m=='S':\n"
      "      c.sendall(A); c.shutdown(socket.SHUT_WR); print('S',drain(c),flush=True)\n"
      "    elif m=='C':\n"
      "      got=drain(c); c.sendall(A); c.close(); print('C',got,flush=True)\n"
      "    elif m=='R':\n"
      "      c.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0)); c.close()\n"
      "    else:\n"
      "      c.sendall(b'k')\n"
      "      try:\n"
      "        print('L','reset' if c.recv(10)==b'' else 'data',flush=True)\n"
      "      except ConnectionResetError:\n"
      "        print('L','reset',flush=True)\n"
      "else:\n"
      "  out=[]\n"
      "  for m in 'SCRL':\n"
      "    c=socket.create_connection(('10.99.0.2',9400),timeout=60); c.sendall(m.encode())\n"
      "    if m=='S':\n"
      "      t=threading.Thread(target=lambda:(c.sendall(B),c.shutdown(socket.SHUT_WR))); "
      "t.start()\n"
      "      out.append(drain(c)); t.join()\n"
      "    elif m=='C':\n"
      "      c.sendall(B); c.shutdown(socket.SHUT_WR); out.append(drain(c))\n"
      "    elif m=='R':\n"
      "      try:\n"
      "        out.append('reset' if c.recv(10)==b'' else 'data')\n"
      "      except ConnectionResetError:\n"
      "        out.append('reset')\n"
      "    else:\n"
      "      assert c.recv(1)==b'k'\n"
      "      c.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0)); c.close()\n"
      "  print(' '.join(out))\n";
  const auto script = dir / "peer.py";
  std::ofstream(script) << peer;
  const auto log = dir / "server.log";
  Child server{velto::testing::Spawn(
      s.f->internet().Wrap({"/usr/bin/python3", script.string(), "server"}), log)};
  ASSERT_TRUE(velto::testing::Eventually([&] {
    std::ifstream in(log);
    std::string l;
    return std::getline(in, l) && l == "up";
  }));
  const std::string client = InNs(s.f->client(), "/usr/bin/python3 " + script.string() + " client");
  const std::string a = InNs(s.f->client(),
                             "/usr/bin/python3 -c \"import hashlib;print("
                             "hashlib.sha256(bytes(i%253 for i in range(1<<20)))"
                             ".hexdigest())\"");
  const std::string b = InNs(s.f->client(),
                             "/usr/bin/python3 -c \"import hashlib;print("
                             "hashlib.sha256(bytes(i%241 for i in range(2<<20)))"
                             ".hexdigest())\"");
  const std::string ha = a.substr(0, 64), hb = b.substr(0, 64);
  EXPECT_EQ(client, ha + " " + ha + " reset\n") << "what the client read: A twice, then a reset";
  EXPECT_EQ(velto::testing::WaitExit(server.pid, std::chrono::seconds(60)), 0);
  server.pid = -1;
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "up\nS " + hb + "\nC " + hb + "\nL reset\n");
}

INSTANTIATE_TEST_SUITE_P(Offload, StackKernel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace velto::tun2socks
