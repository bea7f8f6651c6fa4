// The standard bind on loopback: runs of equal datagrams leave as one segmented send and arrive
// as the same datagrams; a run the kernel hands over coalesced is cut into its datagrams again;
// received datagrams come with their senders; an ICMP refusal read off the error queue reaches
// the send error handler with the refused endpoint; endpoints parse and print.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "engine/wireguard/wireguard.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/wait.h"

namespace velto::wireguard {
namespace {

TEST(WireGuardBind, SendsRunsAsTheSameDatagramsAndReceivesWithTheSender) {
  auto bind = NewStdBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->receivers.empty());
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  const int peer_port = velto::testing::BindLoopback(peer);
  timeval tv{10, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto ep = ParseEndpoint("127.0.0.1:" + std::to_string(peer_port));
  ASSERT_TRUE(ep);
  // Five of one size and a shorter last: one run; then a larger one starts another.
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 5; ++i) out.emplace_back(100, static_cast<uint8_t>(i));
  out.emplace_back(40, 9);
  out.emplace_back(300, 7);
  std::vector<std::span<const uint8_t>> spans(out.begin(), out.end());
  ASSERT_TRUE(bind->Send(spans, *ep));
  for (const auto& want : out) {
    std::vector<uint8_t> got(2000);
    ssize_t n = recv(peer, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(want.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, want);
  }

  // And back: the receive function returns the datagram with where it came from.
  sockaddr_in to = velto::testing::LoopbackAddr(opened->port);
  sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> buf(2048);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  Endpoint eps[1];
  auto n = opened->receivers[0](bufs, sizes, eps);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(sizes[0], 4u);
  EXPECT_EQ(eps[0].String(), "127.0.0.1:" + std::to_string(peer_port));
  close(peer);
  ASSERT_TRUE(bind->Close());
  // Closed, the receive function returns at once with an error.
  EXPECT_FALSE(opened->receivers[0](bufs, sizes, eps));
}

// Sends the buffers from fd to port on 127.0.0.1 as one UDP_SEGMENT send of `segment` bytes a
// datagram.
void SendSegmented(int fd, int port, const std::vector<uint8_t>& bytes, uint16_t segment) {
  sockaddr_in to = velto::testing::LoopbackAddr(port);
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr mh{};
  mh.msg_name = &to;
  mh.msg_namelen = sizeof to;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  ASSERT_EQ(sendmsg(fd, &mh, 0), static_cast<ssize_t>(bytes.size())) << strerror(errno);
}

// Five datagrams of 100 bytes and a last of 40, each filled with its own number.
std::vector<uint8_t> RunOfSix() {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 6; ++i) bytes.insert(bytes.end(), i < 5 ? 100 : 40, static_cast<uint8_t>(i));
  return bytes;
}

TEST(WireGuardBind, CoalescedDatagramsAreCutAtTheirSegmentSize) {
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  const int peer_port = velto::testing::BindLoopback(peer);
  // The premise: loopback hands a segmented send to a socket with UDP_GRO as one coalesced read.
  {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    const int probe_port = velto::testing::BindLoopback(probe);
    const int one = 1;
    ASSERT_EQ(setsockopt(probe, SOL_UDP, UDP_GRO, &one, sizeof one), 0) << strerror(errno);
    SendSegmented(peer, probe_port, RunOfSix(), 100);
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(recv(probe, buf.data(), buf.size(), 0), 540);
    close(probe);
  }
  auto bind = NewStdBind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  int gro = 0;
  socklen_t len = sizeof gro;
  ASSERT_EQ(getsockopt(bind->SocketFd(false), SOL_UDP, UDP_GRO, &gro, &len), 0);
  EXPECT_EQ(gro, 1);
  SendSegmented(peer, opened->port, RunOfSix(), 100);

  // Three buffers take the first three datagrams; the other three wait for the next call.
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  size_t sizes[8];
  Endpoint eps[8];
  std::vector<std::pair<size_t, uint8_t>> got;  // size and fill of each datagram
  auto receive = [&](size_t count) {
    auto n = opened->receivers[0](std::span(bufs).first(count), sizes, eps);
    EXPECT_TRUE(n);
    for (size_t i = 0; i < n.value_or(0); ++i) {
      EXPECT_EQ(eps[i].String(), "127.0.0.1:" + std::to_string(peer_port));
      const bool uniform = std::all_of(store[i].begin(), store[i].begin() + sizes[i],
                                       [&](uint8_t b) { return b == store[i][0]; });
      EXPECT_TRUE(uniform) << "datagram " << got.size();
      got.emplace_back(sizes[i], store[i][0]);
    }
    return n.value_or(0);
  };
  EXPECT_EQ(receive(3), 3u);
  EXPECT_EQ(receive(8), 3u);
  EXPECT_EQ(got, (std::vector<std::pair<size_t, uint8_t>>{
                     {100, 0}, {100, 1}, {100, 2}, {100, 3}, {100, 4}, {40, 5}}));
  // A plain datagram after the run arrives alone.
  sockaddr_in to = velto::testing::LoopbackAddr(opened->port);
  std::vector<uint8_t> single(77, 9);
  sendto(peer, single.data(), single.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  got.clear();
  EXPECT_EQ(receive(8), 1u);
  EXPECT_EQ(got, (std::vector<std::pair<size_t, uint8_t>>{{77, 9}}));
  close(peer);
  ASSERT_TRUE(bind->Close());
}

// A datagram to a closed port draws ICMP port unreachable; the receiver, which wakes for it,
// reads it off the error queue and hands it on with the endpoint it names, so that the refusal
// is not lost when no send comes after it.
TEST(WireGuardBind, ARefusalOnTheErrorQueueReachesTheSendErrorHandler) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    Status st = velto::testing::InNewNamespace([&] {
      std::mutex mu;
      std::vector<std::pair<std::error_code, std::string>> seen;
      auto bind = NewStdBind();
      bind->SetSendErrorHandler([&](const Error& err, const Endpoint& ep) {
        std::lock_guard lk(mu);
        seen.emplace_back(errors::CodeOf(err), ep.String());
      });
      // Nothing listens in the new namespace.
      const std::string closed = std::string(host) + ":9";
      auto ep = ParseEndpoint(closed);
      ASSERT_TRUE(ep);
      auto opened = bind->Open(0);
      ASSERT_TRUE(opened);
      std::vector<std::thread> receivers;
      for (auto& r : opened->receivers) {
        receivers.emplace_back([r] {
          std::vector<uint8_t> buf(2048);
          std::span<uint8_t> bufs[] = {buf};
          size_t sizes[1];
          Endpoint eps[1];
          while (r(bufs, sizes, eps)) {
          }
        });
      }
      const uint8_t byte = 1;
      std::span<const uint8_t> one(&byte, 1);
      EXPECT_TRUE(bind->Send(std::span(&one, 1), *ep));
      EXPECT_TRUE(velto::testing::Eventually([&] {
        std::lock_guard lk(mu);
        return !seen.empty();
      }));
      ASSERT_TRUE(bind->Close());
      for (auto& t : receivers) t.join();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, std::errc::connection_refused);
      EXPECT_EQ(seen[0].second, closed);
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
}

TEST(WireGuardBind, EndpointTexts) {
  for (const char* good : {"192.0.2.1:51820", "[2001:db8::1]:1", "[::]:0"}) {
    auto ep = ParseEndpoint(good);
    ASSERT_TRUE(ep) << good;
    EXPECT_EQ(ep->String(), good);
  }
  for (const char* bad : {"192.0.2.1", "2001:db8::1:5", "[2001:db8::1]", "host:1", "1.2.3.4:65536",
                          "1.2.3.4:-1", ""}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
}

}  // namespace
}  // namespace velto::wireguard
