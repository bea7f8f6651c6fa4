/*
 * Sends service manager notifications to a real Unix datagram socket and compares the bytes that
 * arrive, then covers the parsing around them. Receiver binds first, through the same
 * ResolveSocketAddr that is under test, and the Notify calls then send to that name. An empty
 * Socket means notifications are off, which counts as success. The watchdog and address parsers
 * are checked from tables of inputs, with error messages compared as exact text.
 */
#include "systemd/notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velto::notify {
namespace {

// A SOCK_DGRAM receiver at a path or, with a name starting "@", an abstract address.
class Receiver {
 public:
  // Uses EXPECT_ because gtest's fatal ASSERT_ macros cannot be used in a constructor.
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Result<UnixAddr> a = ResolveSocketAddr(name);
    EXPECT_TRUE(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a->addr), a->len), 0)
        << std::strerror(errno);
  }
  ~Receiver() { ::close(fd_); }
  // Blocks until a datagram arrives, so call it only after a send that succeeded. One recv returns
  // one whole datagram, which lets a caller compare the exact message; a receive error gives an
  // empty string.
  std::string Read() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  // Nothing waiting (checked without blocking).
  bool Empty() {
    // A waiting datagram is consumed by this one-byte read and the rest of it is lost, so Read
    // cannot return it afterwards.
    char b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) < 0;
  }

 private:
  int fd_ = -1;
};

TEST(NotifyReady, ExactDatagramOnPathAndAbstractSockets) {
  velto::testing::TempDir dir;
  std::string path = (dir / "notify.sock").string();
  // Abstract names are shared by the whole network namespace, so the pid keeps parallel runs
  // apart.
  std::string abstract = "@velto-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    Receiver r(name);
    // ASSERT_ matters here: had nothing been sent, Read below would block.
    ASSERT_TRUE(NotifyReady(Notifier{name}, 4321)) << name;
    EXPECT_EQ(r.Read(), "READY=1\nMAINPID=4321\nSTATUS=running pid=4321") << name;
  }
}

TEST(NotifyReady, OffSendsNothingAndInvalidPid) {
  velto::testing::TempDir dir;
  std::string path = (dir / "notify.sock").string();
  Receiver r(path);
  // Unset, empty and blank values must all give an empty Socket.
  for (const char* v : {static_cast<const char*>(nullptr), "", "   \t"}) {
    if (v == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", v, 1);
    }
    Notifier n = NewFromEnv();
    EXPECT_EQ(n.Socket, "");
    EXPECT_TRUE(NotifyReady(n, 0)) << "an unset socket checks nothing, not even the pid";
  }
  ::setenv("NOTIFY_SOCKET", ("  " + path + " ").c_str(), 1);
  EXPECT_EQ(NewFromEnv().Socket, path);
  ::unsetenv("NOTIFY_SOCKET");
  // With a socket set the pid does matter: 0 is refused before anything is sent, which the Empty
  // check confirms.
  Status st = NotifyReady(Notifier{path}, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid pid 0");
  EXPECT_TRUE(r.Empty());
}

TEST(NotifyWatchdog, ExactDatagram) {
  velto::testing::TempDir dir;
  std::string path = (dir / "notify.sock").string();
  Receiver r(path);
  ASSERT_TRUE(NotifyWatchdog(Notifier{path}));
  EXPECT_EQ(r.Read(), "WATCHDOG=1");
  EXPECT_TRUE(NotifyWatchdog(Notifier{}));
  EXPECT_TRUE(r.Empty());
}

TEST(ParseWatchdog, IntervalForThisProcessOnly) {
  using std::chrono::microseconds;
  // A non-empty error means parsing must fail. An empty error with nullopt means success with no
  // watchdog for this process.
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<Duration> want;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt, ""},
      {nullptr, "77", std::nullopt, ""},
      {"30000000", nullptr, microseconds(30000000), ""},
      {"30000000", "77", microseconds(30000000), ""},
      {"30000000", "78", std::nullopt, ""},  // inherited from a parent the manager watches
      {"0", nullptr, std::nullopt, ""},
      {"1", "77", microseconds(1), ""},
      {"", nullptr, std::nullopt, "invalid WATCHDOG_USEC \"\""},
      {"-5", nullptr, std::nullopt, "invalid WATCHDOG_USEC \"-5\""},
      {" 30", nullptr, std::nullopt, "invalid WATCHDOG_USEC \" 30\""},
      {"30s", nullptr, std::nullopt, "invalid WATCHDOG_USEC \"30s\""},
      {"99999999999999999999", nullptr, std::nullopt,
       "invalid WATCHDOG_USEC \"99999999999999999999\""},
      {"30000000", "abc", std::nullopt, "invalid WATCHDOG_PID \"abc\""},
      {"30000000", "0", std::nullopt, "invalid WATCHDOG_PID \"0\""},
  };
  for (const Case& c : cases) {
    std::string where =
        std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)");
    // 77 plays this process's own pid, so "30000000" with pid "77" gives 30 seconds, while pid
    // "78" gives no interval and no error.
    Result<std::optional<Duration>> got = ParseWatchdog(c.usec, c.pid, 77);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().Message(), c.error) << where;
      continue;
    }
    ASSERT_TRUE(got) << where << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << where;
  }
}

TEST(ResolveSocketAddr, Texts) {
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"", "NOTIFY_SOCKET is empty"},
      {"@", "NOTIFY_SOCKET abstract socket is empty"},
      {"relative/path", "NOTIFY_SOCKET must start with '/' or '@': \"relative/path\""},
      {"x\n", "NOTIFY_SOCKET must start with '/' or '@': \"x\\n\""},
      {"/" + std::string(200, 'a'), ""},
  };
  for (const Case& c : cases) {
    Result<UnixAddr> a = ResolveSocketAddr(c.name);
    ASSERT_FALSE(a) << "where: " << c.name;
    // The 201-character path has no expected text: it does not fit in sun_path, and only the
    // refusal is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(a.error().Message(), c.error) << "where: " << c.name;
    }
  }
  Result<UnixAddr> abs = ResolveSocketAddr("@name");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->addr.sun_path[0], '\0');
  // The length is explicit because an abstract name follows a leading NUL and is not a C string.
  EXPECT_EQ(std::string(abs->addr.sun_path + 1, 4), "name");
}

TEST(NotifyState, DialFailureReturned) {
  velto::testing::TempDir dir;
  Status st = NotifyState(Notifier{(dir / "absent.sock").string()}, {"READY=1"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no such file or directory"), std::string::npos)
      << st.error().Message();
}

}  // namespace
}  // namespace velto::notify
