// The control daemon seen from outside (header-only: only tests that link the control server
// include it): a readiness receiver standing in for the service manager, small readers of raw
// HTTP replies, and TestDaemons, which runs the test daemon program (tests/support/testdaemon)
// as separate processes on the paths of DaemonPathsIn.
//
//   TestDaemons d;
//   DaemonProcess a = d.Start("unmanaged");
//   pid_t pid = d.WaitReady();                 // the MAINPID of the next readiness datagram
//   std::string reply = d.Curl("http://x/v1/version");
//   kill(a.pid, SIGTERM);
//   EXPECT_EQ(d.NextLine(a), "stopped");       // the line the program prints when Run returns
//
// Every daemon a TestDaemons started, and every successor such a daemon started, holds the read
// end of a pipe whose only writer is this object: when it goes (or the test process dies), they
// all exit, so no daemon outlives its test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/child_process.h"
#include "support/daemon_files.h"
#include "support/test_support.h"

namespace velto::testing {

// The environment variable naming the lifeline's read end in a test daemon.
inline constexpr const char* kLifelineFDVar = "VELTO_TEST_LIFELINE_FD";

// A datagram socket standing in for the service manager; NOTIFY_SOCKET names it while it lives.
class ReadyReceiver {
 public:
  // A path, or an abstract name written "@name". The socket is fd when one is given (made in
  // another network namespace, where an abstract name must live), else a new one.
  explicit ReadyReceiver(const std::string& path, int fd = -1) {
    fd_ = fd >= 0 ? fd : ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    socklen_t len = sizeof(a);
    if (path.starts_with("@")) {
      a.sun_path[0] = '\0';
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << path;
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~ReadyReceiver() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  ReadyReceiver(const ReadyReceiver&) = delete;
  ReadyReceiver& operator=(const ReadyReceiver&) = delete;

  // The next datagram if one arrives within timeout, else empty.
  std::string Read(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// The pieces of a raw HTTP reply (curl -i).
inline int HTTPStatusOf(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(reply.substr(9, 3));
}
inline std::string HTTPBodyOf(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// One reply read from a connected socket (its Content-Length body included), or what came
// before the end of the stream.
inline std::string ReadHTTPReply(int fd) {
  std::string got;
  for (;;) {
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t len = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= head + 4 + len) return got;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// curl on a control socket: the status line, the headers and the body.
inline std::string CurlUnix(const std::string& socket, const std::string& args) {
  return CommandOutput("curl -s -i --max-time 10 --unix-socket " + socket + " " + args + " 2>&1");
}

#ifdef VELTO_TEST_DAEMON  // the program's path, given to the tests that run it

struct DaemonProcess {
  pid_t pid = -1;
  int out = -1;  // the read end of its standard output, which a successor inherits
};

class TestDaemons {
 public:
  TestDaemons() : ready_((dir_.path() / "notify.sock").string()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    lifeline_read_ = fds[0];
    lifeline_write_ = fds[1];
    // Only the read end reaches the daemons; the write end stays here alone.
    ::fcntl(lifeline_read_, F_SETFD, 0);
    ::setenv(kLifelineFDVar, std::to_string(lifeline_read_).c_str(), 1);
  }
  ~TestDaemons() {
    ::unsetenv(kLifelineFDVar);
    ::close(lifeline_write_);
    for (const DaemonProcess& p : started_) {
      (void)WaitExit(p.pid, std::chrono::seconds(30));
      // A successor is no child of ours, but it holds the output's write end until it is gone.
      waitOutputEnd(p.out, std::chrono::seconds(30));
      ::close(p.out);
    }
    ::close(lifeline_read_);
  }
  TestDaemons(const TestDaemons&) = delete;
  TestDaemons& operator=(const TestDaemons&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  config::Paths paths() const { return DaemonPathsIn(dir_.path()); }
  std::string addr() const { return paths().ControlAddr; }

  // Starts the program on this directory. notify_socket replaces the receiver's NOTIFY_SOCKET
  // for this one daemon; with service_socket its socket is the service's.
  DaemonProcess Start(const std::string& lifecycle, const char* notify_socket = nullptr,
                      bool service_socket = false) {
    std::string saved = ::getenv("NOTIFY_SOCKET") != nullptr ? ::getenv("NOTIFY_SOCKET") : "";
    if (notify_socket != nullptr) ::setenv("NOTIFY_SOCKET", notify_socket, 1);
    std::vector<std::string> argv = {VELTO_TEST_DAEMON, dir_.path().string(), lifecycle};
    if (service_socket) argv.emplace_back("service");
    Result<PipedChild> c = SpawnPiped(argv, false);
    if (notify_socket != nullptr) ::setenv("NOTIFY_SOCKET", saved.c_str(), 1);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return {};
    ::close(c->stdin_fd);
    DaemonProcess p{c->pid, c->stdout_fd};
    started_.push_back(p);
    return p;
  }

  // The MAINPID of the next readiness datagram within timeout; 0 when none came.
  pid_t WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string d = ready_.Read(timeout);
    last_ready_ = d;
    size_t at = d.find("MAINPID=");
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(d.substr(at + 8)));
  }
  const std::string& lastReady() const { return last_ready_; }

  // The next line a daemon (or its successor) printed on p's output; empty after timeout or at
  // the end of the output.
  std::string NextLine(DaemonProcess& p,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::string& buf = pending_[p.out];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd pf{p.out, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(p.out, chunk, sizeof(chunk));
      if (n <= 0) return {};
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string Curl(const std::string& args) const { return CurlUnix(addr(), args); }

 private:
  // Reads fd until every writer has closed it (the end of the output), or the timeout.
  static void waitOutputEnd(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      if (::read(fd, chunk, sizeof(chunk)) <= 0) return;
    }
  }

  TempDir dir_;
  ReadyReceiver ready_;
  int lifeline_read_ = -1;
  int lifeline_write_ = -1;
  std::vector<DaemonProcess> started_;
  std::map<int, std::string> pending_;
  std::string last_ready_;
};

#endif  // VELTO_TEST_DAEMON

}  // namespace velto::testing
