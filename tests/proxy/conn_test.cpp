// The client connection as a stream session sees it: the rewritten header first, then what the
// handshake's reader had read ahead, then the client's later bytes, cut at the end of the body;
// over a socket it waits for the client without holding a buffer.
#include "proxy/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "stream/pooled_read.h"
#include "support/io_loop.h"
#include "support/wait.h"

namespace velto::proxy {
namespace {

namespace asio = boost::asio;

std::vector<uint8_t> AsBytes(std::string_view s) { return {s.begin(), s.end()}; }

// The texts of successive reads until one fails; the failure.
struct Reads {
  std::vector<std::string> texts;
  Error end;
};

// A connected pair: the accepted side as a TCPConn, the client's descriptor.
struct Pair {
  std::shared_ptr<stream::TCPConn> conn;
  int client = -1;
  ~Pair() {
    if (client >= 0) close(client);
  }
};
Pair Connect(velto::testing::IoLoop& loop) {
  asio::ip::tcp::acceptor acceptor(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  Pair p;
  p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(acceptor.local_endpoint().port());
  EXPECT_EQ(connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p.conn = std::make_shared<stream::TCPConn>(acceptor.accept());
  return p;
}

TEST(PrefixedConnTest, OverASocketWaitsWithoutABufferAndEndsWithTheBody) {
  velto::testing::IoLoop loop;
  Pair p = Connect(loop);
  const int client = p.client;
  const std::shared_ptr<stream::TCPConn>& conn = p.conn;

  // The handshake's reader has read "bo" ahead; the body is five bytes long.
  ASSERT_EQ(send(client, "bo", 2, 0), 2);
  BufferedReader reader(conn, 4096);
  ASSERT_TRUE(loop.Run(reader.Peek(Context::Background())));
  PrefixedConn view(conn, reader, AsBytes("HEAD"), BodyFramer::Length(5));
  EXPECT_EQ(reader.Buffered(), 0u);
  ASSERT_NE(view.Readiness(), nullptr);

  auto next = [&] {
    return loop.Start(stream::ReadPooled(Context::Background(), view, bytepool::RelayPool(), 4096));
  };
  auto text = [](const bytepool::Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  Result<bytepool::Buffer> r = next().get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(text(*r), "HEAD");
  r = next().get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(text(*r), "bo");
  // Nothing held: the read waits for the client; what follows the body is not passed on.
  auto waiting = next();
  ASSERT_EQ(send(client, "dyEXTRA", 7, 0), 7);
  r = waiting.get();
  ASSERT_TRUE(r) << r.error().Message();
  std::string body = text(*r);
  while (body.size() < 3) {
    r = next().get();
    ASSERT_TRUE(r) << r.error().Message();
    body += text(*r);
  }
  EXPECT_EQ(body, "dyE");
  r = next().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrEOF)) << r.error().Message();
}

TEST(PrefixedConnTest, WithoutAReadinessFaceReadsTheSameBytes) {
  velto::testing::IoLoop loop;
  auto exchange = std::make_shared<stream::ExchangeConn>(
      AsBytes("bodyEXTRA"), [](std::span<const uint8_t>) -> Result<size_t> { return 0; });
  BufferedReader reader(exchange, 3);
  ASSERT_TRUE(loop.Run(reader.Peek(Context::Background())));
  PrefixedConn view(exchange, reader, AsBytes("HEAD"), BodyFramer::Length(5));
  EXPECT_EQ(view.Readiness(), nullptr);
  Reads got;
  for (;;) {
    Result<bytepool::Buffer> r =
        loop.Run(stream::ReadPooled(Context::Background(), view, bytepool::RelayPool(), 64));
    if (!r) {
      got.end = r.error();
      break;
    }
    got.texts.emplace_back(reinterpret_cast<const char*>(r->data()), r->size());
  }
  EXPECT_EQ(got.texts, (std::vector<std::string>{"HEAD", "bod", "yE"}));
  EXPECT_TRUE(errors::Is(got.end, ErrEOF)) << got.end.Message();
}

TEST(TCPConnTest, AGatheredWriteWaitsForRoomAndKeepsTheOrder) {
  velto::testing::IoLoop loop;
  Pair p = Connect(loop);
  // Far more than the socket buffers hold, in parts of uneven sizes (an empty one too), so that
  // the write has to wait for the reader several times, part way through a part.
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> want;
  for (size_t size : {size_t{1}, size_t{0}, size_t{70000}, size_t{3}, size_t{1} << 20,
                      size_t{16383}, size_t{5} << 20}) {
    std::vector<uint8_t> part(size);
    for (size_t i = 0; i < size; i++) part[i] = static_cast<uint8_t>(want.size() + i * 7);
    want.insert(want.end(), part.begin(), part.end());
    parts.push_back(std::move(part));
  }
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  auto written = loop.Start(p.conn->WriteGathered(Context::Background(), spans));
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < want.size()) {
    ssize_t n = recv(p.client, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  Result<size_t> n = written.get();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, want.size());
  EXPECT_TRUE(got == want);
}

TEST(TCPConnTest, AWriteWaitingForRoomEndsWithCloseOrItsContext) {
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "close" : "context");
    velto::testing::IoLoop loop;
    Pair p = Connect(loop);
    // The client reads nothing: the write fills the buffers and waits.
    std::vector<uint8_t> big(size_t{64} << 20, 'x');
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto written = loop.Start(p.conn->Write(ctx, big));
    // Once the client's socket holds bytes, the write is past its first send.
    ASSERT_TRUE(velto::testing::Eventually([&] {
      int queued = 0;
      return ioctl(p.client, FIONREAD, &queued) == 0 && queued > 0;
    }));
    if (byClose) {
      ASSERT_TRUE(p.conn->Close());
    } else {
      cancel();
    }
    Result<size_t> n = written.get();
    ASSERT_FALSE(n);
    EXPECT_TRUE(errors::Is(n.error(), byClose ? ErrClosedConnection : ErrCanceled))
        << n.error().Message();
    cancel();
  }
}

}  // namespace
}  // namespace velto::proxy
