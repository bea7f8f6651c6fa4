// Plain loopback sockets for tests and benchmarks: a blocking client connection with time-outs,
// a TCP port that never answers, ports that refuse while held, a UDP port that never answers and
// one that sends every datagram back.
//
// Time-outs only bound a failing test: a silent peer fails it instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

inline sockaddr_in LoopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to 127.0.0.1 on a port the kernel picks; the port it got.
inline int BindLoopback(int fd) {
  sockaddr_in a = LoopbackAddr(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Runs start(port) on a port that was free a moment ago, again on another when some other test
// took it in between (a local proxy refuses port 0: it serves a port the user chose). start
// returns a Result whose error text tells address-in-use.
template <typename Start>
auto OnFreePort(Start start) {
  for (int attempt = 0;; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = BindLoopback(fd);
    close(fd);
    auto r = start(port);
    if (r || attempt == 20 ||
        r.error().Message().find("ddress already in use") == std::string::npos) {
      return r;
    }
  }
}

// A blocking connection to 127.0.0.1:port (TCP, or a connected UDP socket with SOCK_DGRAM).
class LoopbackConn {
 public:
  explicit LoopbackConn(int port, int type = SOCK_STREAM) : fd_(socket(AF_INET, type, 0)) {
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = LoopbackAddr(port);
    connect_errno_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  }
  ~LoopbackConn() { Close(); }
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  bool ok() const { return connect_errno_ == 0; }
  int connect_errno() const { return connect_errno_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // All of b; false when the peer is gone (it may close first: EPIPE is not a test failure).
  bool Write(std::span<const uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b = b.subspan(static_cast<size_t>(n));
    }
    return true;
  }
  // Up to 64 KiB; empty at the end of the stream, on an error or after the time-out.
  std::vector<uint8_t> ReadSome() {
    std::vector<uint8_t> b(65536);
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // Exactly n bytes, or none when the stream ends first.
  std::optional<std::vector<uint8_t>> ReadExact(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return b;
  }
  // Whether the peer closes the stream (what it still sends is skipped); false on an error or
  // after the time-out, so a connection left open fails the caller instead of passing as closed.
  bool Closed() {
    std::vector<uint8_t> b(65536);
    for (;;) {
      ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // Everything until the peer closes.
  std::vector<uint8_t> ReadToEnd() {
    std::vector<uint8_t> all;
    for (;;) {
      std::vector<uint8_t> b = ReadSome();
      if (b.empty()) return all;
      all.insert(all.end(), b.begin(), b.end());
    }
  }

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
};

// A loopback TCP port whose listener never accepts: connections complete in its queue and what
// they send is never read or answered.
class SilentTCP {
 public:
  SilentTCP() : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(BindLoopback(fd_)) { listen(fd_, 16); }
  // On a given port, which it takes over from a listener that just closed (its connections'
  // TIME_WAIT does not stand in the way); port() is 0 when the port could not be taken.
  explicit SilentTCP(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(0) {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = LoopbackAddr(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0) {
      port_ = port;
    }
  }
  ~SilentTCP() { close(fd_); }
  SilentTCP(const SilentTCP&) = delete;
  SilentTCP& operator=(const SilentTCP&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Binds fd to an IPv4 address (port 0: one the kernel picks); the port it got, 0 on failure.
inline int BindIPv4(int fd, const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return 0;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP port on which connects are refused: bound but never listening, so the port stays refused
// (no other test can take it) while the object lives. By default on every address; on one
// address, beside a listener on the same port at another loopback address. port() is 0 when the
// port could not be taken.
class ClosedTCP {
 public:
  explicit ClosedTCP(const std::string& addr = "0.0.0.0", int port = 0)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)), port_(BindIPv4(fd_, addr, port)) {}
  ~ClosedTCP() { close(fd_); }
  ClosedTCP(const ClosedTCP&) = delete;
  ClosedTCP& operator=(const ClosedTCP&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A 127.0.0.1 port kept for a server that binds it later, TCP and UDP, so that no other test takes
// it first (a server that met a taken port could wait on a test's fake clock for ever). The TCP
// side stays held by a socket that lets a listener which reuses addresses bind beside it; the
// UDP side is held until ReleaseUDP, just before the server binds. port() is 0 when no port
// could be had.
class HeldPort {
 public:
  HeldPort() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      Close();  // the UDP side of the last one was taken: another port
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      port_ = BindIPv4(tcp_, "127.0.0.1", 0);
      if (port_ != 0 && BindIPv4(udp_, "127.0.0.1", port_) == 0) port_ = 0;
    }
  }
  ~HeldPort() { Close(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }
  void ReleaseUDP() {
    if (udp_ >= 0) close(udp_);
    udp_ = -1;
  }

 private:
  void Close() {
    ReleaseUDP();
    if (tcp_ >= 0) close(tcp_);
    tcp_ = -1;
  }
  int tcp_ = -1;
  int udp_ = -1;
  int port_ = 0;
};

// A UDP port on one IPv4 address from which datagrams draw port-unreachable, as from a port
// nothing is bound to, while no other test can take it: bound, and connected to itself, so it
// takes datagrams from no one. port() is 0 when the port could not be taken.
class ClosedUDP {
 public:
  explicit ClosedUDP(const std::string& addr, int port = 0) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    const int bound = BindIPv4(fd_, addr, port);
    if (bound == 0) return;
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&self), len) == 0) port_ = bound;
  }
  ~ClosedUDP() { close(fd_); }
  ClosedUDP(const ClosedUDP&) = delete;
  ClosedUDP& operator=(const ClosedUDP&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback UDP port that reads nothing and answers nothing.
class SilentUDP {
 public:
  SilentUDP() : fd_(socket(AF_INET, SOCK_DGRAM, 0)), port_(BindLoopback(fd_)) {}
  ~SilentUDP() { close(fd_); }
  SilentUDP(const SilentUDP&) = delete;
  SilentUDP& operator=(const SilentUDP&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A loopback UDP port that sends every datagram back to where it came from, from a thread of its
// own, until it is destroyed.
class ReflectingUDP {
 public:
  ReflectingUDP() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(BindLoopback(fd_)) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0 || stop_.load()) return;
        sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               flen);
      }
    });
  }
  ~ReflectingUDP() {
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);
    // A datagram wakes the reader where shutdown does not.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = LoopbackAddr(port_);
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
    thread_.join();
    close(fd_);
  }
  ReflectingUDP(const ReflectingUDP&) = delete;
  ReflectingUDP& operator=(const ReflectingUDP&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velto::testing
