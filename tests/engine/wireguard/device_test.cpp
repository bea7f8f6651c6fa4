// Two engines talking over loopback UDP: the handshake, data both ways in both families, the
// source check, and the handshake messages' refusals as the device applies them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/wireguard/cookie.h"
#include "engine/wireguard/device_fixture.h"
#include "engine/wireguard/handshake.h"
#include "support/loopback.h"

namespace velto::wireguard::testing {
namespace {

using velto::testing::Eventually;

std::array<uint8_t, 16> V6(uint8_t last) {
  std::array<uint8_t, 16> a{};
  a[0] = 0xfd;
  a[15] = last;
  return a;
}

TEST_F(TwoDevices, HandshakeThenDataBothWaysInBothFamilies) {
  a_ = Make();
  b_ = Make();
  Pair(a_, b_);
  // The first packet waits for the handshake, then goes.
  a_.tun->Inject(AtoB("hello"));
  auto got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, AtoB("hello"));
  b_.tun->Inject(BtoA("back"));
  got = a_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, BtoA("back"));
  a_.tun->Inject(IPv6Packet(V6(1), V6(2), "six"));
  got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, IPv6Packet(V6(1), V6(2), "six"));
  b_.tun->Inject(IPv6Packet(V6(2), V6(1), "xis"));
  got = a_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, IPv6Packet(V6(2), V6(1), "xis"));

  // Both sides show the handshake at the fake clock's time, and traffic both ways.
  EXPECT_EQ(a_.GetU("last_handshake_time_sec"), static_cast<uint64_t>(clock_.Now().Unix()));
  EXPECT_EQ(b_.GetU("last_handshake_time_sec"), static_cast<uint64_t>(clock_.Now().Unix()));
  EXPECT_GT(a_.GetU("tx_bytes"), 148u);
  EXPECT_GT(a_.GetU("rx_bytes"), 92u);
  // b learnt a's endpoint from its packets.
  EXPECT_EQ(b_.Get("endpoint"), "127.0.0.1:" + std::to_string(a_.port));
  EXPECT_EQ(a_.dev->Counters().decrypt_failures, 0u);
}

TEST_F(TwoDevices, ManyPacketsKeepTheirOrder) {
  a_ = Make();
  b_ = Make();
  Pair(a_, b_);
  a_.tun->Inject(AtoB("first"));
  ASSERT_TRUE(b_.tun->Next());
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) a_.tun->Inject(AtoB("n" + std::to_string(i)));
  for (int i = 0; i < kCount; ++i) {
    auto got = b_.tun->Next();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(*got, AtoB("n" + std::to_string(i)));
  }
}

TEST_F(TwoDevices, SourceOutsideThePeersAllowedIPsIsDropped) {
  a_ = Make();
  b_ = Make();
  Pair(a_, b_);
  a_.tun->Inject(AtoB("ok"));
  ASSERT_TRUE(b_.tun->Next());
  // a routes it to b, but b allows a only 10.0.0.1.
  a_.tun->Inject(IPv4Packet({10, 0, 0, 99}, {10, 0, 0, 2}, "spoofed"));
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().source_drops == 1; }));
  a_.tun->Inject(AtoB("after"));
  auto got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, AtoB("after"));
}

// A raw UDP socket on loopback for hand-made handshake messages.
class RawUDP {
 public:
  RawUDP() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    velto::testing::BindLoopback(fd_);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawUDP() { close(fd_); }
  void SendTo(uint16_t port, std::span<const uint8_t> b) {
    sockaddr_in a = velto::testing::LoopbackAddr(port);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::vector<uint8_t>> Recv() {
    std::vector<uint8_t> buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_;
};

TEST_F(TwoDevices, InitiationChecksBeforeAndAfterTheDHWork) {
  b_ = Make();
  auto a = noise::GenerateKeyPair();
  ASSERT_TRUE(a);
  ASSERT_TRUE(
      b_.dev->IpcSet("public_key=" + hex::Encode(a->public_key) + "\nallowed_ip=10.0.0.1/32\n"));
  RawUDP raw;
  CookieGenerator macs(clock_);
  macs.Init(b_.key.public_key);
  auto initiation = [&](Time t) {
    MessageInitiation m;
    EXPECT_TRUE(CreateInitiation(*a, b_.key.public_key, {}, Tai64nFrom(t), 1, m));
    std::array<uint8_t, kMessageInitiationSize> bytes;
    Marshal(m, bytes);
    macs.AddMacs(bytes);
    return bytes;
  };
  // A bad MAC1 is dropped before any DH work.
  auto bad = initiation(clock_.Now());
  bad[kMessageInitiationSize - 20] ^= 1;
  raw.SendTo(b_.port, bad);
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().mac1_failures == 1; }));
  EXPECT_EQ(b_.dev->Counters().handshake_dh, 0u);

  // A good one is answered.
  const auto first = initiation(clock_.Now());
  raw.SendTo(b_.port, first);
  auto resp = raw.Recv();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->size(), kMessageResponseSize);
  // The same again, and an older one, are replays; a newer one is answered after the flood gap.
  raw.SendTo(b_.port, first);
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().initiations_replayed == 1; }));
  raw.SendTo(b_.port, initiation(clock_.Now().Add(-1s)));
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().initiations_replayed == 2; }));
  clock_.Advance(1s);
  raw.SendTo(b_.port, initiation(clock_.Now()));
  resp = raw.Recv();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->size(), kMessageResponseSize);
}

TEST_F(TwoDevices, MessagesForAnUnknownIndexAreRefused) {
  b_ = Make();
  RawUDP raw;
  CookieGenerator macs(clock_);
  macs.Init(b_.key.public_key);
  // A transport packet and a response (with a right MAC1) for indices b never gave out.
  std::vector<uint8_t> transport(64, 0);
  MarshalTransportHeader({.receiver = 0x12345678, .counter = 0}, transport.data());
  raw.SendTo(b_.port, transport);
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().unknown_index == 1; }));
  MessageResponse resp;
  resp.receiver = 0x12345678;
  std::array<uint8_t, kMessageResponseSize> bytes;
  Marshal(resp, bytes);
  macs.AddMacs(bytes);
  raw.SendTo(b_.port, bytes);
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().unknown_index == 2; }));
  EXPECT_EQ(b_.dev->Counters().tun_writes, 0u);
}

TEST_F(TwoDevices, UnderLoadInitiationsAreLimitedPerSource) {
  b_ = Make({.under_load_threshold = 1});  // every message counts as load
  auto a = noise::GenerateKeyPair();
  ASSERT_TRUE(a);
  ASSERT_TRUE(
      b_.dev->IpcSet("public_key=" + hex::Encode(a->public_key) + "\nallowed_ip=10.0.0.1/32\n"));
  RawUDP raw;
  CookieGenerator macs(clock_);
  macs.Init(b_.key.public_key);
  int n = 0;
  auto initiation = [&] {
    MessageInitiation m;
    EXPECT_TRUE(CreateInitiation(*a, b_.key.public_key, {},
                                 Tai64nFrom(clock_.Now().Add(std::chrono::milliseconds(++n))), 1,
                                 m));
    std::array<uint8_t, kMessageInitiationSize> bytes;
    Marshal(m, bytes);
    macs.AddMacs(bytes);
    return bytes;
  };
  // The first has no MAC2 and gets a cookie, which the sender takes.
  raw.SendTo(b_.port, initiation());
  auto reply = raw.Recv();
  ASSERT_TRUE(reply);
  auto cookie = ParseCookieReply(*reply);
  ASSERT_TRUE(cookie);
  ASSERT_TRUE(macs.ConsumeReply(*cookie));
  // With MAC2, ten at once from one source: a burst of five passes the limit, the rest do not.
  for (int i = 0; i < 10; ++i) raw.SendTo(b_.port, initiation());
  ASSERT_TRUE(Eventually([&] {
    auto c = b_.dev->Counters();
    return c.initiations_ratelimited + c.handshake_dh == 10;
  }));
  EXPECT_EQ(b_.dev->Counters().initiations_ratelimited, 5u);
}

TEST_F(TwoDevices, UnderLoadAnInitiationGetsACookieThenItsMac2RetryIsAnswered) {
  a_ = Make();
  b_ = Make({.under_load_threshold = 1});  // every message counts as load
  Pair(a_, b_);
  a_.tun->Inject(AtoB("through the cookie"));
  ASSERT_TRUE(Eventually([&] { return a_.dev->Counters().cookie_replies_taken == 1; }));
  // The retry 5 s later carries MAC2 and completes.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(5s + 100ms);
  auto got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, AtoB("through the cookie"));
  EXPECT_EQ(b_.dev->Counters().cookie_replies_sent, 1u);
}

// Forwards datagrams between a (port_a) and b (port_b) and keeps the last data packet from a,
// which the test can send to b again.
class Relay {
 public:
  Relay(uint16_t port_a, uint16_t port_b)
      : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
        port_(static_cast<uint16_t>(velto::testing::BindLoopback(fd_))),
        a_(port_a),
        b_(port_b) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  void ResendLastToB() {
    std::lock_guard lock(mu_);
    Send(b_, last_);
  }

 private:
  void Send(uint16_t port, const std::vector<uint8_t>& b) {
    sockaddr_in to = velto::testing::LoopbackAddr(port);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void Run() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
      const bool from_a = ntohs(from.sin_port) == a_;
      if (from_a && d[0] == kMessageTransportType && d.size() > kMessageKeepaliveSize) {
        std::lock_guard lock(mu_);
        last_ = d;
      }
      Send(from_a ? b_ : a_, d);
    }
  }

  int fd_;
  uint16_t port_, a_, b_;
  std::mutex mu_;
  std::vector<uint8_t> last_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TwoDevices, ATransportPacketSentAgainIsDroppedAndNeverReachesTheTun) {
  a_ = Make();
  b_ = Make();
  Relay relay(a_.port, b_.port);
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + b_.Pub() + "\nendpoint=127.0.0.1:" +
                             std::to_string(relay.port()) + "\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(b_.dev->IpcSet("public_key=" + a_.Pub() + "\nallowed_ip=10.0.0.1/32\n"));
  a_.tun->Inject(AtoB("once"));
  auto got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, AtoB("once"));
  const uint64_t writes = b_.dev->Counters().tun_writes;
  relay.ResendLastToB();
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().replay_drops == 1; }));
  EXPECT_EQ(b_.dev->Counters().tun_writes, writes);
  // What comes after still goes through.
  a_.tun->Inject(AtoB("twice"));
  got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, AtoB("twice"));
}

}  // namespace
}  // namespace velto::wireguard::testing
