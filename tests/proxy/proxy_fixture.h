// Scaffolding of the proxy's runtime tests: an io loop, a log that tests wait on, the shared fake
// tunnel that maps test names and documentation addresses onto loopback servers, a UDP echo, and
// raw clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio_context.h"
#include "base/format.h"
#include "datagram/datagram.h"
#include "log/diaglog/diaglog.h"
#include "proxy/proxy.h"
#include "proxy/stream_open.h"
#include "support/child_process.h"
#include "support/fake_tunnel_dialer.h"
#include "support/http_server.h"
#include "support/io_loop.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::proxy::testing {

namespace asio = boost::asio;
using velto::testing::LogLines;

// The proxy's tests run on a pool of two threads, as the daemon's code meets concurrency.
class Loop : public velto::testing::IoLoop {
 public:
  explicit Loop(int threads = 2) : IoLoop(threads) {}
};

// The runtime's log lines, which tests wait for instead of sleeping.
// Datagram sessions whose every datagram goes to one loopback UDP port; replies come back as
// from the target last sent to. With own_strand the session offers its socket's strand for its
// receive loop, as the tunnel client's sessions do.
class UDPSession final : public datagram::Session,
                         public datagram::RecvExecutorProvider,
                         public std::enable_shared_from_this<UDPSession> {
 public:
  UDPSession(asio::any_io_executor ex, int port, bool own_strand = false)
      : strand_(asio::make_strand(ex)), sock_(strand_), port_(port), own_strand_(own_strand) {
    sock_.open(asio::ip::udp::v4());
  }
  std::optional<asio::any_io_executor> RecvExecutor() const override {
    if (!own_strand_) return std::nullopt;
    return strand_;
  }
  asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                               std::span<const uint8_t> payload) override {
    {
      std::lock_guard l(mu_);
      last_ = target;
      send_thread_ = std::this_thread::get_id();
    }
    asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port_));
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    Result<size_t> n =
        co_await Bind(ctx, sock_.async_send_to(asio::buffer(copy), to, asio::deferred));
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }
  asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override {
    std::vector<uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    Result<size_t> n =
        co_await Bind(ctx, sock_.async_receive_from(asio::buffer(buf), from, asio::deferred));
    if (!n) co_return Fail(closed_ ? ErrClosedConnection : n.error());
    buf.resize(*n);
    std::lock_guard l(mu_);
    co_return datagram::Datagram{last_, datagram::CopyPayload(buf)};
  }
  // The thread the last Send ran on.
  std::thread::id SendThread() {
    std::lock_guard l(mu_);
    return send_thread_;
  }
  Status Close() override {
    closed_ = true;
    asio::post(sock_.get_executor(), [keep = shared_from_this()] {
      boost::system::error_code ec;
      keep->sock_.close(ec);
    });
    return {};
  }

 private:
  asio::any_io_executor strand_;
  asio::ip::udp::socket sock_;
  int port_;
  bool own_strand_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  protocol::TargetAddr last_;
  std::thread::id send_thread_;
};

// The tunnel of these tests (the shared fake, support/fake_tunnel_dialer.h): names mapped with
// Map go to loopback ports, everything else fails; fixed failover counters. The UDP form's
// datagram sessions all go to one echo port; with own_strand they offer their socket's strand for
// the relay's receive loop, as the tunnel client's sessions do.
inline std::shared_ptr<velto::testing::FakeTunnelDialer> NewTunnel(asio::any_io_executor ex) {
  auto d = std::make_shared<velto::testing::FakeTunnelDialer>(std::move(ex));
  d->SetFailoverStats({3, 2, 7}, {2, 1, 4});
  return d;
}
inline std::shared_ptr<velto::testing::FakeTunnelUDPDialer> NewUDPTunnel(asio::any_io_executor ex,
                                                                         int echo_port,
                                                                         bool own_strand = false) {
  auto d = std::make_shared<velto::testing::FakeTunnelUDPDialer>(ex, [ex, echo_port, own_strand] {
    return std::make_shared<UDPSession>(ex, echo_port, own_strand);
  });
  d->SetFailoverStats({3, 2, 7}, {2, 1, 4});
  return d;
}

// A UDP socket on 127.0.0.1 that sends every datagram back.
class UDPEcho {
 public:
  UDPEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)!pipe(stop_);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) <= 0) continue;
        if (p[1].revents) return;
        char buf[65536];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0)
          sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UDPEcho() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::thread thread_;
};

// A blocking TCP client of 127.0.0.1 (or of `from` bound first), with time-outs that only bound a
// failing test.
class RawClient {
 public:
  explicit RawClient(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      inet_pton(AF_INET, from, &b.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  RawClient(int port, const char* from, const char* to) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to, &a.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Send(const std::vector<uint8_t>& b) {
    return Send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::string ReadExact(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return out;
      out.append(buf, static_cast<size_t>(r));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Output of a command line (its standard output).
inline std::string RunCommand(const std::string& cmd) { return velto::testing::CommandOutput(cmd); }

// A port that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The Python SOCKS5 client (tests/support/socks5_client.py) against 127.0.0.1:port: one command
// line in, one answer line out (the commands are listed in the script).
class SOCKS5Client {
 public:
  explicit SOCKS5Client(int port) {
    auto child = velto::testing::SpawnPiped(
        {"/usr/bin/python3",
         (velto::testing::SourceDir() / "tests/support/socks5_client.py").string(), "--proxy",
         "127.0.0.1:" + std::to_string(port)},
        /*search_path=*/false);
    if (!child) return;
    child_ = *child;
    out_ = fdopen(child_.stdout_fd, "r");
  }
  ~SOCKS5Client() {
    if (child_.stdin_fd >= 0) close(child_.stdin_fd);
    if (out_) fclose(out_);
    if (child_.pid > 0) velto::testing::WaitExit(child_.pid, std::chrono::seconds(30));
  }
  SOCKS5Client(const SOCKS5Client&) = delete;
  SOCKS5Client& operator=(const SOCKS5Client&) = delete;

  // The answer to one command; empty when the client is gone.
  std::string Ask(const std::string& command) {
    if (!out_) return "";
    std::string line = command + "\n";
    if (write(child_.stdin_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return "";
    }
    char buf[70000];
    if (!fgets(buf, sizeof buf, out_)) return "";
    std::string answer(buf);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // The port of the client's UDP socket `name` (opened on first use).
  int UDPPort(const std::string& name) {
    std::string a = Ask("udp " + name);
    return a.starts_with("port ") ? std::stoi(a.substr(5)) : 0;
  }

 private:
  velto::testing::PipedChild child_;
  FILE* out_ = nullptr;
};

// The shared wait for what the code exposes (a counter, a descriptor count).
using velto::testing::Eventually;

inline const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline const std::string k403 =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline const std::string k502 =
    "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
inline const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The descriptors this process holds, pipes left out: the sanitizers probe memory through a pipe
// that each new thread opens and closes as it starts, so a pool thread still starting beside the
// test would change the count. Nothing the proxy owns is a pipe.
inline size_t OpenFDs() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    n += !ec && !target.starts_with("pipe:");  // one closed since the listing is not counted
  }
  return n;
}

class ProxyTest : public ::testing::Test {
 protected:
  // Expected session ends go to the diagnostic log only; tests read them there.
  void SetUp() override {
    diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
    diaglog::InstallSink([this](std::string_view level, std::string_view cat, std::string_view m) {
      log_.Func()(std::string(level) + " " + std::string(cat), m);
    });
  }
  // Starts on a free port (a port taken by someone else between the pick and the bind is picked
  // again: that is the machine's business, not the proxy's).
  void Start(std::shared_ptr<stream::Dialer> dialer, std::string address = "",
             Clock& clock = SystemClock::Default(), const Options& opts = {}) {
    for (int i = 0; i < 20; ++i) {
      port_ = FreePort();
      auto r =
          loop_.Run(StartSOCKS5(Context::Background(), loop_.executor(),
                                SOCKS5Config{address, port_}, dialer, log_.Func(), clock, opts));
      if (r) {
        rt_ = *r;
        return;
      }
      const std::error_code* c = errors::As<std::error_code>(r.error());
      if (r.error().Message().find("address already in use") == std::string::npos && !c) {
        FAIL() << r.error().Message();
      }
    }
    FAIL() << "no free port";
  }
  void TearDown() override {
    if (rt_) rt_->Close();
    diaglog::InstallSink(nullptr);
    diaglog::SetEnabled(nullptr);
  }
  std::string Curl(const std::string& args) {
    return RunCommand("curl -sS --max-time 30 " + args + " 2>&1");
  }

  Loop loop_;
  LogLines log_;
  // A test's fake clock when the runtime it starts keeps one: it must outlive the runtime, whose
  // handshakes arm deadlines on it until TearDown closes it.
  FakeClock clock_;
  std::shared_ptr<SOCKS5Runtime> rt_;
  int port_ = 0;
};

}  // namespace velto::proxy::testing
