/*
 * Exercises Unix stream sockets from both ends: who may take a socket path, when a socket file is
 * replaced or removed, how long a path may be, what a connection tells about its peer, and how a
 * dial behaves when the server is absent or busy. Most listener checks end with a plain client
 * connecting, since an existing file alone doesn't prove that something still listens. Dials are
 * coroutines, run on an IoLoop with their result taken out afterwards. The retry test uses a
 * FakeClock, so its delays pass only when the test advances them.
 */
#include "platform/pipe/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "base/clock.h"
#include "support/io_loop.h"
#include "support/test_support.h"
#include "support/unix_socket.h"

namespace velto::pipe {
namespace {

using velto::testing::TempDir;

// Dial's error, or an empty one when it connected (a socket cannot travel through a future).
Error DialError(velto::testing::IoLoop& loop, std::string path) {
  return loop.Run(
      [](boost::asio::any_io_executor ex, std::string path) -> boost::asio::awaitable<Error> {
        auto r = co_await Dial(Context::Background(), ex, SystemClock::Default(), path);
        co_return r ? Error() : r.error();
      }(loop.executor(), path));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  // lstat above looks at the path itself and doesn't follow a link.
  return st.st_mode & 07777;
}

// A listener outside this library: no lock, as another program's would be.
int ForeignListen(const std::string& path, int backlog = 8) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed structure supplies the terminating null byte, so the path must be shorter than
  // sun_path.
  std::memcpy(a.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

TEST(Listen, ModesAndCloseRemovesTheSocket) {
  TempDir dir;
  // 0666 is the telling case: a common umask of 022 would leave 0644 if the mode were only what
  // bind gives. The second round reuses the path, so it also needs the first Close to have
  // released it.
  for (mode_t mode : {mode_t{0666}, mode_t{0600}}) {
    std::string path = (dir / "control.sock").string();
    Result<Listener> l = Listen(path, mode);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(ModeOf(path), mode);
    int c = velto::testing::ConnectUnix(path);
    EXPECT_GE(c, 0);
    ::close(c);
    l->Close();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(Listen, SecondListenerRefusedAndFirstKeepsItsSocket) {
  TempDir dir;
  std::string path = (dir / "control.sock").string();
  Result<Listener> first = Listen(path, 0600);
  ASSERT_TRUE(first);
  Result<Listener> second = Listen(path, 0600);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrAddressInUse)) << second.error().Message();
  // Being refused is not enough: the second attempt must not have unlinked or replaced the first
  // one's socket file on its way.
  int c = velto::testing::ConnectUnix(path);
  EXPECT_GE(c, 0) << "the first listener lost its socket";
  ::close(c);
}

TEST(Listen, StartedTogetherOneWinsAndKeepsItsSocket) {
  TempDir dir;
  std::string path = (dir / "control.sock").string();
  // The outcome depends on how the threads interleave, so the race is run repeatedly on the same
  // path.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go{false};
    // Both results start as failures and are overwritten by the threads; they are read only after
    // the joins.
    Result<Listener> a = Fail(Error::New("unset")), b = Fail(Error::New("unset"));
    std::thread ta([&] {
      while (!go) {
      }
      a = Listen(path, 0600);
    });
    std::thread tb([&] {
      while (!go) {
      }
      b = Listen(path, 0600);
    });
    go = true;
    ta.join();
    tb.join();
    // Compares success with success: exactly one of the two must hold a listener, so two winners
    // and two losers both fail.
    ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
    int c = velto::testing::ConnectUnix(path);
    EXPECT_GE(c, 0) << "round " << round << ": the winner's socket was removed";
    ::close(c);
  }
}

TEST(Listen, StaleSocketReplacedForeignListenerAndOtherFilesKept) {
  TempDir dir;
  std::string path = (dir / "control.sock").string();
  // A listener that died: its socket file stays, nothing accepts on it.
  ::close(ForeignListen(path));
  // Closing a Unix socket leaves its file behind; this confirms that the stale case really exists
  // before it is tested.
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    // The inner scope ends this listener before ForeignListen binds the same path again. bind
    // fails on an existing file, so the socket must be gone by then.
    Result<Listener> l = Listen(path, 0600);
    ASSERT_TRUE(l) << l.error().Message();
    int c = velto::testing::ConnectUnix(path);
    EXPECT_GE(c, 0);
    ::close(c);
  }

  // This server holds no lock, so the lock alone can't reveal it; Listen has to notice that the
  // socket is in use.
  int foreign = ForeignListen(path);
  Result<Listener> refused = Listen(path, 0600);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrAddressInUse));
  int c = velto::testing::ConnectUnix(path);
  EXPECT_GE(c, 0) << "the foreign listener lost its socket";
  ::close(c);
  ::close(foreign);
  ::unlink(path.c_str());

  velto::testing::WriteFile(path, "not a socket");
  Result<Listener> file = Listen(path, 0600);
  ASSERT_FALSE(file);
  EXPECT_EQ(velto::testing::ReadFile(path), "not a socket");
}

TEST(SocketPath, TooLongRefusedNeverTruncated) {
  // sun_path holds 108 bytes including the terminating null. One slash and 106 letters make 107,
  // the longest that fits; one letter more makes 108 and is refused.
  std::string fits = "/" + std::string(106, 'a');
  std::string too_long = "/" + std::string(107, 'a');
  EXPECT_TRUE(CheckSocketPath(fits));
  Status st = CheckSocketPath(too_long);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrPathTooLong));
  EXPECT_NE(st.error().Message().find("108 bytes, at most 107"), std::string::npos)
      << st.error().Message();
  Result<Listener> l = Listen(too_long, 0600);
  ASSERT_FALSE(l);
  EXPECT_TRUE(errors::Is(l.error(), ErrPathTooLong));

  velto::testing::IoLoop loop;
  Error dial = DialError(loop, too_long);
  EXPECT_TRUE(errors::Is(dial, ErrPathTooLong)) << dial.Message();
}

TEST(PeerCredentials, BothEnds) {
  TempDir dir;
  std::string path = (dir / "control.sock").string();
  Result<Listener> l = Listen(path, 0600);
  ASSERT_TRUE(l);
  int c = velto::testing::ConnectUnix(path);
  ASSERT_GE(c, 0);
  // The client is already connected and waits in the queue, so this returns at once.
  int s = ::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  Result<PeerCredentials> cred = PeerCredentialsOf(s);
  ASSERT_TRUE(cred) << cred.error().Message();
  // Client and server are the same process, so the peer's credentials must equal the test's own.
  EXPECT_EQ(cred->uid, ::getuid());
  EXPECT_EQ(cred->gid, ::getgid());
  EXPECT_EQ(cred->pid, ::getpid());
  // With size 0 getgroups only returns the count, which sizes the vector for the second call. Both
  // lists are sorted because their order carries no meaning.
  std::vector<gid_t> mine(::getgroups(0, nullptr));
  ::getgroups(static_cast<int>(mine.size()), mine.data());
  std::sort(mine.begin(), mine.end());
  std::vector<gid_t> seen = cred->groups;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, mine);
  ::close(s);
  ::close(c);
}

TEST(Dial, MissingSocketFailsAtOnce) {
  TempDir dir;
  std::string path = (dir / "none.sock").string();
  velto::testing::IoLoop loop;
  // A missing file is final, unlike the full queue in the next test. The text names the path and
  // the step that failed.
  EXPECT_EQ(DialError(loop, path).Message(),
            "dial unix " + path + ": connect: no such file or directory");
}

TEST(Dial, BusyQueueRetriedEvery10ms) {
  TempDir dir;
  std::string path = (dir / "busy.sock").string();
  // Even with a backlog of 0 Linux queues a connection before it refuses more, so the queue has to
  // be filled by hand.
  int lfd = ForeignListen(path, 0);
  // Fill the queue until the kernel refuses with EAGAIN.
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    // Must be non-blocking: a blocking connect would wait for room instead of failing with EAGAIN.
    int fd = velto::testing::ConnectUnix(path, /*nonblock=*/true);
    if (fd < 0) break;
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";

  // Declared before the loop and so destroyed after it, because the coroutine keeps a reference to
  // this clock.
  FakeClock clock;
  velto::testing::IoLoop loop;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The coroutine outlives this statement, so the lambda captures nothing: parameters taken by
  // value are copied into the coroutine's frame, while captures would die with the temporary
  // lambda.
  auto fut = boost::asio::co_spawn(
      boost::asio::make_strand(loop.executor()),
      [](Context ctx, boost::asio::any_io_executor ex, Clock& clock,
         std::string path) -> boost::asio::awaitable<bool> {
        auto r = co_await Dial(ctx, ex, clock, path);
        co_return r.has_value();
      }(ctx, loop.executor(), clock, path),
      boost::asio::use_future);
  // Wait until the dial has met the full queue and set its timer; time advanced earlier would not
  // count towards the delay. The attempts fall at 0 ms (full), 10 ms (still full) and 20 ms
  // (connects).
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Still busy after one retry: it waits again.
  clock.Advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Room in the queue: the next retry connects.
  int a = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(a, 0);
  ::close(a);
  clock.Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(fut.get());
  cancel();
  for (int fd : queued) ::close(fd);
  ::close(lfd);
}

}  // namespace
}  // namespace velto::pipe
