// The standard bind on loopback: runs of equal datagrams leave as one segmented send and arrive
// as the same datagrams; received datagrams come with their senders; endpoints parse and print.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/wireguard/wireguard.h"
#include "support/loopback.h"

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
