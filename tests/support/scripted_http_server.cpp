#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/unicode.h"

namespace velto::testing {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The peer may close first (a client that stopped at its body limit): EPIPE ends the write.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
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
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("scripted http server: bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedHTTPServer::~ScriptedHTTPServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  char c = 0;
  (void)!::write(stop_pipe_[1], &c, 1);
  acceptor_.join();
  for (std::thread& t : handlers_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string ScriptedHTTPServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptedHTTPServer::Set(const std::string& path, ScriptedReply reply) {
  std::lock_guard lk(mu_);
  replies_[path] = std::move(reply);
}

int ScriptedHTTPServer::CountLocked(std::string_view target) const {
  if (target.empty()) return static_cast<int>(seen_.size());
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

void ScriptedHTTPServer::Accept() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    handlers_.emplace_back([this, c] { Handle(c); });
  }
}

void ScriptedHTTPServer::Handle(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    pollfd q[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(q, 2, -1) <= 0 || q[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  size_t head_end = req.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  SeenRequest seen;
  std::string_view head(req.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  seen.method = std::string(first.substr(0, sp1));
  seen.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    seen.headers[Lower(std::string(line.substr(0, colon)))] =
        unicode::TrimSpace(line.substr(colon + 1));
  }
  std::string path = seen.target.substr(0, seen.target.find('?'));

  ScriptedReply reply{404, "not found", false};
  {
    std::unique_lock lk(mu_);
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    seen_.push_back(std::move(seen));
    cv_.notify_all();
    if (reply.hold) cv_.wait(lk, [&] { return released_ || stopping_; });
    if (stopping_ && !released_) {
      lk.unlock();
      ::close(fd);
      return;
    }
  }
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply.body.size()) +
      "\r\nConnection: close\r\n\r\n";
  SendAll(fd, out);
  SendAll(fd, reply.body);
  ::close(fd);
}

}  // namespace velto::testing
