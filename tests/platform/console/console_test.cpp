// Raw mode on a real pseudo-terminal: set, restored on return and when a signal ends the
// process; the timed read on a silent pipe; the read without echo.
#include "platform/console/console.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "support/wait.h"

namespace velto::console {
namespace {

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  termios mode() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t;
  }
};

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(RawMode, SetWithOutputProcessingAndRestored) {
  Pty pty;
  const termios before = pty.mode();
  {
    auto raw = RawMode::Enable(pty.slave);
    ASSERT_TRUE(raw) << raw.error().Message();
    termios t = pty.mode();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & IXON, 0u);
    EXPECT_EQ(t.c_oflag, before.c_oflag);  // output processing stays
    // Only one raw mode at a time.
    EXPECT_FALSE(RawMode::Enable(pty.slave));
    // Ctrl-C arrives as a byte, not as a signal.
    ASSERT_EQ(write(pty.master, "\x03", 1), 1);
    auto b = ReadByte(pty.slave);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, 0x03);
  }
  EXPECT_TRUE(sameMode(pty.mode(), before));
  EXPECT_FALSE(RawMode::Enable(-1));
  // A failed enable leaves nothing active.
  auto again = RawMode::Enable(pty.slave);
  EXPECT_TRUE(again);
}

// A child in raw mode blocked in a read, ended by the signal: the terminal it leaves behind is
// in its saved mode, and the child died of the signal itself.
TEST(RawMode, RestoredWhenASignalEndsTheProcess) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    Pty pty;
    const termios before = pty.mode();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(sig, SIG_DFL);
      auto raw = RawMode::Enable(pty.slave);
      if (!raw) _exit(3);
      (void)!write(ready[1], "r", 1);
      (void)ReadByte(pty.slave);
      _exit(4);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(pty.mode().c_lflag & ICANON, 0u) << sig;
    kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " status " << status;
    EXPECT_TRUE(sameMode(pty.mode(), before)) << sig;
    close(ready[0]);
    close(ready[1]);
  }
}

TEST(TimedRead, SilentPipeTimesOutAfterTheTimeout) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto start = std::chrono::steady_clock::now();
  auto b = ReadByteWithTimeout(p[0], 60'000'000);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), ErrReadTimeout)) << b.error().Message();
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  ASSERT_EQ(write(p[1], "x", 1), 1);
  b = ReadByteWithTimeout(p[0], 60'000'000);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 'x');
  close(p[1]);
  b = ReadByteWithTimeout(p[0], 60'000'000);
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), ErrEOF));
  close(p[0]);
}

TEST(TimedRead, TimeoutInWholeMilliseconds) {
  EXPECT_EQ(TimeoutMillis(60'000'000), 60);
  EXPECT_EQ(TimeoutMillis(1), 1);
  EXPECT_EQ(TimeoutMillis(999'999), 1);
  EXPECT_EQ(TimeoutMillis(1'999'999), 1);
  EXPECT_EQ(TimeoutMillis(0), 0);
  EXPECT_EQ(TimeoutMillis(-5), 0);
}

TEST(Password, ReadWithoutEchoAndEchoBack) {
  Pty pty;
  const termios before = pty.mode();
  // The keys are typed once echo is off, as a user types after the prompt.
  Result<std::string> pw = Fail(errors::New("not read"));
  std::thread reader([&] { pw = ReadPassword(pty.slave); });
  ASSERT_TRUE(velto::testing::Eventually([&] { return (pty.mode().c_lflag & ECHO) == 0; }));
  ASSERT_EQ(write(pty.master, " p\x7fw \n", 6), 6);
  reader.join();
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(*pw, " w ");
  EXPECT_TRUE(sameMode(pty.mode(), before));
  // Nothing was echoed back to the terminal.
  char buf[64];
  struct timeval tv {
    0, 0
  };
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(pty.master, &fds);
  EXPECT_EQ(select(pty.master + 1, &fds, nullptr, nullptr, &tv), 0) << read(pty.master, buf, 64);

  // Ctrl-C is a key, not a signal that would leave echo off.
  std::thread cancel([&] { pw = ReadPassword(pty.slave); });
  ASSERT_TRUE(velto::testing::Eventually([&] { return (pty.mode().c_lflag & ECHO) == 0; }));
  ASSERT_EQ(write(pty.master, "ab\x03", 3), 3);
  cancel.join();
  ASSERT_FALSE(pw);
  EXPECT_TRUE(errors::Is(pw.error(), ErrInterrupted));
  EXPECT_TRUE(sameMode(pty.mode(), before));
}

TEST(Width, OfAPtyAndOfNoTerminal) {
  Pty pty;
  struct winsize ws {};
  ws.ws_col = 77;
  ws.ws_row = 20;
  ASSERT_EQ(ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  auto w = Width(pty.slave);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 77);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(Width(p[0]));
  EXPECT_FALSE(VTOutput(p[1]));
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace velto::console
