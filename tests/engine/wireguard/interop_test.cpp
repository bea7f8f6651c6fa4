// Our engine (the wgpeer program) against Debian's wireguard-go, each in a network namespace of
// its own, joined by a veth pair, both configured with wg as a user would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <memory>
#include <string>

#include "base/hex.h"
#include "engine/wireguard/cookie.h"
#include "engine/wireguard/messages.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::wireguard::testing {
namespace {

using velto::testing::CommandOutput;
using velto::testing::NetNamespace;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The shared two-namespace topology: wireguard-go runs in its "internet" namespace (10.60.1.1,
// fd60:1::1 on peer0), our engine in its "client" one (10.60.1.2, fd60:1::2 on veth0); the
// second uplink (10.60.2.2 to 10.60.2.1) is where our packets move when the test roams.
class WireGuardInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
    const std::string tag = std::to_string(getpid() % 100000);
    go_if_ = "wgo" + tag;
    our_if_ = "wgv" + tag;
    auto topo = velto::testing::Topology::Create({.second_uplink = true});
    ASSERT_TRUE(topo) << topo.error().Message();
    topo_ = std::move(*topo);
    go_ = &topo_->internet();
    ours_ = &topo_->client();
    go_pid_ =
        velto::testing::Spawn(go_->Wrap({"wireguard-go", "-f", go_if_}), dir_.path() / "go.log");
    std::vector<std::string> ours = {
        (velto::testing::BinaryDir() / "tests/support/wgpeer/velto_test_wgpeer").string(), our_if_};
    ours.insert(ours.end(), wgpeer_flags_.begin(), wgpeer_flags_.end());
    our_pid_ = velto::testing::Spawn(ours_->Wrap(ours), dir_.path() / "ours.log");
    ASSERT_TRUE(velto::testing::WaitForUnixListener(Sock(go_if_)));
    ASSERT_TRUE(velto::testing::WaitForUnixListener(Sock(our_if_)));
    go_key_ = Trim(CommandOutput("wg genkey"));
    our_key_ = Trim(CommandOutput("wg genkey"));
    go_pub_ = Pub(go_key_);
    our_pub_ = Pub(our_key_);
    velto::testing::WriteFile(dir_.path() / "go.key", go_key_ + "\n");
    velto::testing::WriteFile(dir_.path() / "our.key", our_key_ + "\n");
    // Tunnel addresses: 10.99.0.1 and fd99::1 on wireguard-go's side, .2 and ::2 on ours.
    for (auto [ns, dev, v4, v6] : {std::tuple{go_, go_if_, "10.99.0.1/24", "fd99::1/64"},
                                   std::tuple{ours_, our_if_, "10.99.0.2/24", "fd99::2/64"}}) {
      ASSERT_TRUE(ns->Run({"ip", "addr", "add", v4, "dev", dev}));
      ASSERT_TRUE(ns->Run({"ip", "-6", "addr", "add", v6, "dev", dev, "nodad"}));
      ASSERT_TRUE(ns->Run({"ip", "link", "set", dev, "up"}));
    }
  }

  void TearDown() override {
    if (iperf_ > 0) {
      kill(iperf_, SIGTERM);
      velto::testing::WaitExit(iperf_);
    }
    for (pid_t pid : servers_) {
      kill(pid, SIGTERM);
      velto::testing::WaitExit(pid);
    }
    for (pid_t* pid : {&go_pid_, &our_pid_}) {
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        velto::testing::WaitExit(*pid);
        *pid = -1;
      }
    }
    if (HasFailure()) {
      for (const char* log : {"go.log", "ours.log"}) {
        std::cerr << "--- " << log << "\n" << velto::testing::ReadFile(dir_.path() / log);
      }
    }
  }

  // Ends wgpeer and reads one of the counters it prints as it ends (its last counter line).
  uint64_t StopOursAndReadCounter(const std::string& name) {
    kill(our_pid_, SIGTERM);
    EXPECT_EQ(velto::testing::WaitExit(our_pid_), 0);
    our_pid_ = -1;
    return LastCounter(velto::testing::ReadFile(dir_.path() / "ours.log"), name);
  }
  static uint64_t LastCounter(const std::string& log, const std::string& name) {
    const size_t at = log.rfind(" " + name + "=");
    return at == std::string::npos ? ~uint64_t{0} : std::stoull(log.substr(at + name.size() + 2));
  }
  // Whether the running wgpeer's counter `name` reaches `want`: asks it for its counters
  // (SIGUSR1) and asks again only once it has answered.
  bool OurCounterReaches(const std::string& name, uint64_t want) {
    const std::string line = "wgpeer: counters ";
    size_t asked = 0;
    return velto::testing::Eventually([&] {
      const std::string log = velto::testing::ReadFile(dir_.path() / "ours.log");
      size_t answers = 0;
      for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) {
        ++answers;
      }
      if (answers < asked) return false;
      if (answers > 0 && LastCounter(log, name) >= want) return true;
      kill(our_pid_, SIGUSR1);
      asked = answers + 1;
      return false;
    });
  }

  static std::filesystem::path Sock(const std::string& dev) {
    return "/var/run/wireguard/" + dev + ".sock";
  }
  std::string Pub(const std::string& key) {
    return Trim(CommandOutput("echo " + key + " | wg pubkey"));
  }
  // Runs wg with `args` in the namespace of `dev`.
  Status Wg(NetNamespace& ns, std::vector<std::string> args) {
    args.insert(args.begin(), "wg");
    return ns.Run(args);
  }
  std::string WgShow(NetNamespace& ns, const std::string& dev, const std::string& what) {
    return Trim(CommandOutput("ip netns exec " + ns.name() + " wg show " + dev + " " + what));
  }

  // Both sides know each other's key and allowed addresses; `go_knows_us` gives wireguard-go our
  // endpoint, `we_know_go` gives us its.
  void Configure(bool we_know_go, bool go_knows_us) {
    std::vector<std::string> go = {"set",         go_if_,
                                   "listen-port", "51820",
                                   "private-key", (dir_.path() / "go.key").string(),
                                   "peer",        our_pub_,
                                   "allowed-ips", "10.99.0.2/32,fd99::2/128"};
    if (go_knows_us) go.insert(go.end(), {"endpoint", "10.60.1.2:51821"});
    std::vector<std::string> ours = {"set",         our_if_,
                                     "listen-port", "51821",
                                     "private-key", (dir_.path() / "our.key").string(),
                                     "peer",        go_pub_,
                                     "allowed-ips", "10.99.0.1/32,fd99::1/128"};
    if (we_know_go) ours.insert(ours.end(), {"endpoint", "10.60.1.1:51820"});
    // The responder first: a lost first initiation is retried only after 5 s.
    if (we_know_go) {
      ASSERT_TRUE(Wg(*go_, go));
      ASSERT_TRUE(Wg(*ours_, ours));
    } else {
      ASSERT_TRUE(Wg(*ours_, ours));
      ASSERT_TRUE(Wg(*go_, go));
    }
  }

  void ExpectHandshakeOnBothSides() {
    std::string theirs = WgShow(*go_, go_if_, "latest-handshakes");
    std::string mine = WgShow(*ours_, our_if_, "latest-handshakes");
    EXPECT_EQ(theirs.find(our_pub_), 0u) << theirs;
    EXPECT_EQ(mine.find(go_pub_), 0u) << mine;
    EXPECT_EQ(theirs.substr(theirs.find('\t') + 1) == "0", false) << theirs;
    EXPECT_EQ(mine.substr(mine.find('\t') + 1) == "0", false) << mine;
  }

  // Starts argv in ns (ended in TearDown) and waits until `port` listens there ("tcp" or "udp").
  void Serve(NetNamespace& ns, std::vector<std::string> argv, const std::string& proto, int port) {
    servers_.push_back(
        velto::testing::Spawn(ns.Wrap(std::move(argv)), dir_.path() / "servers.log"));
    const std::string flag = proto == "tcp" ? "-Hltn" : "-Hlun";
    ASSERT_TRUE(velto::testing::Eventually([&] {
      return CommandOutput("ip netns exec " + ns.name() + " ss " + flag)
                 .find(":" + std::to_string(port) + " ") != std::string::npos;
    }));
  }

  std::vector<std::string> wgpeer_flags_;  // set before SetUp
  // The value of `key` in a get over dev's UAPI socket (the first peer's, for a peer key).
  std::string Uapi(const std::string& dev, const std::string& key) {
    const std::string text =
        CommandOutput("printf 'get=1\\n\\n' | socat - UNIX-CONNECT:" + Sock(dev).string());
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  }
  std::string HandshakeInstant(const std::string& dev) {
    return Uapi(dev, "last_handshake_time_sec") + "." + Uapi(dev, "last_handshake_time_nsec");
  }

  // One iperf3 client run from our side against a one-off server on wireguard-go's, which has
  // ended before the next starts: a server that has just finished a test turns a client away as
  // busy.
  bool Iperf3(std::vector<std::string> client) {
    if (!StartIperf3Server()) return false;
    client.insert(client.begin(), "iperf3");
    return static_cast<bool>(ours_->Run(client));
  }
  bool StartIperf3Server() {
    if (iperf_ > 0) velto::testing::WaitExit(iperf_);
    iperf_ = velto::testing::Spawn(go_->Wrap({"iperf3", "-s", "-1"}), dir_.path() / "servers.log");
    return velto::testing::Eventually([&] {
      return CommandOutput("ip netns exec " + go_->name() + " ss -Hltn").find(":5201 ") !=
             std::string::npos;
    });
  }

  pid_t iperf_ = -1;
  velto::testing::TempDir dir_;
  std::vector<pid_t> servers_;
  std::unique_ptr<velto::testing::Topology> topo_;
  NetNamespace* go_ = nullptr;    // topo_'s internet namespace
  NetNamespace* ours_ = nullptr;  // topo_'s client namespace
  std::string go_if_, our_if_;
  pid_t go_pid_ = -1, our_pid_ = -1;
  std::string go_key_, our_key_, go_pub_, our_pub_;
};

TEST_F(WireGuardInterop, OursInitiatesPingBothFamiliesBothWays) {
  Configure(true, false);
  ASSERT_TRUE(ours_->Run({"ping", "-c", "2", "-W", "10", "10.99.0.1"}));
  ExpectHandshakeOnBothSides();
  ASSERT_TRUE(ours_->Run({"ping", "-6", "-c", "2", "-W", "10", "fd99::1"}));
  ASSERT_TRUE(go_->Run({"ping", "-c", "2", "-W", "10", "10.99.0.2"}));
  ASSERT_TRUE(go_->Run({"ping", "-6", "-c", "2", "-W", "10", "fd99::2"}));
  // wireguard-go learnt our endpoint from the handshake.
  EXPECT_EQ(WgShow(*go_, go_if_, "endpoints"), our_pub_ + "\t10.60.1.2:51821");
}

TEST_F(WireGuardInterop, TheirsInitiatesPingBothFamiliesBothWays) {
  Configure(false, true);
  ASSERT_TRUE(go_->Run({"ping", "-c", "2", "-W", "10", "10.99.0.2"}));
  ExpectHandshakeOnBothSides();
  ASSERT_TRUE(go_->Run({"ping", "-6", "-c", "2", "-W", "10", "fd99::2"}));
  ASSERT_TRUE(ours_->Run({"ping", "-c", "2", "-W", "10", "10.99.0.1"}));
  EXPECT_EQ(WgShow(*ours_, our_if_, "endpoints"), go_pub_ + "\t10.60.1.1:51820");
}

TEST_F(WireGuardInterop, Iperf3AndSocatBothWays) {
  Configure(true, true);
  ASSERT_TRUE(Iperf3({"-c", "10.99.0.1", "-t", "2"}));
  ASSERT_TRUE(Iperf3({"-c", "10.99.0.1", "-t", "2", "-R"}));
  ASSERT_TRUE(Iperf3({"-6", "-c", "fd99::1", "-t", "1", "-R"}));
  Serve(*go_, {"socat", "UDP4-RECVFROM:9000,bind=10.99.0.1,fork", "EXEC:cat"}, "udp", 9000);
  EXPECT_EQ(CommandOutput("ip netns exec " + ours_->name() +
                          " sh -c 'echo over-udp | socat -T 5 - UDP4:10.99.0.1:9000'"),
            "over-udp\n");
  Serve(*ours_, {"socat", "UDP6-RECVFROM:9001,bind=[fd99::2],fork", "EXEC:cat"}, "udp", 9001);
  EXPECT_EQ(CommandOutput("ip netns exec " + go_->name() +
                          " sh -c 'echo back-over-udp | socat -T 5 - UDP6:[fd99::2]:9001'"),
            "back-over-udp\n");
}

class WireGuardInteropShortRekey : public WireGuardInterop {
 protected:
  void SetUp() override {
    wgpeer_flags_ = {"--rekey-after-seconds", "2"};
    WireGuardInterop::SetUp();
  }
};

// Our side rekeys every 2 s under a running stream: the stream neither stalls nor loses data
// (iperf3 over TCP would fail or crawl), and each rekey is a fresh handshake on both sides. The
// stream runs until two rekeys were seen rather than for a set time: an initiation lost to the
// saturated link is sent again only 5 s later, which a short stream on a busy machine outlasts.
TEST_F(WireGuardInteropShortRekey, OursRekeysUnderIperf3) {
  Configure(true, true);
  ASSERT_TRUE(ours_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  const std::string first = WgShow(*go_, go_if_, "latest-handshakes");
  ASSERT_TRUE(StartIperf3Server());
  // Far longer than the waits below; ended once they are met.
  pid_t client = velto::testing::Spawn(ours_->Wrap({"iperf3", "-c", "10.99.0.1", "-t", "600"}),
                                       dir_.path() / "client.log");
  std::string seen = HandshakeInstant(our_if_);
  int rekeys = 0;
  const bool rekeyed = velto::testing::Eventually(
      [&] {
        const std::string now = HandshakeInstant(our_if_);
        if (now != seen) {
          seen = now;
          ++rekeys;
        }
        return rekeys >= 2;
      },
      std::chrono::seconds(120));
  // The stream still moves under the newest keys: another MiB leaves after the second rekey.
  const uint64_t sent = std::stoull("0" + Uapi(our_if_, "tx_bytes"));
  const bool moving = velto::testing::Eventually(
      [&] { return std::stoull("0" + Uapi(our_if_, "tx_bytes")) > sent + (1u << 20); },
      std::chrono::seconds(60));
  int status = 0;
  const bool still_running = waitpid(client, &status, WNOHANG) == 0;
  if (still_running) {
    kill(client, SIGTERM);
    velto::testing::WaitExit(client);
  }
  EXPECT_TRUE(rekeyed) << "rekeys seen: " << rekeys;
  EXPECT_TRUE(moving);
  EXPECT_TRUE(still_running) << velto::testing::ReadFile(dir_.path() / "client.log");
  EXPECT_NE(WgShow(*go_, go_if_, "latest-handshakes"), first);
  EXPECT_EQ(StopOursAndReadCounter("decrypt_failures"), 0u);
}

// wireguard-go forgets us and learns us again: its next packet starts a handshake of its own, and
// the session it makes replaces ours.
TEST_F(WireGuardInterop, WireGuardGoRekeysALiveSession) {
  Configure(true, true);
  ASSERT_TRUE(ours_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  const std::string before = HandshakeInstant(our_if_);
  ASSERT_NE(before, "0.0");
  ASSERT_TRUE(Wg(*go_, {"set", go_if_, "peer", our_pub_, "remove"}));
  ASSERT_TRUE(Wg(*go_, {"set", go_if_, "peer", our_pub_, "allowed-ips", "10.99.0.2/32,fd99::2/128",
                        "endpoint", "10.60.1.2:51821"}));
  ASSERT_TRUE(go_->Run({"ping", "-c", "2", "-W", "10", "10.99.0.2"}));
  EXPECT_NE(HandshakeInstant(our_if_), before);
  // Our packets now go under its new keys.
  ASSERT_TRUE(ours_->Run({"ping", "-c", "2", "-W", "10", "10.99.0.1"}));
  ASSERT_TRUE(ours_->Run({"ping", "-6", "-c", "1", "-W", "10", "fd99::1"}));
}

TEST_F(WireGuardInterop, RoamingBothWays) {
  Configure(true, true);
  ASSERT_TRUE(ours_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  // wireguard-go moves its port: we follow its next packet.
  ASSERT_TRUE(Wg(*go_, {"set", go_if_, "listen-port", "51830"}));
  ASSERT_TRUE(go_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.2"}));
  EXPECT_EQ(WgShow(*ours_, our_if_, "endpoints"), go_pub_ + "\t10.60.1.1:51830");
  // Our packets leave by the second uplink with another source: wireguard-go follows ours.
  ASSERT_TRUE(ours_->Run({"ip", "route", "add", "10.60.1.1/32", "via", "10.60.2.1", "dev", "veth1",
                          "src", "10.60.2.2"}));
  ASSERT_TRUE(ours_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  EXPECT_EQ(WgShow(*go_, go_if_, "endpoints"), our_pub_ + "\t10.60.2.2:51821");
}

class WireGuardInteropNoOffload : public WireGuardInterop {
 protected:
  void SetUp() override {
    wgpeer_flags_ = {"--no-offload"};
    WireGuardInterop::SetUp();
  }
};

// The same stream both ways with our TUN side moving one packet per read and write (the default
// path splits the kernel's super-packets and coalesces what it writes).
TEST_F(WireGuardInteropNoOffload, Iperf3BothWays) {
  Configure(true, true);
  ASSERT_TRUE(Iperf3({"-c", "10.99.0.1", "-t", "2"}));
  ASSERT_TRUE(Iperf3({"-c", "10.99.0.1", "-t", "2", "-R"}));
  ASSERT_TRUE(Iperf3({"-6", "-c", "fd99::1", "-t", "1"}));
}

class WireGuardInteropLoaded : public WireGuardInterop {
 protected:
  void SetUp() override {
    wgpeer_flags_ = {"--under-load-threshold", "1"};  // every handshake message counts as load
    WireGuardInterop::SetUp();
  }
};

// Our responder answers wireguard-go's first initiation with a cookie reply only (without MAC2 it
// never gets past that while loaded); the handshake completes with wireguard-go's MAC2 retry.
TEST_F(WireGuardInteropLoaded, WireGuardGoCompletesThroughOurCookie) {
  Configure(false, true);
  ASSERT_TRUE(go_->Run({"ping", "-c", "1", "-W", "20", "10.99.0.2"}));
  ExpectHandshakeOnBothSides();
  EXPECT_GE(StopOursAndReadCounter("cookie_replies_sent"), 1u);
}

// A sender in our namespace that floods wireguard-go with initiations whose MAC1 is right (their
// content is not), until wireguard-go counts as loaded and answers them with cookie replies.
class Flood {
 public:
  Flood(NetNamespace& ns, const std::string& go_pub_b64) {
    const std::string hex =
        CommandOutput("echo " + go_pub_b64 + " | base64 -d | od -An -tx1 | tr -d ' \\n'");
    Key32 pub{};
    auto raw = hex::Decode(hex);
    if (raw && raw->size() == pub.size()) std::copy(raw->begin(), raw->end(), pub.begin());
    FakeClock clock;
    CookieGenerator macs(clock);
    macs.Init(pub);
    msg_.fill(0x5a);
    StoreLE32(msg_.data(), kMessageInitiationType);
    macs.AddMacs(msg_);
    thread_ = std::thread([this, &ns] { Run(ns); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  uint64_t cookies() const { return cookies_; }

 private:
  void Run(NetNamespace& ns) {
    if (!ns.Enter()) return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(51820);
    inet_pton(AF_INET, "10.60.1.1", &to.sin_addr);
    constexpr int kBatch = 64;
    mmsghdr msgs[kBatch];
    iovec iov{msg_.data(), msg_.size()};
    for (auto& m : msgs) {
      m = {};
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    uint8_t buf[256];
    // Bursts that fill more than an eighth of wireguard-go's handshake queue (its mark of load,
    // which then holds for a second), with room between them for the real initiations.
    while (!stop_) {
      for (int i = 0; i < 4; ++i) sendmmsg(fd, msgs, kBatch, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (n == static_cast<ssize_t>(kMessageCookieReplySize) &&
            buf[0] == kMessageCookieReplyType) {
          ++cookies_;
        }
      }
    }
    close(fd);
  }

  std::array<uint8_t, kMessageInitiationSize> msg_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cookies_{0};
  std::thread thread_;
};

TEST_F(WireGuardInterop, OurInitiatorCompletesThroughWireGuardGosCookieUnderAFlood) {
  Configure(true, false);
  Flood flood(*ours_, go_pub_);
  ASSERT_TRUE(velto::testing::Eventually([&] { return flood.cookies() > 0; }));
  // Loaded, wireguard-go answers our initiation with a cookie; our retry carries MAC2.
  ASSERT_TRUE(ours_->Run({"ping", "-c", "1", "-W", "30", "10.99.0.1"}));
  ExpectHandshakeOnBothSides();
  EXPECT_EQ(StopOursAndReadCounter("cookie_replies_taken"), 1u);
}

// Reads, off the socket `fd` (a packet socket on our veth), the first UDP datagram wireguard-go
// sent to our engine that carries a transport message with data in it; the whole IPv4 packet.
std::vector<uint8_t> NextTransportPacketFromGo(int fd) {
  uint8_t buf[2048];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    const size_t ihl = ip->ihl * 4u;
    if (ip->version != 4 || ip->protocol != IPPROTO_UDP || n < static_cast<ssize_t>(ihl + 8)) {
      continue;
    }
    const auto* udp = reinterpret_cast<const udphdr*>(buf + ihl);
    const size_t payload = ntohs(udp->len) - sizeof(udphdr);
    if (ntohs(udp->source) != 51820 || ntohs(udp->dest) != 51821 ||
        static_cast<size_t>(n) < ihl + sizeof(udphdr) + payload ||
        buf[ihl + sizeof(udphdr)] != kMessageTransportType || payload <= kMessageTransportSize) {
      continue;
    }
    return {buf, buf + ihl + sizeof(udphdr) + payload};
  }
  return {};
}

// A transport packet wireguard-go sent us, taken off the wire and sent to us again as it was
// (same source address and port): the replay window drops it, and the kernel's TUN counters show
// that what it carried was not delivered a second time.
TEST_F(WireGuardInterop, ATransportPacketSentAgainIsDroppedAndNeverReachesTheTun) {
  Configure(true, true);
  ASSERT_TRUE(ours_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  int capture = -1;
  ASSERT_TRUE(velto::testing::RunInNamespace(ours_, [&]() -> Status {
    capture = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("veth0"));
    timeval wait{1, 0};  // bounds each read, so that a missing packet ends the search
    if (capture < 0 || at.sll_ifindex == 0 ||
        bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      return Fail(Error::FromCode({errno, std::system_category()}, "packet socket on veth0"));
    }
    return {};
  }));
  ASSERT_TRUE(go_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.2"}));
  std::vector<uint8_t> packet = NextTransportPacketFromGo(capture);
  close(capture);
  ASSERT_FALSE(packet.empty()) << "no transport packet from wireguard-go seen on veth0";

  const auto tun_rx = [&] {
    return std::stoull(
        "0" + Trim(CommandOutput("ip netns exec " + ours_->name() + " cat /sys/class/net/" +
                                 our_if_ + "/statistics/rx_packets")));
  };
  const uint64_t delivered = tun_rx();
  // A zero UDP checksum (none, for IPv4): the one on the wire may have been left to offload.
  auto* udp =
      reinterpret_cast<udphdr*>(packet.data() + reinterpret_cast<iphdr*>(packet.data())->ihl * 4u);
  udp->check = 0;
  ASSERT_TRUE(velto::testing::RunInNamespace(go_, [&]() -> Status {
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // header included
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "10.60.1.2", &to.sin_addr);
    const bool sent =
        raw >= 0 && sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(packet.size());
    const Error err = sent ? Error() : Error::FromCode({errno, std::system_category()}, "resend");
    if (raw >= 0) close(raw);
    if (err) return Fail(err);
    return {};
  }));
  ASSERT_TRUE(OurCounterReaches("replay_drops", 1));
  // The session goes on, and the TUN gets that ping's request only: the engine writes a peer's
  // packets in the order they came, so a copy let through would have been written before it.
  ASSERT_TRUE(go_->Run({"ping", "-c", "1", "-W", "10", "10.99.0.2"}));
  EXPECT_EQ(tun_rx(), delivered + 1);
  EXPECT_EQ(StopOursAndReadCounter("replay_drops"), 1u);
}

// Lines of wg's output with keys and names replaced and times, counters and ports taken out, so
// that two devices in the same state read the same.
std::string Shape(std::string text, const std::vector<std::string>& replace) {
  for (const auto& r : replace) {
    for (size_t at; (at = text.find(r)) != std::string::npos;) text.replace(at, r.size(), "KEY");
  }
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find("latest handshake") != std::string::npos ||
        line.find("transfer:") != std::string::npos ||
        line.find("listening port") != std::string::npos ||
        line.find("ListenPort") != std::string::npos) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

TEST_F(WireGuardInterop, WgShowAndShowconfReadAlikeAndBadValuesFailOnBoth) {
  // The same peer set on both devices, with a preshared key, keepalive and several allowed IPs.
  auto psk = Trim(CommandOutput("wg genpsk"));
  velto::testing::WriteFile(dir_.path() / "psk", psk + "\n");
  const std::string peer = Pub(Trim(CommandOutput("wg genkey")));
  for (auto [ns, dev, key] :
       {std::tuple{go_, go_if_, "go.key"}, std::tuple{ours_, our_if_, "our.key"}}) {
    ASSERT_TRUE(
        Wg(*ns, {"set", dev, "private-key", (dir_.path() / key).string(), "peer", peer,
                 "preshared-key", (dir_.path() / "psk").string(), "endpoint", "10.60.1.9:4000",
                 "persistent-keepalive", "0", "allowed-ips", "10.5.0.0/16,fd05::/64,10.6.1.1/32"}));
  }
  const std::vector<std::string> keys = {go_key_, our_key_, go_pub_, our_pub_,
                                         psk,     go_if_,   our_if_};
  for (const char* what : {"", "allowed-ips", "endpoints", "preshared-keys", "peers"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Shape(WgShow(*ours_, our_if_, what), keys), Shape(WgShow(*go_, go_if_, what), keys));
  }
  const auto conf = [&](NetNamespace& ns, const std::string& dev) {
    return Shape(CommandOutput("ip netns exec " + ns.name() + " wg showconf " + dev), keys);
  };
  EXPECT_EQ(conf(*ours_, our_if_), conf(*go_, go_if_));
  EXPECT_NE(conf(*ours_, our_if_).find("AllowedIPs = 10.5.0.0/16, fd05::/64, 10.6.1.1/32"),
            std::string::npos);

  // A bad value, past wg's own checks: a listen port out of range, spoken to the socket directly.
  for (const auto& dev : {go_if_, our_if_}) {
    SCOPED_TRACE(dev);
    const std::string reply = CommandOutput(
        "printf 'set=1\\nlisten_port=99999\\n\\n' | socat - UNIX-CONNECT:" + Sock(dev).string());
    EXPECT_NE(reply.find("errno="), std::string::npos) << reply;
    EXPECT_EQ(reply.find("errno=0"), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace velto::wireguard::testing
