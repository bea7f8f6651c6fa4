// The runtime behind the stack in the VPN path namespaces (support/tun_stack.h): a tunnel
// dialer that maps proxied targets to servers on the client side's loopback, a direct dialer
// bound to the veth, and the fake router. Extra destinations routed into the TUN: 10.99.1.0/24,
// fd99:1::/64 (nothing answers there but the runtime) and the fake-IP pool 198.18.0.0/16.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "engine/veltovpn/veltovpn.h"
#include "netaddr/prefix.h"
#include "support/bypass_direct_dialer.h"
#include "support/bypass_packet_dialer.h"
#include "support/child_process.h"
#include "support/fake_dns_packet.h"
#include "support/fake_veltovpn_parts.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "support/tun_stack.h"

namespace velto::veltovpn {

// A child process that is ended and waited for with its scope.
struct Child {
  pid_t pid = -1;
  Child() = default;
  explicit Child(pid_t p) : pid(p) {}
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    End();
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  ~Child() { End(); }
  void End() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      testing::WaitExit(pid);
    }
    pid = -1;
  }
};

inline std::string Script(const std::string& name) {
  return (testing::SourceDir() / "tests/engine/veltovpn/testdata" / name).string();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Listening(const testing::NetNamespace& ns, int port) {
  Result<std::string> out =
      testing::OutputIn(ns, {"ss", "-Hltn", "sport = :" + std::to_string(port)});
  return out && !out->empty();
}

inline int Exit(const std::vector<std::string>& argv) {
  return testing::WaitExit(testing::Spawn(argv), std::chrono::seconds(60));
}

// Rules of the dispatch tables: the default through the tunnel, "custom-direct" and
// "custom-block" for the prefixes given.
inline std::shared_ptr<split::Classifier> DirectAndBlockRules(std::vector<std::string> direct,
                                                              std::vector<std::string> block) {
  auto c = std::make_shared<split::Classifier>();
  c->Default = split::RouteAction::Proxy;
  c->Custom = {
      {.Name = "custom-direct",
       .Action = split::RouteAction::Direct,
       .IP = split::CompileIPMatcher("test", direct)->IP},
      {.Name = "custom-block",
       .Action = split::RouteAction::Block,
       .IP = split::CompileIPMatcher("test", block)->IP},
  };
  return c;
}

// The fake-IP pool 198.18.0.0/16 (routed into the TUN), on the system clock.
inline split::FakeIPStore FakeIPPool() {
  return *split::NewFakeIPStore({.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"),
                                 .ReservedPools = {*netaddr::ParsePrefix("198.18.0.0/16")},
                                 .Now = &SystemClock::Default(),
                                 .Enabled = true});
}

struct VPNOptions {
  dnsrouter::ClassifierRef split;
  split::FakeIPStore fakeIP;
  bool router = true;      // the fake router (with DNS over TCP)
  Clock* clock = nullptr;  // the runtime's; the system clock when none
  bool udp = false;        // the UDP flow table over real sockets (the tunnel's mapped to loopback)
  // In place of the fake tunnel dialer (the upstream pool, say), made on the fixture's executor.
  std::function<std::shared_ptr<StreamDialer>(boost::asio::any_io_executor)> dialer;
};

// The stack's datagram injection as the runtime's injector.
class StackInjector final : public UDPInjector {
 public:
  explicit StackInjector(tun2socks::Stack& s) : s_(s) {}
  Status InjectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                   std::span<const uint8_t> payload) override {
    return s_.InjectUDP(src, dst, payload);
  }

 private:
  tun2socks::Stack& s_;
};

struct VPN {
  testing::LogLines logs;
  std::shared_ptr<testing::FakeSessionDialer> tunnel;
  std::shared_ptr<testing::BypassDirectDialer> direct;
  std::shared_ptr<testing::FakeDNSRouter> router;
  std::shared_ptr<testing::MappedDatagramDialer> datagrams;
  std::shared_ptr<testing::BypassPacketDialer> directUDP;
  std::shared_ptr<Runtime> rt;
  std::unique_ptr<testing::TunStackFixture> f;
  FakeClock packet_clock;

  ~VPN() {
    if (rt) {
      rt->Close();
      rt->Wait();
    }
    // Everything that holds the loop's executor goes before the loop does.
    rt.reset();
    tunnel.reset();
    f.reset();
  }
};

inline std::unique_ptr<VPN> StartVPN(VPNOptions o) {
  auto v = std::make_unique<VPN>();
  VPN* raw = v.get();
  Error made;
  auto f =
      testing::TunStackFixture::Create({.offload = true}, [&](boost::asio::any_io_executor ex) {
        raw->tunnel = std::make_shared<testing::FakeSessionDialer>(ex);
        raw->direct = std::make_shared<testing::BypassDirectDialer>("vc");
        if (o.router) raw->router = std::make_shared<testing::FakeDNSRouter>();
        std::shared_ptr<dnsrouter::DirectPacketDialer> packets =
            std::make_shared<testing::FakePacketDialer>(raw->packet_clock);
        if (o.udp) {
          raw->datagrams = std::make_shared<testing::MappedDatagramDialer>();
          raw->directUDP = std::make_shared<testing::BypassPacketDialer>("vc");
          packets = raw->directUDP;
        }
        std::shared_ptr<StreamDialer> dialer = raw->tunnel;
        if (o.dialer) dialer = o.dialer(ex);
        auto rt = NewRuntime(
            {.Dialer = dialer,
             .DatagramDialer = raw->datagrams,
             .DirectDialer = raw->direct,
             .DirectPacketDialer = packets,
             .DNSRouter = raw->router,
             .Split = o.split,
             .FakeIP = o.fakeIP,
             .Logf = raw->logs.Func(),
             .executor = ex,
             .clock = o.clock ? o.clock : &SystemClock::Default(),
             .NewUDPTable = o.udp ? NewUDPFlowTable : decltype(RuntimeConfig::NewUDPTable)()});
        if (!rt) {
          made = rt.error();
          return std::shared_ptr<tun2socks::TransportHandler>();
        }
        raw->rt = *rt;
        return std::shared_ptr<tun2socks::TransportHandler>(*rt);
      });
  EXPECT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(made) << made.Message();
  if (!f || made) return nullptr;
  v->f = std::move(*f);
  if (o.udp) v->rt->SetUDPInjector(std::make_shared<StackInjector>(v->f->stack()));
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "route", "add", "10.99.1.0/24", "dev", "Velto"},
           {"ip", "-6", "route", "add", "fd99:1::/64", "dev", "Velto"},
           {"ip", "route", "add", "198.18.0.0/16", "dev", "Velto"}}) {
    Status st = v->f->client().Run(argv);
    EXPECT_TRUE(st) << st.error().Message();
  }
  return v;
}

}  // namespace velto::veltovpn
