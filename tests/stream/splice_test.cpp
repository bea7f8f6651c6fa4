// One direction of a socket-to-socket relay moved in the kernel: every byte arrives in order up
// to the end of the stream, a destination that can take no more fails as a send would (never by
// a signal that ends the process), a close ends a waiting copy, and idle copies hold no pipe.
#include "stream/splice.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/io_loop.h"
#include "support/wait.h"

namespace velto::stream {
namespace {

namespace asio = boost::asio;

// A connected pair: the accepted side as a TCPConn, the other end's descriptor.
struct Pair {
  std::shared_ptr<TCPConn> conn;
  int peer = -1;
  Pair() = default;
  Pair(Pair&& o) noexcept : conn(std::move(o.conn)), peer(std::exchange(o.peer, -1)) {}
  Pair(const Pair&) = delete;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

Pair Connect(velto::testing::IoLoop& loop, int peer_rcvbuf = 0) {
  asio::ip::tcp::acceptor acceptor(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  Pair p;
  p.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer_rcvbuf > 0) {
    ::setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &peer_rcvbuf, sizeof peer_rcvbuf);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(acceptor.local_endpoint().port());
  EXPECT_EQ(::connect(p.peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p.conn = std::make_shared<TCPConn>(acceptor.accept());
  return p;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) n++;
    ::closedir(d);
  }
  return n;
}

TEST(SpliceCopyTest, MovesEveryByteInOrderUntilTheEndOfStream) {
  velto::testing::IoLoop loop;
  Pair in = Connect(loop);
  // A small window at the far end makes the copy wait for room again and again.
  Pair out = Connect(loop, 16 * 1024);
  std::string sent(8 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>((i * 2654435761u) >> 13);

  auto copy = loop.Start(SpliceCopy(Context::Background(), *in.conn, *out.conn));
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size();) {
      ssize_t n = ::send(in.peer, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(in.peer, SHUT_WR);
  });
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(out.peer, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
  });
  writer.join();
  SpliceResult r = copy.get();
  EXPECT_TRUE(errors::Is(r.err, ErrEOF)) << r.err.Message();
  EXPECT_EQ(r.n, static_cast<int64_t>(sent.size()));
  // The copy leaves the destination open: its owner half-closes it.
  (void)out.conn->CloseWrite();
  reader.join();
  EXPECT_TRUE(got == sent) << "received " << got.size() << " of " << sent.size() << " bytes";
}

TEST(SpliceCopyTest, ADestinationThatTakesNoMoreFailsWithoutEndingTheProcess) {
  // The daemon keeps SIGPIPE's default action: a signal raised by the copy would end it.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  velto::testing::IoLoop loop;
  struct Case {
    const char* where;
    bool reset_by_peer;  // else its own sending side shut
  };
  for (const Case& c : {Case{"own side shut", false}, Case{"reset by the peer", true}}) {
    SCOPED_TRACE(c.where);
    Pair in = Connect(loop);
    Pair out = Connect(loop);
    if (c.reset_by_peer) {
      linger l{1, 0};
      ::setsockopt(out.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(out.peer);
      out.peer = -1;
      // The reset has arrived once a read sees it.
      std::vector<uint8_t> b(1);
      Result<size_t> n = loop.Run(out.conn->Read(Context::Background(), b));
      ASSERT_FALSE(n);
    } else {
      ASSERT_TRUE(out.conn->CloseWrite());
    }
    const std::string data(256 * 1024, 'x');
    ASSERT_EQ(::send(in.peer, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
    SpliceResult r = loop.Run(SpliceCopy(Context::Background(), *in.conn, *out.conn));
    ASSERT_TRUE(r.err);
    const int code = errors::CodeOf(r.err).value();
    EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << r.err.Message();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(SpliceCopyTest, CloseEndsAWaitingCopy) {
  velto::testing::IoLoop loop;
  struct Case {
    const char* where;
    bool close_source;  // waiting for input; else waiting for room in a full destination
  };
  for (const Case& c : {Case{"waiting for input", true}, Case{"waiting for room", false}}) {
    SCOPED_TRACE(c.where);
    Pair in = Connect(loop);
    Pair out = Connect(loop, 4096);
    std::atomic<bool> stop{false};
    std::thread writer;
    if (!c.close_source) {
      // Bytes the far end never reads: the copy ends up waiting for room.
      writer = std::thread([&] {
        std::vector<char> chunk(1 << 16, 'y');
        while (!stop.load() && ::send(in.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
      });
    }
    auto copy = loop.Start(SpliceCopy(Context::Background(), *in.conn, *out.conn));
    if (!c.close_source) {
      // The source's bytes pile up behind the stalled copy, in its writer's send queue.
      ASSERT_TRUE(velto::testing::Eventually([&] {
        int queued = 0;
        return ::ioctl(in.peer, SIOCOUTQ, &queued) == 0 && queued > 64 * 1024;
      }));
    }
    (void)(c.close_source ? in.conn : out.conn)->Close();
    SpliceResult r = copy.get();
    EXPECT_TRUE(errors::Is(r.err, ErrClosedConnection)) << r.err.Message();
    stop = true;
    if (writer.joinable()) {
      ::shutdown(in.peer, SHUT_RDWR);
      writer.join();
    }
  }
}

TEST(SpliceCopyTest, IdleCopiesHoldNoPipe) {
  velto::testing::IoLoop loop;
  constexpr int kCopies = 100;
  std::vector<Pair> ins, outs;
  ins.reserve(kCopies);
  outs.reserve(kCopies);
  for (int i = 0; i < kCopies; i++) {
    ins.push_back(Connect(loop));
    outs.push_back(Connect(loop));
  }
  const int before = OpenDescriptors();
  std::vector<std::future<SpliceResult>> copies;
  for (int i = 0; i < kCopies; i++) {
    copies.push_back(loop.Start(SpliceCopy(Context::Background(), *ins[i].conn, *outs[i].conn)));
  }
  // One burst through every copy; each then waits for its silent source.
  for (int i = 0; i < kCopies; i++) {
    ASSERT_EQ(::send(ins[i].peer, "burst", 5, MSG_NOSIGNAL), 5);
    char b[5];
    ASSERT_EQ(::recv(outs[i].peer, b, sizeof b, MSG_WAITALL), 5);
  }
  // At most the store's few kept pipes, whatever the number of idle copies.
  EXPECT_LE(OpenDescriptors(), before + 2 * 32);
  for (int i = 0; i < kCopies; i++) ::shutdown(ins[i].peer, SHUT_WR);
  for (auto& c : copies) {
    SpliceResult r = c.get();
    EXPECT_TRUE(errors::Is(r.err, ErrEOF)) << r.err.Message();
    EXPECT_EQ(r.n, 5);
  }
}

}  // namespace
}  // namespace velto::stream
