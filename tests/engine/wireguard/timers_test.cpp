// The timer state machine on the fake clock, one behaviour per case: handshake retries and
// giving up, rekey and reject times, the passive and the persistent keepalive, key erasure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/wireguard/device.h"
#include "engine/wireguard/device_fixture.h"
#include "support/loopback.h"

namespace velto::wireguard::testing {
namespace {

using velto::testing::Eventually;

// A loopback UDP socket that receives what the engine sends it and answers nothing.
class Sink {
 public:
  Sink() : fd_(socket(AF_INET, SOCK_DGRAM, 0)), port_(velto::testing::BindLoopback(fd_)) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Sink() { close(fd_); }
  int port() const { return port_; }
  // The size of the next datagram, 0 on time-out.
  size_t Next() {
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

 private:
  int fd_;
  int port_;
};

class WireGuardTimers : public TwoDevices {
 protected:
  // a and b with a session that a initiated, data both ways once, then a's passive keepalive
  // after 10 s: afterwards only the key-erasure timers run, at 540 s.
  void EstablishQuiet() {
    a_ = Make();
    b_ = Make();
    Pair(a_, b_);
    a_.tun->Inject(AtoB("x"));
    ASSERT_TRUE(b_.tun->Next());
    b_.tun->Inject(BtoA("y"));
    ASSERT_TRUE(a_.tun->Next());
    // a: key erasure and its keepalive; b: key erasure and its "no answer" handshake timer.
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 4; }));
    const uint64_t before = b_.GetU("rx_bytes");
    clock_.Advance(10s);
    // a received without sending: one keepalive, which also ends b's wait for an answer.
    ASSERT_TRUE(Eventually([&] { return b_.GetU("rx_bytes") == before + 32; }));
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 2; })) << Dump();
  }

  // Which timers each side holds, for a failure's message.
  std::string Dump() {
    std::string out;
    for (Node* n : {&a_, &b_}) {
      auto* d = static_cast<DeviceImpl*>(n->dev.get());
      for (auto& p : d->peers) {
        out += std::string(n == &a_ ? "a:" : "b:") +
               " rt=" + std::to_string(p->retransmit_handshake->IsPending()) +
               " ka=" + std::to_string(p->send_keepalive->IsPending()) +
               " nh=" + std::to_string(p->new_handshake->IsPending()) +
               " zk=" + std::to_string(p->zero_key_material->IsPending()) +
               " pk=" + std::to_string(p->persistent_keepalive->IsPending()) + "\n";
      }
    }
    return out + "pending=" + std::to_string(clock_.PendingTimers());
  }
};

TEST_F(WireGuardTimers, RetryEvery5sPlusJitterThenGiveUpAndDropTheStagedPackets) {
  a_ = Make();
  b_ = Make();
  Sink sink;
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + b_.Pub() + "\nendpoint=127.0.0.1:" +
                             std::to_string(sink.port()) + "\nallowed_ip=10.0.0.2/32\n"));
  a_.tun->Inject(AtoB("staged"));
  ASSERT_EQ(sink.Next(), kMessageInitiationSize);
  const MonoTime start = clock_.Monotonic();
  // 19 retries, each 5 s plus the jitter (fixed at 100 ms here) after the one before.
  for (int retry = 1; retry <= 19; ++retry) {
    SCOPED_TRACE(retry);
    ASSERT_TRUE(clock_.WaitForTimersAt(clock_.Monotonic() + 5s + 100ms, 1));
    clock_.Advance(5s + 100ms);
    ASSERT_EQ(sink.Next(), kMessageInitiationSize);
  }
  // The next expiry gives up (past 90 s): no retry, and the keys go 540 s later.
  ASSERT_TRUE(clock_.WaitForTimersAt(clock_.Monotonic() + 5s + 100ms, 1));
  clock_.Advance(5s + 100ms);
  EXPECT_GT(clock_.Monotonic() - start, 90s);
  ASSERT_TRUE(clock_.WaitForTimersAt(clock_.Monotonic() + 540s, 1));

  // The packet staged before is gone: once a reaches b, the first thing b gets is the new one.
  ASSERT_TRUE(b_.dev->IpcSet("public_key=" + a_.Pub() + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + b_.Pub() +
                             "\nendpoint=127.0.0.1:" + std::to_string(b_.port) + "\n"));
  a_.tun->Inject(AtoB("fresh"));
  auto got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, AtoB("fresh"));
}

TEST_F(WireGuardTimers, InitiatorRekeysAfter120s) {
  EstablishQuiet();
  const uint64_t handshakes = b_.dev->Counters().handshake_dh;
  clock_.Advance(111s);  // 121 s after the session began
  a_.tun->Inject(AtoB("old keys still carry this"));
  auto got = b_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, AtoB("old keys still carry this"));
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().handshake_dh == handshakes + 1; }));
  ASSERT_TRUE(Eventually([&] {
    return a_.GetU("last_handshake_time_sec") == static_cast<uint64_t>(clock_.Now().Unix());
  }));
}

// b, the responder, never rekeys on time: a handshake it starts is one its keys' age forced.
TEST_F(WireGuardTimers, ResponderKeysStillCarryDataAt160s) {
  EstablishQuiet();
  const uint64_t handshakes = a_.dev->Counters().handshake_dh;
  clock_.Advance(150s);
  b_.tun->Inject(BtoA("at 160 s"));
  auto got = a_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, BtoA("at 160 s"));
  EXPECT_EQ(a_.dev->Counters().handshake_dh, handshakes);
}

TEST_F(WireGuardTimers, ResponderKeysAreRejectedAfter180s) {
  EstablishQuiet();
  const uint64_t handshakes = a_.dev->Counters().handshake_dh;
  clock_.Advance(171s);
  b_.tun->Inject(BtoA("at 181 s"));
  auto got = a_.tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, BtoA("at 181 s"));
  EXPECT_EQ(a_.dev->Counters().handshake_dh, handshakes + 1);
}

TEST_F(WireGuardTimers, KeysAreErasedAt540s) {
  EstablishQuiet();
  EXPECT_GT(a_.dev->Counters().index_entries, 0u);
  clock_.Advance(529s);  // 539 s after the session began
  EXPECT_GT(a_.dev->Counters().index_entries, 0u);
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return a_.dev->Counters().index_entries == 0; })) << Dump();
  ASSERT_TRUE(Eventually([&] { return b_.dev->Counters().index_entries == 0; }));
}

TEST_F(WireGuardTimers, PersistentKeepaliveAtOnceThenEveryInterval) {
  EstablishQuiet();
  const uint64_t before = b_.GetU("rx_bytes");
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + b_.Pub() + "\npersistent_keepalive_interval=25\n"));
  ASSERT_TRUE(Eventually([&] { return b_.GetU("rx_bytes") == before + 32; }));
  ASSERT_TRUE(clock_.WaitForTimersAt(clock_.Monotonic() + 25s, 1));
  clock_.Advance(25s);
  ASSERT_TRUE(Eventually([&] { return b_.GetU("rx_bytes") == before + 64; }));
  EXPECT_EQ(a_.GetU("persistent_keepalive_interval"), 25u);
}

}  // namespace
}  // namespace velto::wireguard::testing
