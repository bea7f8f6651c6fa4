/*
 * Serves scripted replies over loopback TCP and an optional Unix socket, with one acceptor thread
 * and one thread per connection. The acceptor polls the listeners and two pipes; a handler reads
 * one request, picks the reply, logs the request, waits if the reply is held, then writes and
 * closes. The scripts, the log, the flags and the Unix descriptor are shared under mu_, and cv_
 * wakes both handlers and waiting tests. A Unix listener is retired first and closed later,
 * because the acceptor may still be polling it. Shutdown joins the acceptor before the handlers.
 */
#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "base/unicode.h"

namespace velto::testing {

namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter keeps bytes of 0x80 and above from reaching tolower as negative
  // values, which is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    // The number still goes out as scripted: 418 gives "HTTP/1.1 418 Status".
    default:
      return "Status";
  }
}

// The peer may close first (a client that stopped at its body limit): EPIPE ends the write.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, so the loop goes on with the rest. Without MSG_NOSIGNAL
    // a closed peer would raise SIGPIPE, which by default ends the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ScriptedHTTPServer::ScriptedHTTPServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one and servers in parallel tests do
  // not collide. The wake pipe is non-blocking because the acceptor drains it until it is empty.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("scripted http server: bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since Accept uses the descriptors set up above.
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
  CloseUnix();
  {
    // Set under the lock so that a handler that has just tested its wait condition cannot miss the
    // notify that follows.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Nobody reads this byte, so the pipe stays readable and one write stops the acceptor and each
  // handler still reading.
  char c = 0;
  (void)!::write(stop_pipe_[1], &c, 1);
  // The acceptor is what adds to handlers_, so it must be gone before the loop below walks that
  // vector.
  acceptor_.join();
  for (std::thread& t : handlers_) t.join();
  // The acceptor may have left before closing the listener that CloseUnix retired above.
  for (int fd : retired_fds_) ::close(fd);
  ::close(listen_fd_);
  for (int fd : {stop_pipe_[0], stop_pipe_[1], wake_pipe_[0], wake_pipe_[1]}) ::close(fd);
}

std::string ScriptedHTTPServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptedHTTPServer::Set(const std::string& path, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  replies_[path] = std::move(reply);
}

void ScriptedHTTPServer::Script(const std::string& method, const std::string& path,
                                std::vector<ScriptedReply> replies) {
  std::lock_guard lk(mu_);
  const std::string key = method + " " + path;
  scripts_[key] = std::move(replies);
  // A new script starts at its first reply, even if an earlier one for this key was partly used.
  // An empty list leaves the choice to Set's replies.
  script_calls_[key] = 0;
}

void ScriptedHTTPServer::SetResponder(Responder r) {
  std::lock_guard lk(mu_);
  responder_ = std::move(r);
}

int ScriptedHTTPServer::CountLocked(std::string_view target) const {
  if (target.empty()) return static_cast<int>(seen_.size());
  // The match is exact: "/a?x=1" does not count for "/a", although the reply lookup drops the
  // query and treats both alike.
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(),
                                        [&](const SeenRequest& r) { return r.target == target; }));
}

int ScriptedHTTPServer::Requests(std::string_view target) const {
  std::lock_guard lk(mu_);
  return CountLocked(target);
}

std::vector<SeenRequest> ScriptedHTTPServer::Seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void ScriptedHTTPServer::ClearSeen() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

bool ScriptedHTTPServer::WaitForRequests(std::string_view target, int n,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return CountLocked(target) >= n; });
}

void ScriptedHTTPServer::Release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void ScriptedHTTPServer::Rearm() {
  std::lock_guard lk(mu_);
  released_ = false;
}

void ScriptedHTTPServer::Wake() {
  // The result can be ignored: if the pipe is full, its unread bytes already wake the poll.
  char c = 0;
  (void)!::write(wake_pipe_[1], &c, 1);
}

bool ScriptedHTTPServer::ListenUnix(const std::string& path) {
  sockaddr_un a{};
  // A path that fills sun_path is refused too, so a zero byte always follows the copied name: with
  // 108 bytes on Linux, 107 is the longest.
  if (path.size() >= sizeof(a.sun_path)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  {
    std::lock_guard lk(mu_);
    if (unix_fd_ >= 0) {
      ::shutdown(unix_fd_, SHUT_RDWR);
      retired_fds_.push_back(unix_fd_);
    }
    unix_fd_ = fd;
    unix_path_ = path;
  }
  // The acceptor sleeps on the set it built earlier and would not poll the new socket until
  // something else woke it.
  Wake();
  return true;
}

void ScriptedHTTPServer::CloseUnix() {
  {
    std::lock_guard lk(mu_);
    if (unix_fd_ < 0) return;
    ::unlink(unix_path_.c_str());
    // Wakes an acceptor polling on it; the acceptor closes it once it no longer polls it.
    ::shutdown(unix_fd_, SHUT_RDWR);
    // Closing it here would free the number while the acceptor may still use it, and a newly
    // opened descriptor could then take its place.
    retired_fds_.push_back(unix_fd_);
    unix_fd_ = -1;
  }
  Wake();
}

bool ScriptedHTTPServer::ListeningUnix() const {
  std::lock_guard lk(mu_);
  return unix_fd_ >= 0;
}

void ScriptedHTTPServer::Accept() {
  for (;;) {
    int unix_fd;
    {
      std::lock_guard lk(mu_);
      // This thread is between polls here, so it is not using any of the retired descriptors. The
      // current one is copied under the same lock.
      for (int fd : retired_fds_) ::close(fd);
      retired_fds_.clear();
      unix_fd = unix_fd_;
    }
    pollfd p[4] = {{stop_pipe_[0], POLLIN, 0},
                   {wake_pipe_[0], POLLIN, 0},
                   {listen_fd_, POLLIN, 0},
                   {unix_fd, POLLIN, 0}};
    // The Unix entry comes last so that it can be left out by count. An interrupted poll just
    // starts the loop again.
    if (::poll(p, unix_fd >= 0 ? 4 : 3, -1) <= 0) continue;
    if (p[0].revents) return;
    if (p[1].revents) {
      char buf[64];
      while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
      }
    }
    for (int i : {2, 3}) {
      if (i == 3 && unix_fd < 0) continue;
      if (!(p[i].revents & POLLIN)) continue;
      int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A listener shut down since the poll fails here, and the loop goes on.
      if (c < 0) continue;
      const char* via = i == 2 ? "tcp" : "unix";
      std::lock_guard lk(mu_);
      handlers_.emplace_back([this, c, via] { Handle(c, via); });
    }
  }
}

// Owns fd and closes it on each way out. The lock is not held while reading, in the responder or
// while writing, so a slow connection does not hold up the others.
void ScriptedHTTPServer::Handle(int fd, const char* via) {
  std::string req;
  char buf[4096];
  auto read_more = [&] {
    pollfd q[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Watching the stop pipe as well lets an idle connection end, so that the destructor's join
    // returns.
    if (::poll(q, 2, -1) <= 0 || q[1].revents) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req.append(buf, static_cast<size_t>(n));
    return true;
  };
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (!read_more()) break;
  }
  size_t head_end = req.find("\r\n\r\n");
  // A connection that ends before its head is complete is not logged, so it does not count as a
  // request.
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  SeenRequest seen;
  seen.via = via;
  std::string_view head(req.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // The target lies between the first and the last space: in "GET /a?x=1 HTTP/1.1" these are at 3
  // and 10, which gives the six characters from 4.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  seen.method = std::string(first.substr(0, sp1));
  seen.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // When a name comes twice, the later value stays.
    seen.headers[Lower(std::string(line.substr(0, colon)))] =
        unicode::TrimSpace(line.substr(colon + 1));
  }
  size_t want = 0;
  if (auto it = seen.headers.find("content-length"); it != seen.headers.end()) {
    want = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  // Part of the body may have come with the head: if the head ends at 104, 110 bytes are in and 20
  // are wanted, 6 are there and 14 are still to read. If the peer stops early, the short body is
  // logged and answered.
  while (req.size() - (head_end + 4) < want) {
    if (!read_more()) break;
  }
  seen.body = req.substr(head_end + 4, want);
  std::string path = seen.target.substr(0, seen.target.find('?'));

  Responder responder;
  {
    std::lock_guard lk(mu_);
    // Copied so that it runs without the lock and may call the server's own methods. Handlers can
    // run it at the same time, and the request is not in the log yet.
    responder = responder_;
  }
  std::optional<ScriptedReply> decided;
  if (responder) decided = responder(seen);

  ScriptedReply reply{404, "not found", false};
  {
    std::unique_lock lk(mu_);
    if (decided) {
      reply = std::move(*decided);
    } else if (auto s = scripts_.find(seen.method + " " + path);
               s != scripts_.end() && !s->second.empty()) {
      size_t& n = script_calls_[s->first];
      // With three replies, calls 0, 1, 2 and 3 take entries 0, 1, 2 and 2.
      reply = s->second[std::min(n, s->second.size() - 1)];
      ++n;
    } else if (auto it = replies_.find(path); it != replies_.end()) {
      reply = it->second;
    }
    // Logged before any wait, so a test can see the request arrive and then release its held
    // reply. seen is moved from after this.
    seen_.push_back(std::move(seen));
    cv_.notify_all();
    if (reply.action == ScriptedReply::kNever) {
      cv_.wait(lk, [&] { return stopping_; });
    } else if (reply.hold) {
      cv_.wait(lk, [&] { return released_ || stopping_; });
    }
    if (stopping_ && (reply.action == ScriptedReply::kNever || !released_)) {
      lk.unlock();
      ::close(fd);
      return;
    }
  }
  if (reply.action == ScriptedReply::kAnswer && reply.raw) {
    const std::string& raw = *reply.raw;
    // Ten raw bytes with a piece of 4 go out as 4, 4 and 2. Empty raw bytes skip the loop, so a
    // step of zero cannot make it spin.
    const size_t piece = reply.piece == 0 ? raw.size() : reply.piece;
    for (size_t at = 0; at < raw.size(); at += piece) {
      if (at != 0 && reply.pace.count() > 0) std::this_thread::sleep_for(reply.pace);
      SendAll(fd, std::string_view(raw).substr(at, piece));
    }
    if (reply.stall_after) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_; });
    }
  } else if (reply.action == ScriptedReply::kAnswer) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                      "\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    SendAll(fd, out);
    SendAll(fd, reply.body);
  }
  ::close(fd);
  // The descriptor is already closed, so the client may see the connection end before this runs.
  if (reply.after) reply.after();
}

}  // namespace velto::testing
