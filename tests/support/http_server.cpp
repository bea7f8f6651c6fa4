/*
 * Serves one connection at a time on a background thread: reads a request, records it, then writes
 * the fixed response or holds the connection open. The destructor ends that thread through a pipe
 * that is polled beside each socket, so neither waiting for a connection nor reading one can delay
 * a stop. The recorded requests are shared with the test's threads under mu_, and cv_ wakes those
 * waiting for them.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace velto::testing {

LoopbackHTTPServer::LoopbackHTTPServer(std::string body, bool hold)
    : LoopbackHTTPServer(std::move(body), hold, "127.0.0.1") {}

LoopbackHTTPServer::LoopbackHTTPServer(std::string body, bool hold, const std::string& ipv4)
    : body_(std::move(body)), hold_(hold) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("http server double: address " + ipv4);
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 || pipe(stop_pipe_) != 0) {
    throw std::runtime_error("http server double: bind/listen");
  }
  // sin_port was left 0, so the kernel picked a free port; it has to be read back for port().
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because Serve uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  // The byte is never read, so the pipe stays readable and ends both the inner and the outer poll
  // of Serve. The descriptors are closed only after the join, when Serve no longer uses them.
  char c = 0;
  (void)!write(stop_pipe_[1], &c, 1);
  thread_.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::vector<std::string> LoopbackHTTPServer::received() const {
  std::lock_guard l(mu_);
  return received_;
}

bool LoopbackHTTPServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return received_.size() >= n; });
}

namespace {
// The length a header announces with Content-Length (case-insensitive name), else 0.
size_t AnnouncedLength(const std::string& header) {
  std::string lower;
  for (char ch : header)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text, line break included. Lowering keeps offsets, so at also
  // fits header.
  return std::strtoul(header.c_str() + at + 17, nullptr, 10);
}
}  // namespace

std::string LoopbackHTTPServer::response() const {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
}

void LoopbackHTTPServer::Serve() {
  std::vector<int> held;
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) break;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    auto complete = [&] {
      size_t end = req.find("\r\n\r\n");
      return end != std::string::npos &&
             req.size() >= end + 4 + AnnouncedLength(req.substr(0, end + 2));
    };
    // Reads until the header and its announced body are in: with Content-Length: 5, nine bytes
    // past end. Ten silent seconds, a closed peer or a stop also end it.
    while (!complete()) {
      pollfd q[2] = {{c, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(q, 2, 10000) <= 0 || q[1].revents) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Without a whole header nothing is recorded; a whole header with a short body still counts as
    // a request.
    if (req.find("\r\n\r\n") == std::string::npos) {
      close(c);
      continue;
    }
    requests_.fetch_add(1);
    {
      std::lock_guard l(mu_);
      received_.push_back(req);
      cv_.notify_all();
    }
    if (hold_) {
      held.push_back(c);
      continue;
    }
    std::string resp = response();
    (void)!write(c, resp.data(), resp.size());
    close(c);
  }
  for (int c : held) close(c);
}

}  // namespace velto::testing
