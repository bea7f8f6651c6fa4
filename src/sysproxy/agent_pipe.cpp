// The agent's nudge socket: a Unix socket in the user's runtime folder, mode 0600, on which the
// daemon writes one line "reconcile_now [reason]\n" and closes. The socket's mode keeps other
// users out; the peer's uid (SO_PEERCRED), checked before anything is read, keeps out whoever
// could still reach it. The agent never writes on it.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/unicode.h"
#include "base/worker_group.h"
#include "platform/pipe/pipe.h"
#include "sysproxy/agent.h"

namespace velto::sysproxy {

namespace {

constexpr auto kPipeIOLimit = std::chrono::seconds(2);
constexpr auto kConnectRetry = std::chrono::milliseconds(10);

Error osError(std::string_view op, int err = errno) {
  return Error::FromCode(std::error_code(err, std::generic_category()), std::string(op));
}

// Milliseconds left before deadline, at least 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<std::string> parseUserAgentNudge(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty() && words.size() < 2) {
    const size_t start = line.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = line.find_first_of(" \t\r\n\v\f");
    words.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (words.empty() || words[0] != "reconcile_now") return std::nullopt;
  return std::string(words.size() > 1 ? words[1] : "agent-pipe");
}

struct windowsSystemProxyUserAgentPipe::listenerHolder {
  pipe::Listener listener;
};

struct windowsSystemProxyUserAgentPipe::stopEvent {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~stopEvent() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

std::string userAgentPipeName(std::string_view sid) {
  return "velto-user-agent-" + std::string(sid);
}

std::string userAgentPipePath(std::string_view runtime_root, std::string_view sid) {
  const char* own = std::getenv("XDG_RUNTIME_DIR");
  if (own != nullptr && *own != '\0' && sid == std::to_string(::getuid())) {
    return (std::filesystem::path(own) / userAgentPipeName(sid)).native();
  }
  return (std::filesystem::path(runtime_root) / std::string(sid) / userAgentPipeName(sid)).native();
}

Result<std::unique_ptr<windowsSystemProxyUserAgentPipe>> startWindowsSystemProxyUserAgentPipe(
    const Context& ctx, std::string path, uid_t owner, LogFunc log) {
  std::unique_ptr<windowsSystemProxyUserAgentPipe> p(new windowsSystemProxyUserAgentPipe());
  p->path_ = std::move(path);
  p->owner_ = owner;
  p->log_ = log ? std::move(log) : [](std::string_view, std::string_view) {};
  Result<pipe::Listener> l = pipe::Listen(p->path_, 0600);
  if (!l) return Fail(errors::Errorf("listen user-agent pipe: %w", l.error()));
  p->listener_ = std::make_unique<windowsSystemProxyUserAgentPipe::listenerHolder>(
      windowsSystemProxyUserAgentPipe::listenerHolder{std::move(*l)});
  p->listen_ = p->listener_->listener.fd();
  p->stop_ = std::make_shared<windowsSystemProxyUserAgentPipe::stopEvent>();
  if (p->stop_->fd < 0) {
    return Fail(errors::Errorf("listen user-agent pipe: %w", osError("eventfd")));
  }
  p->group_ = std::make_unique<WorkerGroup>();
  windowsSystemProxyUserAgentPipe* self = p.get();
  // The end of the agent's context closes the listener, as the accept task's companion does.
  p->onCancel_ = ctx.OnCancel([stop = p->stop_] { stop->Signal(); });
  p->group_->Go("user-agent pipe accept", [self](const Context&) { self->accept(); });
  return p;
}

void windowsSystemProxyUserAgentPipe::accept() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_->fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    if (!group_->Go("user-agent pipe connection", [this, fd](const Context&) { handle(fd); })) {
      ::close(fd);
    }
  }
  // The queue ends with the accept task; Next then drains what is left.
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void windowsSystemProxyUserAgentPipe::handle(int fd) {
  auto done = [&] {
    ::close(fd);
    std::lock_guard lk(mu_);
    ++handled_;
    cv_.notify_all();
  };
  Result<pipe::PeerCredentials> peer = pipe::PeerCredentialsOf(fd);
  if (!peer || (peer->uid != owner_ && peer->uid != 0)) {
    log_("WARN", peer ? Sprintf("system proxy user-agent refused a nudge from uid=%d",
                                static_cast<int>(peer->uid))
                      : Sprintf("system proxy user-agent refused a nudge: %v", peer.error()));
    done();
    return;
  }
  // One read of at most 128 bytes within 2 s; a slow or silent client is dropped.
  char buf[kLineBytes];
  ssize_t n = -1;
  const auto deadline = std::chrono::steady_clock::now() + kPipeIOLimit;
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    const int left = msLeft(deadline);
    const int rc = ::poll(&pf, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (n > 0) {
    if (std::optional<std::string> reason =
            parseUserAgentNudge(std::string_view(buf, static_cast<size_t>(n)))) {
      std::lock_guard lk(mu_);
      // A full queue drops the reason: the reconciles already waiting will see the same state.
      if (reasons_.size() < kQueue) reasons_.push_back(std::move(*reason));
      cv_.notify_all();
    }
  }
  done();
}

std::optional<std::string> windowsSystemProxyUserAgentPipe::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !reasons_.empty() || closed_; });
  if (reasons_.empty()) return std::nullopt;
  std::string r = std::move(reasons_.front());
  reasons_.pop_front();
  return r;
}

size_t windowsSystemProxyUserAgentPipe::Queued() {
  std::lock_guard lk(mu_);
  return reasons_.size();
}

uint64_t windowsSystemProxyUserAgentPipe::Handled() {
  std::lock_guard lk(mu_);
  return handled_;
}

void windowsSystemProxyUserAgentPipe::Close() {
  std::call_once(closeOnce_, [this] {
    onCancel_.Stop();
    if (stop_) stop_->Signal();
    if (group_) {
      group_->StopAdmitting();
      group_->Wait();
    }
    if (listener_) listener_->listener.Close();
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  });
}

windowsSystemProxyUserAgentPipe::~windowsSystemProxyUserAgentPipe() { Close(); }

Status nudgeWindowsSystemProxyUserAgent(const Context& ctx, const std::string& path,
                                        std::string_view sid, std::string_view reason_in) {
  if (Status st = pipe::CheckSocketPath(path); !st) return st;
  const std::string sid_text = unicode::TrimSpace(sid);
  uid_t user = 0;
  if (auto [end, ec] = std::from_chars(sid_text.data(), sid_text.data() + sid_text.size(), user);
      sid_text.empty() || ec != std::errc() || end != sid_text.data() + sid_text.size()) {
    return Fail(errors::Errorf("invalid SID %q", sid));
  }
  const auto deadline = std::chrono::steady_clock::now() + kPipeIOLimit;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(osError("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // A listener whose queue is full answers EAGAIN; it is tried again until the limit.
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      ::close(fd);
      return Fail(osError("dial unix " + path, err));
    }
    if (Error e = ctx.Err()) {
      ::close(fd);
      return Fail(e);
    }
    if (msLeft(deadline) == 0) {
      ::close(fd);
      return Fail(errors::Errorf("dial unix %s: %w", path, ErrDeadlineExceeded));
    }
    ctx.WaitFor(kConnectRetry);
  }
  // Whoever listens on the path hears the line: it must be the user's agent (or root), not a
  // process of another account that took the path while the agent was away.
  Result<pipe::PeerCredentials> peer = pipe::PeerCredentialsOf(fd);
  if (!peer || (peer->uid != user && peer->uid != 0)) {
    ::close(fd);
    if (!peer) return Fail(peer.error());
    return Fail(errors::Errorf("%s is served by uid %d, not by uid %d or root", path,
                               static_cast<int64_t>(peer->uid), static_cast<int64_t>(user)));
  }
  const std::string reason = unicode::TrimSpace(reason_in);
  const std::string line = reason.empty() ? "reconcile_now\n" : "reconcile_now " + reason + "\n";
  Status out;
  for (;;) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(line.size())) break;
    if (n >= 0) {
      out = Fail(Error::New("write user-agent pipe: short write"));
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN || msLeft(deadline) == 0) {
      out = Fail(err == EAGAIN ? errors::Errorf("write %s: %w", path, ErrDeadlineExceeded)
                               : osError("write " + path, err));
      break;
    }
    pollfd pf{fd, POLLOUT, 0};
    (void)::poll(&pf, 1, msLeft(deadline));
  }
  ::close(fd);
  return out;
}

userAgentNudgeFunc pipeUserAgentNudge(std::string runtime_root) {
  return [root = std::move(runtime_root)](const Context& ctx, const std::string& sid,
                                          const std::string& reason) {
    return nudgeWindowsSystemProxyUserAgent(ctx, userAgentPipePath(root, sid), sid, reason);
  };
}

}  // namespace velto::sysproxy
