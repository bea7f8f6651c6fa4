// The kill switch and the DNS guard against the kernel, in a client namespace with a peer: what
// gets out, what a marked socket does, what survives a killed process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "engine/firewall/guards.h"
#include "engine/firewall/killswitch_filters.h"
#include "engine/firewall/nft_text.h"
#include "platform/tun/tun.h"
#include "sockets/socketopt/socketopt.h"
#include "support/child_process.h"
#include "support/killswitch_netns.h"
#include "support/memory_filter_engine.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::firewall {
namespace {

namespace fs = std::filesystem;
using testing::KillSwitchNet;

constexpr std::string_view kGuardRole = "firewall-guard-holder";
const std::string kMark = std::to_string(socketopt::kServiceSocketMark);

// Child: argument "<namespace>\n<ready path>\n<killswitch|dnsguard>". Enables the kill switch
// or applies a DNS guard for "Velto" in the namespace, then waits to be killed.
[[maybe_unused]] const bool kGuardChild = [] {
  std::optional<std::string> arg = testing::ChildArg(kGuardRole);
  if (!arg) return false;
  std::istringstream in(*arg);
  std::string ns, ready, what;
  std::getline(in, ns);
  std::getline(in, ready);
  std::getline(in, what);
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(2);
  std::unique_ptr<Engine> engine = NewNftablesEngine();
  KillSwitchGuard ks(*engine);
  DNSGuard dns(*engine);
  if (what == "killswitch") {
    if (ks.Enable(Context::Background(), {.Enabled = true}).Status.Guard != "active") _exit(3);
  } else if (!dns.Apply(Context::Background(), "Velto", "tunnel")) {
    _exit(4);
  }
  testing::WriteFile(ready, "");
  for (;;) ::pause();
}();

// A TCP connect (or a DNS query over UDP, answered) from a socket marked through the hook, in
// the calling thread's namespace.
bool MarkedConnect(const std::string& ip, int port) {
  bool v6 = ip.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = bool(socketopt::ServiceMarkControl()(v6 ? "tcp6" : "tcp4", ip, fd));
  timeval tv{.tv_sec = 10};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  ok = ok && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

bool MarkedDNSAnswer(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !socketopt::ServiceMarkControl()("udp4", ip, fd)) return false;
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(53)};
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // A query for ks.test. IN A.
  const unsigned char q[] = {0x12, 0x34, 1, 0,   0,   1,   0,   0, 0, 0, 0, 0, 2,
                             'k',  's',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  bool ok = ::sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0;
  pollfd p{.fd = fd, .events = POLLIN};
  unsigned char buf[512];
  ok = ok && ::poll(&p, 1, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 12 && buf[0] == 0x12;
  ::close(fd);
  return ok;
}

// One unmarked datagram to a multicast group, out of the interface, from the calling thread's
// namespace: whether the kernel took it (a blocked one fails the send at once).
bool SendMulticast(const std::string& group, int port, const std::string& ifname) {
  const bool v6 = group.find(':') != std::string::npos;
  const unsigned index = ::if_nametoindex(ifname.c_str());
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || index == 0) return false;
  const char payload[] = "discovery";
  bool ok;
  if (v6) {
    ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0;
    sockaddr_in6 a{.sin6_family = AF_INET6, .sin6_port = htons(port)};
    ::inet_pton(AF_INET6, group.c_str(), &a.sin6_addr);
    a.sin6_scope_id = index;
    ok = ok &&
         ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0;
  } else {
    ip_mreqn m{.imr_ifindex = static_cast<int>(index)};
    ok = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) == 0;
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port)};
    ::inet_pton(AF_INET, group.c_str(), &a.sin_addr);
    ok = ok &&
         ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0;
  }
  ::close(fd);
  return ok;
}

// A TUN device "Velto" opened by the test in the calling thread's namespace, up, with
// 203.0.113.0/24 routed into it; it goes with its descriptor.
class TestTun {
 public:
  explicit TestTun(const testing::NetNamespace& ns) {
    auto dev = tun::Device::Create({.name = "Velto"});
    if (!dev) {
      ADD_FAILURE() << dev.error().Message();
      return;
    }
    dev_ = std::move(*dev);
    EXPECT_TRUE(ns.Run({"ip", "route", "add", "203.0.113.0/24", "dev", "Velto"}));
  }
  // Starts argv in the namespace and waits for an IPv4 packet of it to 203.0.113.x with the
  // protocol and destination port (a TCP SYN for TCP) on the descriptor; the wait ends with
  // the sender, which is then ended.
  bool WaitFor(const testing::NetNamespace& ns, const std::vector<std::string>& argv,
               uint8_t protocol, uint8_t last_octet, uint16_t port) {
    if (!dev_) return false;
    pid_t sender = testing::Spawn(ns.Wrap(argv));
    std::atomic<bool> found{false};
    std::thread stopper([&] {
      testing::WaitExit(sender, std::chrono::seconds(120));
      dev_->Shutdown();
    });
    std::vector<uint8_t> b(2048);
    while (!found) {
      Result<size_t> n = dev_->Read(b, 0);
      if (!n) break;
      if (*n < 28 || (b[0] >> 4) != 4) continue;
      size_t ihl = (b[0] & 0x0f) * 4u;
      if (b[9] != protocol || b[16] != 203 || b[17] != 0 || b[18] != 113 || b[19] != last_octet ||
          *n < ihl + 14) {
        continue;
      }
      if (uint16_t(b[ihl + 2] << 8 | b[ihl + 3]) != port) continue;
      if (protocol == 6 && (b[ihl + 13] & 0x02) == 0) continue;
      found = true;
    }
    ::kill(sender, SIGKILL);
    stopper.join();
    return found;
  }

 private:
  std::unique_ptr<tun::Device> dev_;
};

class KillSwitchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
    auto net = KillSwitchNet::Create();
    ASSERT_TRUE(net) << net.error().Message();
    net_ = std::move(*net);
    engine_ = NewNftablesEngine();
  }
  // Runs fn on a thread inside the client namespace (where the guard's contexts must live).
  void InClient(const std::function<void()>& fn) {
    Status st = testing::RunInNamespace(&net_->client(), [&]() -> Status {
      fn();
      return {};
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  int Curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-m", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return net_->InClient(argv);
  }
  int Dig(const std::string& server, bool tcp, int port = 53) {
    std::vector<std::string> argv = {"dig",      "@" + server, "-p",      std::to_string(port),
                                     "+tries=1", "+time=3",    "ks.test", "A"};
    if (tcp) argv.push_back("+tcp");
    // dig exits 0 even for some failures; an answer is what counts.
    return net_->InClient({"sh", "-c",
                           "dig @" + server + " -p " + std::to_string(port) + " +tries=1 +time=3 " +
                               (tcp ? "+tcp " : "") + "+short ks.test A | grep -q 192.0.2.1"});
  }
  // The client's inet tables ("nft list tables"; JSON cannot show another process's owner
  // table with this nft).
  int Tables(std::string_view prefix) {
    Result<std::string> text = net_->ClientOutput("nft list tables inet");
    EXPECT_TRUE(text) << text.error().Message();
    int n = 0;
    for (const std::string& t : nft::TableNames(text ? *text : "")) n += t.starts_with(prefix);
    return n;
  }
  // Keyed rules of the kill-switch table, as nft -j lists it.
  int KeyedRules() {
    Result<std::string> json =
        net_->ClientOutput("nft -j list table inet " + std::string(kKillSwitchTable));
    EXPECT_TRUE(json) << json.error().Message();
    if (!json) return -1;
    Result<nft::Listing> l = nft::ParseListing(*json);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return -1;
    int n = 0;
    for (const nft::ListedRule& r : l->rules) n += !nft::CommentKey(r.comment).empty();
    return n;
  }

  std::unique_ptr<KillSwitchNet> net_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(KillSwitchNetns, KeyedRuleCountsByTunnelAndLan) {
  struct Case {
    bool tun;
    bool lan;
    int want;
  };
  for (const Case& c : {Case{false, false, 34}, Case{false, true, 52}, Case{true, false, 40},
                        Case{true, true, 58}}) {
    if (c.tun) ASSERT_EQ(net_->InClient({"ip", "tuntap", "add", "Velto", "mode", "tun"}), 0);
    InClient([&] {
      KillSwitchGuard g(*engine_);
      killswitch::Outcome out =
          g.Enable(Context::Background(), {.Enabled = true, .AllowLAN = c.lan});
      EXPECT_FALSE(out.Err) << out.Err.Message();
      EXPECT_EQ(g.Status(Context::Background(), {.Enabled = true, .AllowLAN = c.lan}).Guard,
                "active");
    });
    EXPECT_EQ(KeyedRules(), c.want) << "tun " << c.tun << " lan " << c.lan;
    if (c.tun) ASSERT_EQ(net_->InClient({"ip", "tuntap", "del", "Velto", "mode", "tun"}), 0);
  }
}

TEST_F(KillSwitchNetns, BlocksUnmarkedTrafficAndLetsTheMarkAndTheLanThrough) {
  ASSERT_EQ(Curl("http://198.51.100.2/"), 0) << "the peer answers before the kill switch";
  InClient([&] {
    KillSwitchGuard g(*engine_);
    EXPECT_FALSE(g.Enable(Context::Background(), {.Enabled = true}).Err);
  });
  // Refused at once (curl 7), not timed out (28).
  EXPECT_EQ(Curl("http://198.51.100.2/"), 7);
  EXPECT_EQ(Curl("http://[2001:db8:77::2]/"), 7);
  EXPECT_NE(Dig("198.51.100.2", false), 0);
  EXPECT_NE(Dig("198.51.100.2", true), 0);
  EXPECT_NE(net_->InClient({"ping", "-c", "1", "-W", "3", "198.51.100.2"}), 0);
  EXPECT_EQ(net_->InClient({"ping", "-c", "1", "-W", "10", "-m", kMark, "198.51.100.2"}), 0);
  EXPECT_EQ(net_->InClient({"ping", "-6", "-c", "1", "-W", "10", "-m", kMark, "2001:db8:77::2"}),
            0);
  EXPECT_EQ(Curl("http://192.168.77.2/"), 7) << "LAN is off";
  InClient([&] {
    EXPECT_TRUE(MarkedConnect("198.51.100.2", 80));
    EXPECT_TRUE(MarkedConnect("2001:db8:77::2", 80)) << "marked IPv6 needs the discovery rules";
    EXPECT_TRUE(MarkedDNSAnswer("198.51.100.2"));
  });

  InClient([&] {
    KillSwitchGuard g(*engine_);
    EXPECT_FALSE(g.Enable(Context::Background(), {.Enabled = true, .AllowLAN = true}).Err);
  });
  EXPECT_EQ(Curl("http://192.168.77.2/"), 0);
  EXPECT_EQ(Curl("http://[fd77::2]/"), 0);
  EXPECT_NE(Dig("192.168.77.2", false), 0);
  EXPECT_NE(Dig("192.168.77.2", true), 0);
  EXPECT_NE(
      net_->InClient({"socat", "-u", "OPEN:/dev/null", "TCP:192.168.77.2:853,connect-timeout=5"}),
      0);
  EXPECT_EQ(Curl("http://198.51.100.2/"), 7);

  InClient([&] {
    KillSwitchGuard g(*engine_);
    EXPECT_FALSE(g.Disable(Context::Background()).Err);
  });
  EXPECT_EQ(Tables("velto_"), 0);
  EXPECT_EQ(Curl("http://198.51.100.2/"), 0);
}

// A guard's checks read through the one session it keeps open: each still sees what changed in
// the kernel since the last one, through the guard itself, another guard or nft.
TEST_F(KillSwitchNetns, KeptCheckSessionSeesEveryChange) {
  const engine::KillSwitchState on{.Enabled = true};
  KillSwitchGuard g(*engine_);  // opens its session at the first check, in the client namespace
  InClient([&] {
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "unenforced") << "nothing installed";
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "active");
  });
  ASSERT_EQ(net_->InClient({"nft", "flush", "chain", "inet", "velto_killswitch", "input"}), 0);
  InClient([&] {
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "unenforced") << "a chain emptied";
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "active");
    KillSwitchGuard other(*engine_);
    EXPECT_FALSE(other.Disable(Context::Background()).Err);
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "unenforced") << "cleared by another";
  });
}

TEST_F(KillSwitchNetns, TamperedRulesAreUnenforcedUntilEnableRepairs) {
  const engine::KillSwitchState on{.Enabled = true};
  InClient([&] {
    KillSwitchGuard g(*engine_);
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
  });
  const std::string key =
      KillSwitchFilterKeys().at("Block Velto kill-switch ordinary outbound (IPv4)");
  // The rule's handle, then its verdict flipped with the comment kept.
  Result<std::string> handle =
      net_->ClientOutput("nft -a list chain inet velto_killswitch output | grep '" + key +
                         "' | sed 's/.*# handle //'");
  ASSERT_TRUE(handle);
  std::string h = std::string(handle->substr(0, handle->find('\n')));
  ASSERT_EQ(net_->InClient({"nft", "replace", "rule", "inet", "velto_killswitch", "output",
                            "handle", h, "meta", "nfproto", "ipv4", "accept", "comment",
                            "\"" + key + " Block Velto kill-switch ordinary outbound (IPv4)\""}),
            0);
  EXPECT_EQ(Curl("http://198.51.100.2/"), 0) << "the flipped rule lets traffic out";
  InClient([&] {
    KillSwitchGuard g(*engine_);
    engine::KillSwitchStatus s = g.Status(Context::Background(), on);
    EXPECT_EQ(s.Guard, "unenforced");
    EXPECT_EQ(s.LastError, "kill-switch nftables guard is not active");
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "active");
  });
  EXPECT_EQ(Curl("http://198.51.100.2/"), 7);

  // A deleted keyed rule.
  handle = net_->ClientOutput("nft -a list chain inet velto_killswitch input | grep '" +
                              KillSwitchFilterKeys().at("Permit inbound on loopback (IPv4)") +
                              "' | sed 's/.*# handle //'");
  ASSERT_TRUE(handle);
  h = std::string(handle->substr(0, handle->find('\n')));
  ASSERT_EQ(
      net_->InClient({"nft", "delete", "rule", "inet", "velto_killswitch", "input", "handle", h}),
      0);
  InClient([&] {
    KillSwitchGuard g(*engine_);
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "unenforced");
  });
}

TEST_F(KillSwitchNetns, KillSwitchOutlivesAKilledProcessDNSGuardDoesNot) {
  ASSERT_EQ(net_->InClient({"ip", "tuntap", "add", "Velto", "mode", "tun"}), 0);
  for (std::string what : {"killswitch", "dnsguard"}) {
    testing::TempDir dir;
    fs::path ready = dir.path() / "ready";
    pid_t pid =
        testing::SpawnSelf(kGuardRole, net_->client().name() + "\n" + ready.string() + "\n" + what);
    ASSERT_TRUE(testing::WaitForPath(ready)) << what;
    EXPECT_EQ(Tables(what == "killswitch" ? "velto_killswitch" : "velto_dnsguard_"), 1) << what;
    ::kill(pid, SIGKILL);
    EXPECT_EQ(testing::WaitExit(pid), -SIGKILL);
    if (what == "killswitch") {
      EXPECT_EQ(Tables("velto_killswitch"), 1);
      EXPECT_EQ(Curl("http://198.51.100.2/"), 7);
      InClient([&] {
        KillSwitchGuard g(*engine_);
        EXPECT_EQ(g.Status(Context::Background(), {.Enabled = true}).Guard, "active");
        EXPECT_FALSE(g.Disable(Context::Background()).Err);
      });
    } else {
      EXPECT_EQ(Tables("velto_dnsguard_"), 0);
    }
  }
}

TEST_F(KillSwitchNetns, DNSGuardBlocksDNSOutsideTheTunnelOnly) {
  ASSERT_EQ(net_->InClient({"ip", "tuntap", "add", "Velto", "mode", "tun"}), 0);
  ASSERT_EQ(net_->InClient({"ip", "link", "set", "Velto", "up"}), 0);
  InClient([&] {
    DNSGuard g(*engine_);
    ASSERT_TRUE(g.Apply(Context::Background(), "Velto", "tunnel"));
    // Run the outside checks while this thread holds the guard's context.
    EXPECT_NE(Dig("198.51.100.2", false), 0);
    EXPECT_NE(Dig("198.51.100.2", true), 0);
    EXPECT_NE(
        net_->InClient({"socat", "-u", "OPEN:/dev/null", "TCP:198.51.100.2:853,connect-timeout=5"}),
        0);
    EXPECT_EQ(Curl("http://198.51.100.2/"), 0) << "no block-all";
    EXPECT_TRUE(MarkedDNSAnswer("198.51.100.2"));
    EXPECT_EQ(Tables("velto_dnsguard_"), 1);
    // The kill switch is read beside another socket's owner table, which nft cannot list as JSON.
    KillSwitchGuard ks(*engine_);
    EXPECT_FALSE(ks.Enable(Context::Background(), {.Enabled = true}).Err);
    EXPECT_EQ(ks.Status(Context::Background(), {.Enabled = true}).Guard, "active");
    EXPECT_FALSE(ks.Disable(Context::Background()).Err);
    EXPECT_EQ(Tables("velto_killswitch"), 0);

    ASSERT_TRUE(g.Apply(Context::Background(), "Velto", "block_no_tunnel"));
    EXPECT_EQ(Tables("velto_dnsguard_"), 1);
    EXPECT_NE(Curl("http://[2001:db8:77::2]/"), 0);
    EXPECT_EQ(Curl("http://198.51.100.2/"), 0);

    ASSERT_TRUE(g.Clear(Context::Background()));
    EXPECT_EQ(Tables("velto_dnsguard_"), 0);
    EXPECT_EQ(Dig("198.51.100.2", false), 0);
  });
}

// One table of tuples, each decided by the memory engine's evaluator and by the kernel: sent from
// the client and counted at the peer's own ingress (a netdev table of its own, one counter per
// tuple on its first packet: the SYN, the query, the echo request). Both agree, and the client saw
// an answer exactly when the peer saw the packet.
TEST_F(KillSwitchNetns, EvaluatorAgreesWithTheKernel) {
  const engine::KillSwitchState lan{.Enabled = true, .AllowLAN = true};
  testing::MemoryFilterEngine model;
  model.mark = socketopt::kServiceSocketMark;
  ASSERT_TRUE(InstallKillSwitchGuard(model, 0, lan));
  InClient([&] {
    KillSwitchGuard g(*engine_);
    EXPECT_FALSE(g.Enable(Context::Background(), lan).Err);
  });
  enum Kind { TCP, DNS, Echo };
  struct Tuple {
    Kind kind;
    std::string ip;
    int port;
    bool marked;
  };
  const Tuple tuples[] = {
      {TCP, "198.51.100.2", 80, false},   {TCP, "198.51.100.2", 80, true},
      {TCP, "192.168.77.2", 80, false},   {TCP, "fd77::2", 80, false},
      {TCP, "2001:db8:77::2", 80, false}, {TCP, "2001:db8:77::2", 80, true},
      {DNS, "192.168.77.2", 53, false},   {TCP, "192.168.77.2", 53, false},
      {TCP, "192.168.77.2", 853, false},  {DNS, "198.51.100.2", 53, true},
      {TCP, "198.51.100.2", 53, false},   {TCP, "198.51.100.2", 853, true},
      {Echo, "198.51.100.2", 0, false},   {Echo, "192.168.77.2", 0, false},
      {Echo, "198.51.100.2", 0, true},    {Echo, "fd77::2", 0, false},
      {Echo, "2001:db8:77::2", 0, false}, {Echo, "2001:db8:77::2", 0, true},
      {DNS, "198.51.100.2", 53, false},   {TCP, "fd77::2", 853, false},
  };
  std::string rules = "add table netdev probe\n";
  for (const char* dev : {"lan1", "wan1"}) {
    rules += Sprintf(
        "add chain netdev probe %s { type filter hook ingress device %s priority 0; }\n", dev, dev);
    for (size_t i = 0; i < std::size(tuples); ++i) {
      const Tuple& t = tuples[i];
      const bool v6 = t.ip.find(':') != std::string::npos;
      const std::string match = t.kind == TCP
                                    ? Sprintf("tcp dport %d tcp flags & (syn|ack) == syn", t.port)
                                : t.kind == DNS ? Sprintf("udp dport %d", t.port)
                                : v6            ? std::string("icmpv6 type echo-request")
                                                : std::string("icmp type echo-request");
      rules += Sprintf("add rule netdev probe %s %s daddr %s %s counter comment \"t%zu\"\n", dev,
                       v6 ? "ip6" : "ip", t.ip, match, i);
    }
  }
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "probe.nft", rules);
  ASSERT_TRUE(net_->peer().Run({"nft", "-f", (dir.path() / "probe.nft").string()}));
  // The packets counted at the peer by tuple i's rules, over both of its devices. A later tuple
  // with the same match counts on this rule too, hence the difference around each tuple.
  auto counted = [&](size_t i) {
    const std::string listing = testing::CommandOutput("ip netns exec " + net_->peer().name() +
                                                       " nft list table netdev probe");
    const std::string tag = Sprintf("comment \"t%zu\"", i);
    long total = 0;
    for (size_t end = listing.find(tag); end != std::string::npos;
         end = listing.find(tag, end + 1)) {
      const size_t at = listing.rfind("counter packets ", end);
      if (at == std::string::npos) return -1L;
      total += std::stol(listing.substr(at + std::string_view("counter packets ").size()));
    }
    return total;
  };
  for (size_t i = 0; i < std::size(tuples); ++i) {
    const Tuple& t = tuples[i];
    const long before = counted(i);
    ASSERT_GE(before, 0);
    const bool v6 = t.ip.find(':') != std::string::npos;
    testing::MemoryFilterEngine::Packet p{.family = v6 ? Family::IPv6 : Family::IPv4,
                                          .mark = t.marked ? model.mark : 0,
                                          .remote = t.ip,
                                          .protocol = t.kind == TCP   ? 6u
                                                      : t.kind == DNS ? 17u
                                                                      : (v6 ? 58u : 1u),
                                          .remote_port = uint32_t(t.port),
                                          .icmp_type = t.kind == Echo ? (v6 ? 128 : 8) : -1};
    const bool modelled = model.Allows(p);
    bool kernel = false;
    if (t.kind == Echo) {
      std::vector<std::string> argv = {"ping", "-c", "1", "-W", "5", t.ip};
      if (t.marked) argv.insert(argv.end(), {"-m", kMark});
      kernel = net_->InClient(argv) == 0;
    } else if (t.marked) {
      InClient(
          [&] { kernel = t.kind == TCP ? MarkedConnect(t.ip, t.port) : MarkedDNSAnswer(t.ip); });
    } else if (t.kind == TCP) {
      std::string target = v6 ? "[" + t.ip + "]" : t.ip;
      kernel = net_->InClient(
                   {"socat", "-u", "OPEN:/dev/null",
                    "TCP:" + target + ":" + std::to_string(t.port) + ",connect-timeout=5"}) == 0;
    } else {
      kernel = Dig(t.ip, false) == 0;
    }
    std::string where = t.ip + ":" + std::to_string(t.port) + " kind " + std::to_string(t.kind) +
                        (t.marked ? " marked" : "");
    const bool arrived = counted(i) > before;
    EXPECT_EQ(modelled, arrived) << where;
    EXPECT_EQ(arrived, kernel) << where << ": the client's result and the peer's count differ";
  }
}

// mDNS and LLMNR, both families, to their groups on the LAN link: with allow-LAN they arrive at
// the peer (counted at its own ingress), without it the send fails and nothing arrives.
TEST_F(KillSwitchNetns, DiscoveryMulticastReachesTheLanPeerOnlyWithAllowLan) {
  struct Group {
    const char* name;
    const char* address;
    int port;
  } groups[] = {{"mdns4", "224.0.0.251", 5353},
                {"mdns6", "ff02::fb", 5353},
                {"llmnr4", "224.0.0.252", 5355},
                {"llmnr6", "ff02::1:3", 5355}};
  std::string rules =
      "add table netdev discovery\n"
      "add chain netdev discovery in { type filter hook ingress device lan1 priority 0; }\n";
  for (const Group& g : groups) {
    const bool v6 = std::string_view(g.address).find(':') != std::string_view::npos;
    rules +=
        Sprintf("add rule netdev discovery in %s daddr %s udp dport %d counter comment \"%s\"\n",
                v6 ? "ip6" : "ip", g.address, g.port, g.name);
  }
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "discovery.nft", rules);
  ASSERT_TRUE(net_->peer().Run({"nft", "-f", (dir.path() / "discovery.nft").string()}));
  // Packets counted at the peer for the group's rule.
  auto arrived = [&](const Group& g) {
    const std::string listing = testing::CommandOutput("ip netns exec " + net_->peer().name() +
                                                       " nft list table netdev discovery");
    const size_t end = listing.find(Sprintf("comment \"%s\"", g.name));
    const size_t at = listing.rfind("counter packets ", end);
    if (end == std::string::npos || at == std::string::npos) return -1;
    return std::atoi(listing.c_str() + at + std::string_view("counter packets ").size());
  };

  for (const bool lan : {false, true}) {
    InClient([&] {
      KillSwitchGuard guard(*engine_);
      EXPECT_FALSE(guard.Enable(Context::Background(), {.Enabled = true, .AllowLAN = lan}).Err);
      for (const Group& g : groups) {
        EXPECT_EQ(SendMulticast(g.address, g.port, "lan0"), lan) << g.name << " lan=" << lan;
      }
    });
    // A refused send put nothing on the link, so the count is read at once then; an accepted one
    // is waited for, and no more than one may arrive.
    for (const Group& g : groups) {
      if (lan) EXPECT_TRUE(testing::Eventually([&] { return arrived(g) >= 1; })) << g.name;
      EXPECT_EQ(arrived(g), lan ? 1 : 0) << g.name << " lan=" << lan;
    }
  }
}

// Nothing leaks with the kill switch on, no tunnel and no LAN: the peer's own ingress counters
// (a netdev table of its own, independent of the client's) see no IP packet but neighbour
// discovery, MLD and DHCP while every kind of client traffic runs.
TEST_F(KillSwitchNetns, NoPacketLeavesButAddressAcquisition) {
  InClient([&] {
    KillSwitchGuard g(*engine_);
    EXPECT_FALSE(g.Enable(Context::Background(), {.Enabled = true}).Err);
  });
  std::string rules;
  for (const char* dev : {"lan1", "wan1"}) {
    rules += std::string("add chain netdev observe ") + dev +
             " { type filter hook ingress device " + dev + " priority 0; }\n";
    rules += std::string("add rule netdev observe ") + dev +
             " icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
             "mld-listener-report, mld-listener-done, mld2-listener-report } return\n";
    rules += std::string("add rule netdev observe ") + dev + " udp dport { 67, 547 } return\n";
    rules += std::string("add rule netdev observe ") + dev +
             " meta protocol { ip, ip6 } counter comment \"leak\"\n";
  }
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "observe.nft", "add table netdev observe\n" + rules);
  ASSERT_TRUE(net_->peer().Run({"nft", "-f", (dir.path() / "observe.nft").string()}));

  for (const char* url : {"http://198.51.100.2/", "https://198.51.100.2/", "http://192.168.77.2/",
                          "http://[2001:db8:77::2]/", "http://[fd77::2]/"}) {
    EXPECT_NE(Curl(url), 0) << url;
  }
  for (const char* server : {"198.51.100.2", "192.168.77.2"}) {
    EXPECT_NE(Dig(server, false), 0) << server;
    EXPECT_NE(Dig(server, true), 0) << server;
  }
  EXPECT_NE(net_->InClient({"socat", "-u", "EXEC:echo leak", "UDP:198.51.100.2:5353"}), 0);
  EXPECT_NE(net_->InClient({"ping", "-c", "1", "-W", "2", "198.51.100.2"}), 0);
  EXPECT_NE(net_->InClient({"ping", "-6", "-c", "1", "-W", "2", "2001:db8:77::2"}), 0);

  const std::string listing = testing::CommandOutput("ip netns exec " + net_->peer().name() +
                                                     " nft list table netdev observe");
  const std::string* counters = &listing;
  size_t at = 0;
  int seen = 0;
  while ((at = counters->find("counter packets ", at)) != std::string::npos) {
    at += std::string_view("counter packets ").size();
    EXPECT_EQ(counters->compare(at, 2, "0 "), 0) << *counters;
    ++seen;
  }
  EXPECT_EQ(seen, 2) << *counters;
}

// With "Velto" up, its traffic passes the kill switch; a TUN opened again (a new index) is
// blocked until Enable runs again.
TEST_F(KillSwitchNetns, TunnelTrafficPassesUntilTheTunnelIsAnotherOne) {
  const engine::KillSwitchState on{.Enabled = true};
  InClient([&] {
    auto tun = std::make_unique<TestTun>(net_->client());
    KillSwitchGuard g(*engine_);
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
    const std::vector<std::string> curl = {"curl", "-s", "-m", "20", "http://203.0.113.9/"};
    EXPECT_TRUE(tun->WaitFor(net_->client(), curl, 6, 9, 80)) << "the SYN reaches the TUN";

    tun.reset();
    tun = std::make_unique<TestTun>(net_->client());
    EXPECT_EQ(Curl("http://203.0.113.9/"), 7) << "another TUN's traffic is refused";
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
    EXPECT_TRUE(tun->WaitFor(net_->client(), curl, 6, 9, 80)) << "after Enable the new TUN passes";
  });
}

// A third namespace routed through the client, as a container or a virtual machine behind it
// (its own link, forwarding on, masqueraded out of the uplinks): with the kill switch on, what it
// sends reaches the peer on neither uplink (counted at the peer's own ingress) and passes into the
// tunnel; the LAN permit lets it reach the LAN but for DNS; off, it is forwarded as before.
TEST_F(KillSwitchNetns, RoutedNamespaceLeavesOnlyByTheTunnel) {
  auto routed_ns = testing::NetNamespace::Create();
  ASSERT_TRUE(routed_ns) << routed_ns.error().Message();
  const testing::NetNamespace& routed = **routed_ns;
  ASSERT_TRUE(net_->client().RunBatch("link add rt0 type veth peer name rt1 netns " +
                                      routed.name() + "\n" +
                                      "addr add 100.64.9.1/24 dev rt0\n"
                                      "addr add 2001:db8:99::1/64 dev rt0 nodad\n"
                                      "link set rt0 up\n"));
  ASSERT_TRUE(
      routed.RunBatch("addr add 100.64.9.2/24 dev rt1\n"
                      "addr add 2001:db8:99::2/64 dev rt1 nodad\n"
                      "link set rt1 up\n"
                      "route add default via 100.64.9.1\n"
                      "route add default via 2001:db8:99::1\n"));
  ASSERT_TRUE(net_->client().Run(
      {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}));
  testing::TempDir dir;
  testing::WriteFile(dir.path() / "nat.nft",
                     "add table inet routed_nat\n"
                     "add chain inet routed_nat post { type nat hook postrouting priority 100; }\n"
                     "add rule inet routed_nat post oifname { \"lan0\", \"wan0\" } masquerade\n");
  ASSERT_TRUE(net_->client().Run({"nft", "-f", (dir.path() / "nat.nft").string()}));
  // Every IP packet at the peer's ingress but neighbour discovery, MLD and DHCP, per uplink.
  std::string rules = "add table netdev routed\n";
  for (const char* dev : {"lan1", "wan1"}) {
    rules +=
        Sprintf("add chain netdev routed %s { type filter hook ingress device %s priority 0; }\n",
                dev, dev);
    rules += Sprintf(
        "add rule netdev routed %s icmpv6 type { nd-router-solicit, nd-neighbor-solicit, "
        "nd-neighbor-advert, mld-listener-report, mld-listener-done, mld2-listener-report } "
        "return\n",
        dev);
    rules += Sprintf("add rule netdev routed %s udp dport { 67, 547 } return\n", dev);
    rules += Sprintf("add rule netdev routed %s meta protocol { ip, ip6 } counter comment \"%s\"\n",
                     dev, dev);
  }
  testing::WriteFile(dir.path() / "routed.nft", rules);
  ASSERT_TRUE(net_->peer().Run({"nft", "-f", (dir.path() / "routed.nft").string()}));
  auto arrived = [&](const char* dev) {
    const std::string listing = testing::CommandOutput("ip netns exec " + net_->peer().name() +
                                                       " nft list table netdev routed");
    const size_t end = listing.find(Sprintf("comment \"%s\"", dev));
    const size_t at = listing.rfind("counter packets ", end);
    if (end == std::string::npos || at == std::string::npos) return -1L;
    return std::atol(listing.c_str() + at + std::string_view("counter packets ").size());
  };
  auto in_routed = [&](const std::vector<std::string>& argv) {
    return testing::WaitExit(testing::Spawn(routed.Wrap(argv)));
  };
  // A forwarded block drops, so a refused connect ends by curl's own time-out.
  auto curl = [&](const std::string& url, const char* limit = "10") {
    return in_routed({"curl", "-s", "-o", "/dev/null", "-m", limit, url});
  };
  auto dig = [&](const std::string& server) {
    return in_routed(
        {"sh", "-c", "dig @" + server + " +tries=1 +time=3 +short ks.test A | grep -q 192.0.2.1"});
  };

  // Off: forwarded and answered on both uplinks, DNS too.
  EXPECT_EQ(curl("http://198.51.100.2/"), 0);
  EXPECT_EQ(curl("http://[2001:db8:77::2]/"), 0);
  EXPECT_EQ(curl("http://192.168.77.2/"), 0);
  EXPECT_EQ(dig("192.168.77.2"), 0);
  EXPECT_GT(arrived("lan1"), 0);
  EXPECT_GT(arrived("wan1"), 0);

  InClient([&] {
    auto tun = std::make_unique<TestTun>(net_->client());
    KillSwitchGuard g(*engine_);
    const engine::KillSwitchState on{.Enabled = true};
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
    EXPECT_EQ(g.Status(Context::Background(), on).Guard, "active");
    const long lan_before = arrived("lan1"), wan_before = arrived("wan1");
    EXPECT_NE(curl("http://198.51.100.2/", "3"), 0);
    EXPECT_NE(curl("http://[2001:db8:77::2]/", "3"), 0);
    EXPECT_NE(curl("http://192.168.77.2/", "3"), 0);
    EXPECT_NE(dig("192.168.77.2"), 0);
    EXPECT_NE(dig("198.51.100.2"), 0);
    // A datagram's send succeeds whatever becomes of it: the peer's count says.
    (void)in_routed({"socat", "-u", "EXEC:echo leak", "UDP:192.168.77.2:53"});
    EXPECT_NE(in_routed({"ping", "-c", "1", "-W", "2", "198.51.100.2"}), 0);
    EXPECT_EQ(arrived("lan1"), lan_before) << "nothing forwarded reaches the LAN";
    EXPECT_EQ(arrived("wan1"), wan_before) << "nothing forwarded reaches the internet side";
    // Into the tunnel it passes, DNS included (each wait ends its device: a new one, enabled
    // again, for the query).
    EXPECT_TRUE(tun->WaitFor(routed, {"curl", "-s", "-m", "20", "http://203.0.113.9/"}, 6, 9, 80))
        << "the routed SYN reaches the TUN";
    tun.reset();
    tun = std::make_unique<TestTun>(net_->client());
    EXPECT_FALSE(g.Enable(Context::Background(), on).Err);
    EXPECT_TRUE(tun->WaitFor(routed, {"dig", "@203.0.113.53", "+tries=1", "+time=20", "ks.test"},
                             17, 53, 53))
        << "the routed query reaches the TUN";

    // Allow-LAN: the LAN answers, its DNS and the internet side stay shut.
    const engine::KillSwitchState lan{.Enabled = true, .AllowLAN = true};
    EXPECT_FALSE(g.Enable(Context::Background(), lan).Err);
    EXPECT_EQ(g.Status(Context::Background(), lan).Guard, "active");
    EXPECT_EQ(curl("http://192.168.77.2/"), 0);
    EXPECT_EQ(curl("http://[fd77::2]/"), 0);
    EXPECT_NE(dig("192.168.77.2"), 0);
    EXPECT_NE(curl("http://198.51.100.2/", "3"), 0);
    EXPECT_EQ(arrived("wan1"), wan_before) << "nothing forwarded reaches the internet side";
    EXPECT_FALSE(g.Disable(Context::Background()).Err);
  });

  // Off again: as before.
  EXPECT_EQ(curl("http://198.51.100.2/"), 0);
  EXPECT_EQ(dig("192.168.77.2"), 0);
}

TEST_F(KillSwitchNetns, DNSGuardLetsQueriesIntoTheTunnel) {
  InClient([&] {
    TestTun tun(net_->client());
    DNSGuard g(*engine_);
    ASSERT_TRUE(g.Apply(Context::Background(), "Velto", "tunnel"));
    EXPECT_TRUE(tun.WaitFor(net_->client(),
                            {"dig", "@203.0.113.53", "+tries=1", "+time=20", "ks.test", "A"}, 17,
                            53, 53))
        << "the query reaches the TUN";
    EXPECT_NE(Dig("198.51.100.2", false), 0) << "outside the tunnel it is blocked";
  });
}

}  // namespace
}  // namespace velto::firewall
