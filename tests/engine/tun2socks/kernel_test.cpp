// The kernel as the checker of built UDP packets: datagrams injected into a real TUN interface in
// a namespace of the test's own reach a socket bound there with the built source, and one whose
// checksum was corrupted is counted as a checksum error and dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "engine/tun2socks/endpoint.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::tun2socks {
namespace {

using velto::testing::NetNamespace;

// Udp: InCsumErrors of the namespace's /proc/net/snmp.
int64_t UDPChecksumErrors(const NetNamespace& ns) {
  std::istringstream in(
      velto::testing::CommandOutput("ip netns exec " + ns.name() + " cat /proc/net/snmp"));
  std::string head, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (head.empty()) {
      head = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream h(head), v(values);
  std::string name, value;
  while (h >> name && v >> value) {
    if (name == "InCsumErrors") return std::stoll(value);
  }
  return -1;
}

// Injects through inject() until s can be read: a device's packets enter the kernel's input
// backlog, which drops them when it is full (a loaded machine), so a datagram may need to be sent
// again; one that the kernel refuses every time never arrives and the wait fails.
template <typename Inject>
bool InjectUntilReadable(int s, const Inject& inject) {
  for (int attempt = 0; attempt < 20; attempt++) {
    if (!inject()) return false;
    pollfd p{.fd = s, .events = POLLIN};
    if (::poll(&p, 1, 1000) == 1) return true;
  }
  return false;
}

TEST(TunKernel, InjectedDatagramsReachASocketAndABadChecksumIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and /dev/net/tun";
  auto ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  Status ran = velto::testing::RunInNamespace(ns->get(), [&]() -> Status {
    const NetNamespace& n = **ns;
    auto dev = tun::Device::Create({.name = "Velto", .mtu = 1420, .vnet_hdr = true});
    if (!dev) return Fail(dev.error());
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "10.0.0.2/24", "dev", "Velto"},
             {"ip", "addr", "add", "fd00::2/64", "dev", "Velto", "nodad"},
             {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"},
             {"sysctl", "-q", "-w", "net.ipv4.conf.Velto.rp_filter=0"}}) {
      if (Status st = n.Run(argv); !st) return st;
    }
    auto device = std::make_shared<DeviceAdapter>(std::move(*dev));
    auto ep =
        NewTunEndpointWithOptions(device, 1420, static_cast<int>(tun::kVirtioNetHdrLen), nullptr);
    if (!ep) return Fail(ep.error());

    struct Family {
      int af;
      std::string local, remote;
    } families[] = {{AF_INET, "10.0.0.2", "192.0.2.1"}, {AF_INET6, "fd00::2", "2001:db8::1"}};
    for (const Family& f : families) {
      SCOPED_TRACE(f.local);
      int s = ::socket(f.af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len;
      if (f.af == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(40000);
        ::inet_pton(AF_INET, f.local.c_str(), &a->sin_addr);
        len = sizeof(sockaddr_in);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(40000);
        ::inet_pton(AF_INET6, f.local.c_str(), &a->sin6_addr);
        len = sizeof(sockaddr_in6);
      }
      EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
      const uint8_t payload[] = {'a', 'b', 'c'};
      if (!InjectUntilReadable(s, [&] {
            return (*ep)->InjectUDP(MakeAddrPort(f.remote, 53), MakeAddrPort(f.local, 40000),
                                    payload);
          })) {
        ADD_FAILURE() << "the injected datagram never arrived";
        ::close(s);
        continue;
      }
      char buf[64];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t got =
          ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      EXPECT_EQ(got, 3);
      EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "abc");
      char host[INET6_ADDRSTRLEN] = {};
      uint16_t port = 0;
      if (from.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
      }
      EXPECT_EQ(std::string(host), f.remote);
      EXPECT_EQ(port, 53);
      ::close(s);
    }

    // The same datagram with one payload byte changed after the build: the kernel counts it and
    // drops it, and the next good one is the one that arrives.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(40001)};
    ::inet_pton(AF_INET, "10.0.0.2", &a.sin_addr);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int64_t before = UDPChecksumErrors(n);
    EXPECT_GE(before, 0);
    std::atomic<uint32_t> id{0};
    const uint8_t bad_payload[] = {'b', 'a', 'd'};
    auto pkt = buildUDPPacket(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 40001),
                              bad_payload, 1420, id);
    if (!pkt) return Fail(pkt.error());
    (*pkt)[28] ^= 0x01;
    OutboundPacket out{.parts = {*pkt}};
    EXPECT_EQ((*ep)->WritePackets(std::span(&out, 1)).first, 1u);
    EXPECT_TRUE(velto::testing::Eventually([&] { return UDPChecksumErrors(n) == before + 1; }));
    const uint8_t good[] = {'o', 'k'};
    if (!InjectUntilReadable(s, [&] {
          return (*ep)->InjectUDP(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 40001),
                                  good);
        })) {
      return Fail(Error::New("the good datagram after the bad one never arrived"));
    }
    char buf[16];
    ssize_t got = ::recv(s, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "ok");
    ::close(s);
    (*ep)->Close();
    (*ep)->Wait();
    return {};
  });
  EXPECT_TRUE(ran) << ran.error().Message();
}

}  // namespace
}  // namespace velto::tun2socks
