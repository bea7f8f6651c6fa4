// The client connection as a stream session sees it: the rewritten header first, then what the
// handshake's reader had read ahead, then the client's later bytes, cut at the end of the body;
// over a socket it waits for the client without holding a buffer.
#include "proxy/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "stream/pooled_read.h"
#include "support/io_loop.h"

namespace velto::proxy {
namespace {

namespace asio = boost::asio;

std::vector<uint8_t> AsBytes(std::string_view s) { return {s.begin(), s.end()}; }

// The texts of successive reads until one fails; the failure.
struct Reads {
  std::vector<std::string> texts;
  Error end;
};

TEST(PrefixedConnTest, OverASocketWaitsWithoutABufferAndEndsWithTheBody) {
  velto::testing::IoLoop loop;
  asio::ip::tcp::acceptor acceptor(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(acceptor.local_endpoint().port());
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto conn = std::make_shared<TCPConn>(acceptor.accept());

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
  close(client);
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

}  // namespace
}  // namespace velto::proxy
