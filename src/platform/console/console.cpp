#include "platform/console/console.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/format.h"

namespace velto::console {
namespace {

// The one active raw mode, as the signal handler needs it: plain globals, since the handler may
// touch nothing else.
struct termios gSaved {};
int gFd = -1;
volatile sig_atomic_t gActive = 0;

constexpr int kRestoringSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gPrevious[3]{};
bool gInstalled[3] = {false, false, false};

// Modes change with TCSADRAIN, never TCSAFLUSH: keys typed ahead of the next prompt must stay.
void restoreAndReraise(int sig) {
  if (gActive != 0) {
    tcsetattr(gFd, TCSADRAIN, &gSaved);
    gActive = 0;
  }
  for (int i = 0; i < 3; ++i) {
    if (kRestoringSignals[i] == sig && gInstalled[i]) {
      sigaction(sig, &gPrevious[i], nullptr);
      gInstalled[i] = false;
    }
  }
  // Delivered once this handler returns, with the disposition the process had before.
  raise(sig);
}

void installHandlers() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction current {};
    if (sigaction(kRestoringSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;  // the signal cannot end the process
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    if (sigaction(kRestoringSignals[i], &sa, &gPrevious[i]) == 0) gInstalled[i] = true;
  }
}

void removeHandlers() {
  for (int i = 0; i < 3; ++i) {
    if (gInstalled[i]) sigaction(kRestoringSignals[i], &gPrevious[i], nullptr);
    gInstalled[i] = false;
  }
}

Error errnoError(std::string_view what) {
  return errors::Errorf("%s: %s", what, std::strerror(errno));
}

}  // namespace

Result<RawMode> RawMode::Enable(int fd) {
  if (gActive != 0) return Fail(errors::New("raw mode is already active"));
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) return Fail(errnoError("get terminal mode"));
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  gSaved = saved;
  gFd = fd;
  gActive = 1;
  installHandlers();
  if (tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    Error err = errnoError("set raw mode");
    gActive = 0;
    removeHandlers();
    return Fail(err);
  }
  return RawMode(fd);
}

RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawMode::~RawMode() { Restore(); }

void RawMode::Restore() {
  if (fd_ < 0) return;
  if (gActive != 0) {
    // Blocked while the mode goes back, so a signal cannot restore a half-restored state.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : kRestoringSignals) sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &old);
    tcsetattr(fd_, TCSADRAIN, &gSaved);
    gActive = 0;
    removeHandlers();
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  fd_ = -1;
}

Result<int> Width(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return Fail(errnoError("console width"));
  if (ws.ws_col == 0) return Fail(errors::New("console width: unknown"));
  return static_cast<int>(ws.ws_col);
}

Result<uint8_t> ReadByte(int fd) {
  for (;;) {
    uint8_t b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0) return Fail(ErrEOF);
    if (errno != EINTR) return Fail(errnoError("read console"));
  }
}

int TimeoutMillis(int64_t timeout_ns) {
  int64_t ms = timeout_ns / 1'000'000;
  if (ms == 0 && timeout_ns > 0) ms = 1;
  if (ms < 0) ms = 0;
  if (ms > 1'000'000'000) ms = 1'000'000'000;
  return static_cast<int>(ms);
}

Result<uint8_t> ReadByteWithTimeout(int fd, int64_t timeout_ns) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int rc;
  do {
    rc = ::poll(&p, 1, TimeoutMillis(timeout_ns));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(errnoError("wait for input"));
  if (rc == 0) return Fail(ErrReadTimeout);
  return ReadByte(fd);
}

Result<std::string> ReadPassword(int fd) {
  // Raw, so that Ctrl-C is a key here too: a signal that ended the process while echo is off
  // would leave the terminal without echo. Without a terminal the bytes are read as they come.
  std::optional<RawMode> raw;
  if (auto r = RawMode::Enable(fd)) raw.emplace(std::move(*r));
  std::string line;
  for (;;) {
    auto b = ReadByte(fd);
    if (!b) {
      if (errors::Is(b.error(), ErrEOF) && !line.empty()) return line;
      return Fail(b.error());
    }
    switch (*b) {
      case '\n':
      case '\r':
        return line;
      case 0x03:
        return Fail(ErrInterrupted);
      case 0x04:
        if (line.empty()) return Fail(ErrEOF);
        continue;
      case 0x08:
      case 0x7F:
        if (!line.empty()) line.pop_back();
        continue;
      default:
        line.push_back(static_cast<char>(*b));
    }
  }
}

bool VTOutput(int fd) {
  if (isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace velto::console
