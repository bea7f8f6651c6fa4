#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velto::app {

namespace {

std::atomic<int> g_signal_pipe{-1};

void onSignal(int) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    char b = 's';
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const Context& parent) {
  auto [c, cancel] = Context::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no signals then, only the parent
  g_signal_pipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &saved_int_);
  ::sigaction(SIGTERM, &sa, &saved_term_);
  watcher_ = std::thread([fd = pipe_[0], cancel = cancel_] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char b = 0;
      ssize_t n = ::read(fd, &b, 1);
      if (n == 1 && b == 's') cancel();
      if (n == 1 && b == 'q') return;
      if (n == 0) return;
    }
  });
}

SignalContext::~SignalContext() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGINT, &saved_int_, nullptr);
  ::sigaction(SIGTERM, &saved_term_, nullptr);
  g_signal_pipe.store(-1);
  char q = 'q';
  (void)!::write(pipe_[1], &q, 1);
  watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace velto::app
