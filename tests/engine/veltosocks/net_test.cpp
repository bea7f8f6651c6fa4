// The system dialer's TCP connection: a write from another strand runs beside a pending read (the
// write side is an object of its own), Close ends both, and every descriptor is given back; a
// pooled read holds no buffer while it waits; a failed lookup of the system dialers carries the
// name.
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
#include "engine/veltosocks/udp_conn.h"
#include "stream/pooled_read.h"
#include "support/io_loop.h"
#include "support/netns.h"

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

// A connection dialled through DialTCP on `strand` and the peer's accepted descriptor.
struct Dialed {
  std::shared_ptr<NetConn> conn;
  int peer = -1;
};
Dialed DialLoopback(const asio::any_io_executor& strand) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const socketopt::SocketControlFunc control;
  Result<std::shared_ptr<NetConn>> dialed =
      asio::co_spawn(strand, DialTCP(Context::Background(), strand, address, control),
                     asio::use_future)
          .get();
  EXPECT_TRUE(dialed) << dialed.error().Message();
  Dialed d;
  if (dialed) d.conn = *dialed;
  d.peer = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  return d;
}

TEST(TCPConnTest, WritesFromAnotherStrandRunBesideAPendingReadAndCloseEndsBoth) {
  velto::testing::IoLoop loop;
  {
    // The reactor's own descriptors come with the first socket.
    asio::ip::tcp::socket warm(loop.executor());
  }
  const std::set<std::string> before = OpenSockets();
  const asio::any_io_executor strand = MakeStrand(loop.executor());
  const asio::any_io_executor other = MakeStrand(loop.executor());
  Dialed d = DialLoopback(strand);
  ASSERT_TRUE(d.conn);
  std::shared_ptr<NetConn> conn = std::move(d.conn);
  const int peer = d.peer;
  ASSERT_GE(peer, 0);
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

// The pooled read of an idle connection gives its buffer back before it waits: a buffer taken
// from the pool meanwhile is the one the read then fills. Bytes, the end of the stream, Close and
// the context each end the wait.
TEST(TCPConnTest, APooledReadHoldsNoBufferWhileItWaits) {
  velto::testing::IoLoop loop;
  const asio::any_io_executor strand = MakeStrand(loop.executor());
  std::unique_ptr<bytepool::Pool> pool = bytepool::Pool::NewSizes({4096});
  auto read = [&](Context ctx, NetConn& c) {
    return asio::co_spawn(strand, stream::ReadPooled(ctx, c, *pool, 4096), asio::use_future);
  };
  auto waiting = [&] { asio::post(strand, asio::use_future).get(); };

  Dialed d = DialLoopback(strand);
  ASSERT_TRUE(d.conn);
  ASSERT_GE(d.peer, 0);
  ASSERT_NE(d.conn->Readiness(), nullptr);
  auto got = read(Context::Background(), *d.conn);
  waiting();
  const uint8_t* spare = nullptr;
  {
    bytepool::Buffer b = pool->Acquire(4096);
    spare = b.data();
  }
  ASSERT_EQ(send(d.peer, "bytes", 5, 0), 5);
  Result<bytepool::Buffer> r = got.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), "bytes");
  EXPECT_EQ(r->data(), spare);
  r->Release();

  // Bytes already there are read without waiting; then the end of the stream.
  ASSERT_EQ(send(d.peer, "more", 4, 0), 4);
  ASSERT_EQ(shutdown(d.peer, SHUT_WR), 0);
  r = read(Context::Background(), *d.conn).get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), "more");
  r = read(Context::Background(), *d.conn).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrEOF)) << r.error().Message();
  close(d.peer);

  // A waiting read ended by the context, another by Close.
  Dialed e = DialLoopback(strand);
  ASSERT_TRUE(e.conn);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  got = read(ctx, *e.conn);
  waiting();
  cancel();
  r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  got = read(Context::Background(), *e.conn);
  waiting();
  ASSERT_TRUE(e.conn->Close());
  r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosedConnection)) << r.error().Message();
  close(e.peer);
}

// A name the system resolver cannot find (a namespace of its own: no server is reachable, so
// the lookup fails at once) fails either system dialer with a lookup error that carries the
// name, while the dial's text stays the operation around the resolver's own words.
TEST(DialTCPTest, AFailedLookupCarriesTheNameAndKeepsItsText) {
  ASSERT_TRUE(velto::testing::InNewNamespace([] {
    velto::testing::IoLoop io;
    const socketopt::SocketControlFunc control;
    for (const std::string net : {"tcp", "udp"}) {
      auto dial = net == "tcp" ? DialTCP : DialUDP;
      Result<std::shared_ptr<NetConn>> r =
          io.Run(dial(Context::Background(), io.executor(), "nothing.invalid:443", control));
      ASSERT_FALSE(r) << net;
      const DNSError* dns = errors::As<DNSError>(r.error());
      ASSERT_NE(dns, nullptr) << r.error().Message();
      EXPECT_EQ(dns->Name, "nothing.invalid");
      EXPECT_EQ(dns->Server, "");
      EXPECT_FALSE(dns->Message.empty());
      EXPECT_EQ(r.error().Message(), "dial " + net + " nothing.invalid:443: " + dns->Message);
      EXPECT_NE(errors::As<NetOpError>(r.error()), nullptr);
    }
  }));
}

}  // namespace
}  // namespace velto::veltosocks
