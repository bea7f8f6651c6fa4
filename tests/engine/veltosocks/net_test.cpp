// The system dialer's TCP connection: a write from another strand runs beside a pending read (the
// write side is an object of its own), Close ends both, and every descriptor is given back.
#include "engine/veltosocks/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/asio_context.h"
#include "support/io_loop.h"

namespace velto::veltosocks {
namespace {

namespace asio = boost::asio;

// The sockets this process holds, by what their descriptors link to ("socket:[inode]"). Only
// sockets are compared: a descriptor some other part of the process opens or closes meanwhile (a
// file read by a library, a descriptor inherited from the test runner) is not the connection's.
std::set<std::string> OpenSockets() {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:")) sockets.insert(target);
  }
  return sockets;
}

TEST(TCPConnTest, WritesFromAnotherStrandRunBesideAPendingReadAndCloseEndsBoth) {
  velto::testing::IoLoop loop;
  {
    // The reactor's own descriptors come with the first socket.
    asio::ip::tcp::socket warm(loop.executor());
  }
  const std::set<std::string> before = OpenSockets();
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const asio::any_io_executor strand = MakeStrand(loop.executor());
  const asio::any_io_executor other = MakeStrand(loop.executor());
  const socketopt::SocketControlFunc control;
  Result<std::shared_ptr<NetConn>> dialed =
      asio::co_spawn(strand, DialTCP(Context::Background(), strand, address, control),
                     asio::use_future)
          .get();
  ASSERT_TRUE(dialed) << dialed.error().Message();
  std::shared_ptr<NetConn> conn = *dialed;
  const int peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  close(lfd);
  EXPECT_TRUE(conn->WritesFromAnyStrand());

  // The read waits on the connection's strand while the write goes out from another one.
  std::array<uint8_t, 64> rbuf{};
  auto read = asio::co_spawn(strand, conn->Read(Context::Background(), rbuf), asio::use_future);
  const std::string hello = "hello";
  const std::span<const uint8_t> hello_bytes(reinterpret_cast<const uint8_t*>(hello.data()),
                                             hello.size());
  Result<size_t> wrote =
      asio::co_spawn(other, conn->Write(Context::Background(), hello_bytes), asio::use_future)
          .get();
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_EQ(*wrote, hello.size());
  char got[5];
  ASSERT_EQ(recv(peer, got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), hello);
  ASSERT_EQ(send(peer, "back", 4, 0), 4);
  Result<size_t> n = read.get();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rbuf.data()), *n), "back");

  // A read with nothing to read and a write the peer does not take are both ended by Close.
  auto read2 = asio::co_spawn(strand, conn->Read(Context::Background(), rbuf), asio::use_future);
  const std::vector<uint8_t> big(64 << 20, 'x');
  auto write2 = asio::co_spawn(other, conn->Write(Context::Background(), big), asio::use_future);
  // Both have started once the strands ran what was queued behind them.
  asio::post(strand, asio::use_future).get();
  asio::post(other, asio::use_future).get();
  ASSERT_TRUE(conn->Close());
  Result<size_t> r2 = read2.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(errors::Is(r2.error(), ErrClosedConnection)) << r2.error().Message();
  Result<size_t> w2 = write2.get();
  ASSERT_FALSE(w2);
  EXPECT_TRUE(errors::Is(w2.error(), ErrClosedConnection)) << w2.error().Message();
  EXPECT_FALSE(conn->Close());

  // The read object is closed on its strand; once that ran and the connection is dropped, no
  // descriptor is left behind.
  asio::post(strand, asio::use_future).get();
  conn.reset();
  close(peer);
  EXPECT_EQ(OpenSockets(), before);
}

}  // namespace
}  // namespace velto::veltosocks
