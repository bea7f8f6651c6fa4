// The kernel UDP socket the router's direct dialers hand it: datagrams queued together come out
// whole, in order and with their sources however many one system call takes, a read is cut to a
// short buffer as a single read is, and a close ends the reads even with datagrams taken.
#include "engine/dnsrouter/udp_packet_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "support/io_loop.h"

namespace velto::dnsrouter {
namespace {

using testing::IoLoop;

struct Read {
  size_t n = 0;
  std::vector<uint8_t> bytes;
  uint16_t from = 0;
};

class UDPPacketConnTest : public ::testing::Test {
 protected:
  UDPPacketConnTest() {
    boost::asio::ip::udp::socket s(boost::asio::make_strand(io.executor()));
    s.open(boost::asio::ip::udp::v4());
    s.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    port = s.local_endpoint().port();
    conn = NewUDPPacketConn(std::move(s));
  }
  ~UDPPacketConnTest() override {
    (void)conn->Close();
    for (int fd : senders) ::close(fd);
  }

  // A sender socket on 127.0.0.1 and its port.
  std::pair<int, uint16_t> Sender() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    senders.push_back(fd);
    return {fd, ntohs(at.sin_port)};
  }
  // Sends n bytes, each the low byte of tag plus its index, from fd to the socket under test.
  void Send(int fd, size_t n, uint8_t tag) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(tag + i);
    sockaddr_in to{
        .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::sendto(fd, b.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(n));
  }
  // The next count datagrams, each read into a buffer of room bytes.
  Result<std::vector<Read>> ReadN(int count, size_t room = 65536) {
    return io.Run([](std::shared_ptr<PacketConn> c, int count,
                     size_t room) -> boost::asio::awaitable<Result<std::vector<Read>>> {
      std::vector<Read> out;
      std::vector<uint8_t> buf(room);
      for (int i = 0; i < count; i++) {
        auto r = co_await c->ReadFrom(buf);
        if (!r) co_return Fail(r.error());
        out.push_back({r->first, {buf.begin(), buf.begin() + r->first}, r->second.udp.port});
      }
      co_return out;
    }(conn, count, room));
  }
  static bool Pattern(const std::vector<uint8_t>& b, uint8_t tag) {
    for (size_t i = 0; i < b.size(); i++) {
      if (b[i] != uint8_t(tag + i)) return false;
    }
    return true;
  }

  IoLoop io;
  uint16_t port = 0;
  std::shared_ptr<PacketConn> conn;
  std::vector<int> senders;
};

TEST_F(UDPPacketConnTest, DatagramsQueuedTogetherComeOutWholeInOrderWithTheirSources) {
  auto [a, aPort] = Sender();
  auto [b, bPort] = Sender();
  // More than a batch and a half from two senders, among them the largest a UDP socket takes
  // on loopback (so no batch room may cut one short) and an empty one.
  const std::vector<size_t> sizes = {12,   60000, 0,   1,    4097, 33, 512, 1232, 80,  7,
                                     1500, 2,     300, 9000, 64,   65, 3,   4096, 128, 17};
  for (size_t i = 0; i < sizes.size(); i++) Send(i % 3 == 1 ? b : a, sizes[i], uint8_t(i * 7));
  auto got = ReadN(int(sizes.size()));
  ASSERT_TRUE(got) << got.error().Message();
  for (size_t i = 0; i < sizes.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "datagram " << i);
    const Read& r = (*got)[i];
    EXPECT_EQ(r.n, sizes[i]);
    EXPECT_TRUE(Pattern(r.bytes, uint8_t(i * 7)));
    EXPECT_EQ(r.from, i % 3 == 1 ? bPort : aPort);
  }
  // Read again after the socket was emptied: the next datagram wakes the reader.
  auto late = io.Start([](std::shared_ptr<PacketConn> c) -> boost::asio::awaitable<size_t> {
    std::vector<uint8_t> buf(100);
    auto r = co_await c->ReadFrom(buf);
    co_return r ? r->first : 0;
  }(conn));
  Send(a, 5, 1);
  EXPECT_EQ(late.get(), 5u);
}

TEST_F(UDPPacketConnTest, AShortBufferCutsTheDatagramAndTheNextComesWhole) {
  auto [a, aPort] = Sender();
  // The first is read by the loop's read, the others from the socket directly.
  for (uint8_t tag : {10, 20, 30}) Send(a, 200, tag);
  auto cut = ReadN(2, 50);
  ASSERT_TRUE(cut) << cut.error().Message();
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ((*cut)[i].n, 50u) << "datagram " << i;
    EXPECT_TRUE(Pattern((*cut)[i].bytes, uint8_t(10 + 10 * i))) << "datagram " << i;
  }
  auto whole = ReadN(1);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ((*whole)[0].n, 200u);
  EXPECT_TRUE(Pattern((*whole)[0].bytes, 30));
}

TEST_F(UDPPacketConnTest, CloseEndsAWaitingReadAndOneWithDatagramsStillTaken) {
  auto [a, aPort] = Sender();
  for (uint8_t tag : {1, 2, 3}) Send(a, 20, tag);
  // The second read takes the other two from the socket at once and hands out one of them.
  ASSERT_TRUE(ReadN(2));
  ASSERT_TRUE(conn->Close());
  auto after = ReadN(1);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrClosedConnection)) << after.error().Message();
}

}  // namespace
}  // namespace velto::dnsrouter
