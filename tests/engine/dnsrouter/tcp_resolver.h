// A DNS-over-TCP resolver on loopback for the router's TCP tests: one length-framed query per
// connection, answered as the test scripts it (a reply, raw bytes, nothing at all), on a thread of
// its own with plain blocking sockets.
//
//   TCPResolver r;                                   // 127.0.0.1, a port the kernel chose
//   r.answer = [](auto q) { return TCPResolver::Frame(AnswerTo(q)); };
//   r.answer = TCPResolver::Silent;                  // accept, read, never answer
//   ... r.WaitPeerClosed(1) once the router has closed a silent connection ...
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velto::dnsrouter {

class TCPResolver {
 public:
  // The bytes to send back (then the connection is closed), or none: keep it open, silent.
  using Answer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;
  static std::optional<std::vector<uint8_t>> Silent(std::span<const uint8_t>) {
    return std::nullopt;
  }
  static std::vector<uint8_t> Frame(std::span<const uint8_t> m) {
    std::vector<uint8_t> out{uint8_t(m.size() >> 8), uint8_t(m.size())};
    out.insert(out.end(), m.begin(), m.end());
    return out;
  }

  explicit TCPResolver(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 1024);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~TCPResolver() {
    char c = 0;
    (void)::write(stop_[1], &c, 1);
    thread_.join();
    for (int f : silent_) ::close(f);
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  uint16_t port() const { return port_; }
  int Queries() const {
    std::lock_guard l(mu_);
    return queries_;
  }
  // Waits (in real time, bounding a broken test only) until n queries have been read.
  bool WaitQueries(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return queries_ >= n; });
  }
  // Waits until n silent connections have been closed by the router.
  bool WaitPeerClosed(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return peerClosed_ >= n; });
  }

  Answer answer;  // set before the first query

 private:
  static bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  void serve(int c) {
    uint8_t prefix[2];
    if (!readFull(c, prefix, 2)) {
      ::close(c);
      return;
    }
    std::vector<uint8_t> q(size_t(prefix[0]) << 8 | prefix[1]);
    if (!readFull(c, q.data(), q.size())) {
      ::close(c);
      return;
    }
    {
      std::lock_guard l(mu_);
      queries_++;
    }
    cv_.notify_all();
    std::optional<std::vector<uint8_t>> out = answer(q);
    if (!out) {
      silent_.push_back(c);
      return;
    }
    size_t done = 0;
    while (done < out->size()) {
      ssize_t w = ::write(c, out->data() + done, out->size() - done);
      if (w <= 0) break;
      done += size_t(w);
    }
    ::close(c);
  }

  void loop() {
    while (true) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (int f : silent_) fds.push_back({f, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) serve(c);
      }
      for (size_t i = 2; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        char b;
        if (::read(fds[i].fd, &b, 1) > 0) continue;
        ::close(fds[i].fd);
        std::erase(silent_, fds[i].fd);
        {
          std::lock_guard l(mu_);
          peerClosed_++;
        }
        cv_.notify_all();
      }
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::vector<int> silent_;  // (loop thread)
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int queries_ = 0, peerClosed_ = 0;
  std::thread thread_;
};

}  // namespace velto::dnsrouter
