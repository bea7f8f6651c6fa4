// The connected UDP socket against a loopback peer: deadlines on a fake clock while a read
// waits (moved later, moved into the past, pushed forward read after read), and reads and writes
// awaited from another executor than the socket's strand.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>

#include "engine/veltosocks/udp_conn.h"
#include "harness.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltosocks {
namespace {

using namespace std::chrono_literals;
using testing::IoThreads;

class UDPConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(peer_, reinterpret_cast<sockaddr*>(&a), &len);
    Result<std::shared_ptr<NetConn>> c =
        io_.Run(DialUDP(Context::Background(), io_.executor(),
                        "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), nullptr));
    ASSERT_TRUE(c) << c.error().Message();
    conn_ = std::dynamic_pointer_cast<UDPConn>(*c);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    close(peer_);
  }

  // A datagram from the peer to the connection.
  void PeerSends(std::string_view text) {
    sockaddr_in to{};
    socklen_t len = sizeof to;
    getsockname(conn_->NativeHandle(), reinterpret_cast<sockaddr*>(&to), &len);
    ASSERT_EQ(sendto(peer_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
              static_cast<ssize_t>(text.size()));
  }

  // Reads one datagram, awaited from the pool's executor (not the socket's strand).
  std::future<Result<std::string>> StartRead() {
    return io_.Start([](std::shared_ptr<UDPConn> c) -> asio::awaitable<Result<std::string>> {
      uint8_t buf[256];
      Result<UDPConn::Message> m = co_await c->ReadMsg(Context::Background(), buf);
      if (!m) co_return Fail(m.error());
      co_return std::string(reinterpret_cast<const char*>(buf), m->size);
    }(conn_));
  }

  IoThreads io_;
  FakeClock clock_;
  int peer_ = -1;
  std::shared_ptr<UDPConn> conn_;
};

TEST_F(UDPConnTest, AQueuedDatagramAndAWriteGoStraightThrough) {
  PeerSends("queued");
  ASSERT_TRUE(velto::testing::Eventually([&] {
    uint8_t probe;
    return recv(conn_->NativeHandle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }));
  Result<std::string> got = StartRead().get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "queued");

  const std::string out = "to the peer";
  Result<size_t> n =
      io_.Run([](std::shared_ptr<UDPConn> c, std::string s) -> asio::awaitable<Result<size_t>> {
        co_return co_await c->Write(
            Context::Background(), std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      }(conn_, out));
  ASSERT_TRUE(n) << n.error().Message();
  char buf[64];
  EXPECT_EQ(recv(peer_, buf, sizeof buf, 0), static_cast<ssize_t>(out.size()));

  (void)conn_->Close();
  Result<std::string> closed = StartRead().get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), ErrClosedConnection));
}

TEST_F(UDPConnTest, ADatagramLongerThanTheBufferIsReadTruncatedAndSaysSo) {
  auto read = [](std::shared_ptr<UDPConn> c) -> asio::awaitable<Result<UDPConn::Message>> {
    uint8_t buf[4];
    co_return co_await c->ReadMsg(Context::Background(), buf);
  };
  auto onStrand = [&] { return asio::co_spawn(*conn_->Executor(), read(conn_), asio::use_future); };
  struct Case {
    const char* datagram;
    bool queued_first, on_strand, truncated;
  };
  const Case cases[] = {
      {"longer than four", false, true, true},  // waited for on the socket's strand
      {"four", false, true, false},
      {"longer", true, true, true},   // already queued, read on the strand
      {"longer", true, false, true},  // already queued, read from the pool's executor
      {"four", true, false, false},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.datagram) + (c.on_strand ? " strand" : " pool") +
                              (c.queued_first ? " queued" : " waited");
    std::future<Result<UDPConn::Message>> got;
    if (!c.queued_first) got = onStrand();
    PeerSends(c.datagram);
    if (c.queued_first) {
      ASSERT_TRUE(velto::testing::Eventually([&] {
        uint8_t probe;
        return recv(conn_->NativeHandle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
      })) << where;
      got = c.on_strand ? onStrand() : io_.Start(read(conn_));
    }
    Result<UDPConn::Message> m = got.get();
    ASSERT_TRUE(m) << where << ": " << m.error().Message();
    EXPECT_EQ(m->size, 4u) << where;
    EXPECT_EQ(m->truncated, c.truncated) << where;
  }
}

TEST_F(UDPConnTest, AWaitingReadFollowsItsDeadline) {
  struct Case {
    const char* name;
    Duration moved_to;  // where the deadline (first at +1 s) moves while the read waits
    Duration advance;   // the clock moves this far
    bool times_out;
  } cases[] = {
      {"moved later: the first instant passes without ending the read", 5s, 2s, false},
      {"moved later: the new instant ends it", 5s, 5s, true},
      {"moved into the past: it ends at once", -1s, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const MonoTime start = clock_.Monotonic();
    conn_->SetReadDeadline(clock_, start + 1s);
    std::future<Result<std::string>> read = StartRead();
    ASSERT_TRUE(clock_.WaitForTimers(1));  // the read waits, its timer armed
    conn_->SetReadDeadline(clock_, clock_.Monotonic() + c.moved_to);
    clock_.Advance(c.advance);
    if (!c.times_out) {
      // The timer of the old instant fired and armed one for the new: the read still waits.
      ASSERT_TRUE(clock_.WaitForTimers(1));
      EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
      PeerSends("late");
      Result<std::string> got = read.get();
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "late");
      continue;
    }
    Result<std::string> got = read.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(socketerr::Timeout(got.error())) << got.error().Message();
  }
}

TEST_F(UDPConnTest, ADeadlinePushedForwardPerReadKeepsOneTimer) {
  for (int i = 0; i < 50; ++i) {
    conn_->SetReadDeadline(clock_, clock_.Monotonic() + 30s);
    std::future<Result<std::string>> read = StartRead();
    ASSERT_TRUE(clock_.WaitForTimers(1));
    PeerSends("x");
    Result<std::string> got = read.get();
    ASSERT_TRUE(got) << got.error().Message();
    clock_.Advance(1ms);
  }
  // One timer for the earliest deadline, re-armed only when it fires: not one per read.
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  (void)conn_->Close();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace velto::veltosocks
