// The v36 test node (tests/support/testnode/v36_server.py) and a small blocking client
// connection for driving it from tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "noise/noise.h"
#include "support/child_process.h"
#include "support/noise_keys.h"
#include "support/test_support.h"
#include "support/testnode.h"
#include "v36/config.h"
#include "v36/frames.h"
#include "v36/record.h"
#include "v36/v36.h"

namespace velto::v36::testing {

using noise::testing::Bytes;
using noise::testing::Hex;

// The node's static key pair; fixed, so failures reproduce.
inline noise::KeyPair NodeKey() {
  noise::Key secret;
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(0x40 + i);
  return noise::KeyPairFromPrivate(secret);
}

struct NodeOptions {
  std::vector<std::string> faults;
  std::string time_sample;  // "T,PAST,FUTURE,SCOPE"
};

class V36Node {
 public:
  explicit V36Node(const NodeOptions& o = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (velto::testing::SourceDir() / "tests/support/testnode/v36_server.py").string(),
        "--port",
        "0",
        "--port-file",
        (dir_ / "port").string(),
        "--echo",
        "--events",
        events_path(),
        "--secret-key",
        Hex(NodeKey().private_key),
        "--protocol-id",
        std::string(kProtocolID)};
    // The node gets this build's texts, so both ends agree whatever the build chose.
    const std::pair<const char*, std::string_view> labels[] = {
        {"mask", kLabelMask},
        {"early", kLabelEarly},
        {"tcp_c2s", kLabelTCPClientToServer},
        {"tcp_s2c", kLabelTCPServerToClient},
        {"time_padding", kLabelTimePadding},
        {"header", kLabelHeader},
        {"udp_c2s_root", kLabelUDPClientToServerRoot},
        {"udp_s2c_root", kLabelUDPServerToClientRoot},
        {"flow", kLabelFlow}};
    for (const auto& [name, text] : labels) {
      argv.insert(argv.end(), {"--label", std::string(name) + "=" + std::string(text)});
    }
    for (const std::string& f : o.faults) argv.insert(argv.end(), {"--fault", f});
    if (!o.time_sample.empty()) argv.insert(argv.end(), {"--time-sample", o.time_sample});
    pid_ = velto::testing::Spawn(argv);
    if (!velto::testing::WaitForPath(dir_ / "port")) {
      ADD_FAILURE() << "v36 node did not start";
      return;
    }
    std::string ports = velto::testing::ReadFile(dir_ / "port");
    port_ = std::stoi(ports);
    echo_port_ = std::stoi(ports.substr(ports.find('\n') + 1));
  }
  ~V36Node() {
    if (pid_ > 0) velto::testing::WaitExit(pid_, std::chrono::milliseconds(1));
  }
  V36Node(const V36Node&) = delete;
  V36Node& operator=(const V36Node&) = delete;

  int port() const { return port_; }
  int echo_port() const { return echo_port_; }
  std::string events_path() const { return (dir_ / "events").string(); }
  // The node's event lines so far.
  std::vector<std::string> Events() const { return velto::testing::ReadLines(events_path()); }
  // Waits up to 10 s for an event line containing `needle`.
  bool WaitForEvent(std::string_view needle) const {
    for (int i = 0; i < 1000; i++) {
      for (const std::string& l : Events()) {
        if (l.find(needle) != std::string::npos) return true;
      }
      usleep(10000);
    }
    return false;
  }

 private:
  velto::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int echo_port_ = 0;
};

// A blocking loopback TCP connection with time-outs, so a silent peer fails a test instead of
// hanging it.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

  bool Write(std::span<const uint8_t> b) {
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }
  // Up to 32768 bytes; empty at the end of the stream or on an error.
  std::vector<uint8_t> ReadSome() {
    std::vector<uint8_t> b(32768);
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  // Exactly n bytes, or nullopt when the stream ends first.
  std::optional<std::vector<uint8_t>> ReadExact(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += size_t(r);
    }
    return b;
  }
  // Everything until the peer closes.
  std::vector<uint8_t> ReadToEnd() {
    std::vector<uint8_t> all;
    for (;;) {
      auto b = ReadSome();
      if (b.empty()) return all;
      all.insert(all.end(), b.begin(), b.end());
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace velto::v36::testing
