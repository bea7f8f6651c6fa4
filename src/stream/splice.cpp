#include "stream/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace velto::stream {

namespace {

// Up to this much moves per call; the pipe is made as large where the system allows it.
constexpr size_t kChunk = 256 * 1024;
// Empty pipes kept for the next burst of any relay.
constexpr size_t kKeptPipes = 32;

struct Pipe {
  int r = -1, w = -1;
  explicit operator bool() const { return r >= 0; }
};

class PipeStore {
 public:
  Pipe Take() {
    {
      std::lock_guard l(mu_);
      if (!free_.empty()) {
        Pipe p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
    return {fds[0], fds[1]};
  }
  // An empty pipe is kept; one that still holds bytes of a failed relay is closed.
  void Give(Pipe p, bool empty) {
    if (!p) return;
    if (empty) {
      std::lock_guard l(mu_);
      if (free_.size() < kKeptPipes) {
        free_.push_back(p);
        return;
      }
    }
    ::close(p.r);
    ::close(p.w);
  }

 private:
  std::mutex mu_;
  std::vector<Pipe> free_;
};

PipeStore& Pipes() {
  static PipeStore* s = new PipeStore();  // process-wide, never destroyed
  return *s;
}

Error Errno(int e) { return Error::FromCode(std::error_code(e, std::generic_category())); }

void MakeNonBlocking(int fd) {
  // The pipe-to-socket half honours only the socket's own flag.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A splice into a socket whose sending side is shut raises SIGPIPE (the call takes no
// MSG_NOSIGNAL), which would end the process: the signal is held back for the call and taken
// when the call failed with EPIPE, so the failure is only the error, as for a send.
ssize_t SpliceIntoSocket(int pipe_r, int fd, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  (void)::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t put = ::splice(pipe_r, nullptr, fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int saved = errno;
  if (put < 0 && saved == EPIPE) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return put;
}

}  // namespace

boost::asio::awaitable<SpliceResult> SpliceCopy(Context ctx, TCPConn& from, TCPConn& to) {
  SpliceResult res;
  MakeNonBlocking(from.fd_);
  MakeNonBlocking(to.fd_);
  Pipe pipe;
  size_t held = 0;  // bytes in the pipe, read from `from` and not yet written into `to`
  for (;;) {
    if (from.closed_.load() || to.closed_.load()) {
      res.err = ErrClosedConnection;
      break;
    }
    if (Error e = ctx.Err()) {
      res.err = e;
      break;
    }
    if (!pipe) {
      pipe = Pipes().Take();
      if (!pipe) {
        res.err = ErrSpliceUnavailable;
        break;
      }
    }
    const ssize_t got =
        ::splice(from.fd_, nullptr, pipe.w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) {
      res.err = from.MapError(ErrEOF);
      break;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        res.err = from.MapError(Errno(errno));
        break;
      }
      // Nothing to read: the pipe, empty, goes back while the source is silent.
      Pipes().Give(pipe, true);
      pipe = {};
      if (Status st = co_await from.WaitReadable(ctx); !st) {
        res.err = st.error();
        break;
      }
      continue;
    }
    held = static_cast<size_t>(got);
    while (held > 0) {
      const ssize_t put = SpliceIntoSocket(pipe.r, to.fd_, held);
      if (put > 0) {
        held -= static_cast<size_t>(put);
        res.n += put;
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Status st = co_await to.WaitWritable(ctx); !st) {
          res.err = st.error();
          break;
        }
        if (to.closed_.load()) {
          res.err = ErrClosedConnection;
          break;
        }
        continue;
      }
      res.err = to.MapError(put < 0 ? Errno(errno) : Errno(EPIPE));
      break;
    }
    if (res.err) break;
  }
  Pipes().Give(pipe, held == 0);
  co_return res;
}

}  // namespace velto::stream
