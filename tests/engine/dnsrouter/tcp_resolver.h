// A DNS-over-TCP resolver on loopback for the router's TCP tests, and a tunnel stream session
// relaying to it. The resolver: one length-framed query per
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

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/asio_context.h"
#include "stream/stream.h"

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

  // Waits until every connection it accepted is closed on its side.
  bool WaitNoConnections() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return open_ == 0; });
  }

  // Set from the test's thread, read on the resolver's: the socket between them orders the two
  // for the kernel, not for ThreadSanitizer, so the answer is handed over under a lock.
  class LockedAnswer {
   public:
    LockedAnswer& operator=(Answer a) {
      std::lock_guard l(mu_);
      a_ = std::move(a);
      return *this;
    }
    Answer get() const {
      std::lock_guard l(mu_);
      return a_;
    }

   private:
    mutable std::mutex mu_;
    Answer a_;
  };
  LockedAnswer answer;  // set before the first query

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

  void closeConn(int c) {
    ::close(c);
    {
      std::lock_guard l(mu_);
      open_--;
    }
    cv_.notify_all();
  }

  void serve(int c) {
    {
      std::lock_guard l(mu_);
      open_++;
    }
    uint8_t prefix[2];
    if (!readFull(c, prefix, 2)) {
      closeConn(c);
      return;
    }
    std::vector<uint8_t> q(size_t(prefix[0]) << 8 | prefix[1]);
    if (!readFull(c, q.data(), q.size())) {
      closeConn(c);
      return;
    }
    {
      std::lock_guard l(mu_);
      queries_++;
    }
    cv_.notify_all();
    std::optional<std::vector<uint8_t>> out = answer.get()(q);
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
    closeConn(c);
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
          open_--;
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
  int queries_ = 0, peerClosed_ = 0, open_ = 0;
  std::thread thread_;
};

// A tunnel stream session that carries its exchange to a loopback TCP resolver, as the node
// relays an opened stream to its DNS service.
class RelaySession final : public stream::Session, public stream::ReuseReporter {
 public:
  RelaySession(uint16_t port, bool reused) : port_(port), reused_(reused) {}
  boost::asio::awaitable<Status> Run(Context ctx, std::shared_ptr<stream::Conn> conn) override {
    namespace asio = boost::asio;
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(ErrClosedConnection);
      sock_ = &s;
    }
    struct Forget {
      RelaySession& r;
      ~Forget() {
        std::lock_guard l(r.mu_);
        r.sock_ = nullptr;
      }
    } forget{*this};
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port_);
    Status st = co_await Bind(ctx, s.async_connect(to, asio::deferred));
    if (!st) co_return st;
    // The request, whole, then the response until the resolver closes.
    std::vector<uint8_t> buf(70000);
    size_t got = 0;
    while (true) {
      Result<size_t> n = co_await conn->Read(ctx, std::span(buf).subspan(got));
      if (!n) break;
      got += *n;
      if (got >= 2 && got >= 2 + (size_t(buf[0]) << 8 | buf[1])) break;
    }
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), got),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error::FromCode(ec, "relay write"));
    while (true) {
      auto [rec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      Result<size_t> wr = co_await conn->Write(ctx, std::span(buf).first(n));
      if (!wr) co_return Fail(wr.error());
    }
    (void)conn->CloseWrite();
    co_return Status{};
  }
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    closes++;
    if (sock_) {
      boost::system::error_code ec;
      sock_->close(ec);
    }
    return Status{};
  }
  stream::BindAddress BindAddr() const override { return {}; }
  bool Reused() const override { return reused_; }

  std::atomic<int> closes{0};

 private:
  uint16_t port_;
  bool reused_;
  std::mutex mu_;
  bool closed_ = false;
  boost::asio::ip::tcp::socket* sock_ = nullptr;
};

}  // namespace velto::dnsrouter
