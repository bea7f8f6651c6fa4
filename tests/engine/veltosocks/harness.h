// Shared pieces of the tunnel client tests: an I/O thread pool, a scriptable local connection,
// a node key pair, configurations and a loopback candidate that never answers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async_sync.h"
#include "engine/veltosocks/client.h"
#include "stream/stream.h"
#include "support/io_loop.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace velto::veltosocks::testing {

namespace asio = boost::asio;
using velto::testing::Eventually;

// The engine's tests run on a pool of two threads, as the daemon's code meets concurrency.
class IoThreads : public velto::testing::IoLoop {
 public:
  explicit IoThreads(int n = 2) : IoLoop(n) {}
};

// The local side of a relayed exchange: yields its request, then blocks until closed or fed more
// (or, with eof_after_request, reports the end of its data at once, like a half-closing client).
class PipeConn final : public stream::Conn {
 public:
  explicit PipeConn(std::string request, bool eof_after_request = false,
                    bool close_on_write_close = true)
      : request_(std::move(request)),
        eof_after_request_(eof_after_request),
        close_on_write_close_(close_on_write_close) {}

  asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override {
    (void)ctx;
    {
      std::lock_guard l(mu_);
      ++reads_;
      cv_.notify_all();
    }
    for (;;) {
      std::shared_ptr<ResultSlot<bool>> wake;
      {
        std::lock_guard l(mu_);
        if (closed_) co_return Fail(ErrClosedConnection);
        if (pos_ < request_.size()) {
          size_t n = std::min(buf.size(), request_.size() - pos_);
          std::memcpy(buf.data(), request_.data() + pos_, n);
          pos_ += n;
          co_return n;
        }
        if (eof_after_request_) co_return Fail(ErrEOF);
        wake = wake_;
      }
      co_await wake->Get();
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(ErrEOF);
    }
  }
  asio::awaitable<Result<size_t>> Write(Context, std::span<const uint8_t> d) override {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(ErrClosedConnection);
    received_.append(reinterpret_cast<const char*>(d.data()), d.size());
    cv_.notify_all();
    co_return d.size();
  }
  Status CloseWrite() override {
    {
      std::lock_guard l(mu_);
      write_closed_ = true;
      cv_.notify_all();
    }
    if (close_on_write_close_) return Close();
    return {};
  }
  Status Close() override {
    std::shared_ptr<ResultSlot<bool>> wake;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      wake = wake_;
      cv_.notify_all();
    }
    wake->Set(true);
    return {};
  }

  // More data for the relay to read, as a client that speaks again.
  void Feed(std::string_view more) {
    std::shared_ptr<ResultSlot<bool>> wake;
    {
      std::lock_guard l(mu_);
      request_.append(more);
      wake = std::exchange(wake_, std::make_shared<ResultSlot<bool>>());
    }
    wake->Set(true);
  }

  std::string received() {
    std::lock_guard l(mu_);
    return received_;
  }
  bool WaitReceived(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return received_.size() >= n; });
  }
  // Until the relay has called Read n times: it has handled what the reads before returned.
  bool WaitReads(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return reads_ >= n; });
  }
  bool write_closed() {
    std::lock_guard l(mu_);
    return write_closed_;
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;
  size_t pos_ = 0;
  int reads_ = 0;
  bool eof_after_request_;
  bool close_on_write_close_;
  std::string received_;
  bool write_closed_ = false;
  bool closed_ = false;
  std::shared_ptr<ResultSlot<bool>> wake_ = std::make_shared<ResultSlot<bool>>();
};

using velto::testing::ClosedTCP;
using velto::testing::ClosedUDP;
using velto::testing::SilentTCP;

// A local connection with a bug: it sends its request, and once the reply has come back whole its
// next read throws. The tunnel stays open and quiet, so the other direction of the relay is left
// blocked in its read unless the session stops it.
class ThrowingConn final : public stream::Conn {
 public:
  explicit ThrowingConn(std::string request) : request_(std::move(request)) {}

  asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t> buf) override {
    if (!sent_.exchange(true)) {
      size_t n = std::min(buf.size(), request_.size());
      std::memcpy(buf.data(), request_.data(), n);
      co_return n;
    }
    co_await echoed_.Get();
    throw std::runtime_error("local read failed");
  }
  asio::awaitable<Result<size_t>> Write(Context, std::span<const uint8_t> d) override {
    bool whole;
    {
      std::lock_guard l(mu_);
      received_.append(reinterpret_cast<const char*>(d.data()), d.size());
      whole = received_.size() >= request_.size();
    }
    if (whole) echoed_.Set(true);
    co_return d.size();
  }
  Status CloseWrite() override { return {}; }
  Status Close() override {
    closed_.store(true);
    return {};
  }
  bool closed() const { return closed_.load(); }

 private:
  std::string request_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::string received_;
  ResultSlot<bool> echoed_;
};

struct NodeKeys {
  std::string secret_hex;
  std::vector<uint8_t> public_key;
  std::string public_hex;
  NodeKeys() {
    uint8_t sk[32], pk[32];
    for (int i = 0; i < 32; ++i) sk[i] = static_cast<uint8_t>(0x40 + i);
    crypto_scalarmult_base(pk, sk);
    char hex[65];
    secret_hex = sodium_bin2hex(hex, sizeof hex, sk, 32);
    public_hex = sodium_bin2hex(hex, sizeof hex, pk, 32);
    public_key.assign(pk, pk + 32);
  }
};

inline EndpointConfig LegacyConfig(const NodeKeys& keys, int port,
                                   std::vector<std::string> candidates) {
  EndpointConfig c;
  c.SSVersion = 35;
  c.Server = candidates.front();
  c.ServerCandidates = std::move(candidates);
  c.ServerPort = port;
  c.ServerPublicKey = keys.public_key;
  c.ServerPublicKeyText = keys.public_hex;
  c.Method = "chacha20-ietf-poly1305";
  c.UDPSessionKey = {1, 2, 3, 4};
  c.AuthUID = 4242;
  c.AuthKey = std::vector<uint8_t>(24, 0x5a);
  return c;
}

// A client whose log lines ("LEVEL message") are appended to *logs under *mu.
inline Result<std::shared_ptr<Client>> NewLoggingClient(asio::any_io_executor ex,
                                                        EndpointConfig cfg, Clock& clock,
                                                        std::mutex* mu,
                                                        std::vector<std::string>* logs) {
  return NewClient(
      std::move(ex),
      [mu, logs](std::string_view level, std::string_view msg) {
        std::lock_guard l(*mu);
        logs->push_back(std::string(level) + " " + std::string(msg));
      },
      std::move(cfg), clock);
}

inline protocol::TargetAddr Loopback(int port) {
  return protocol::TargetAddr{protocol::kAddrIPv4, "127.0.0.1", port};
}

// A listener on ip:port whose accept queue is full, so that further connects are never answered
// (their SYNs are dropped) until the dialer gives up.
class Blackhole {
 public:
  Blackhole(const char* ip, int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listen_fd_, 0), 0);
    for (int i = 0; i < 2; ++i) {
      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(f);
    }
    // The first filler's connection waits in the accept queue once the listener reads ready;
    // from then on the queue is full and further SYNs are dropped.
    pollfd pf{listen_fd_, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 30000), 1);
  }
  ~Blackhole() {
    for (int f : fillers_) close(f);
    close(listen_fd_);
  }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
};

}  // namespace velto::veltosocks::testing
