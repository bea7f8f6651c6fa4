// Starts the Python test node (tests/support/testnode/testnode.py) on a free loopback port and
// stops it on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velto::testing {

struct TestNodeOptions {
  std::string secret_key_hex;  // the node's static X25519 secret
  std::string method = "chacha20-ietf-poly1305";
  std::string subkey_label;  // empty: the node's default
  bool ephemeral = false;
  bool echo = true;                 // run the built-in TCP/UDP echo target
  std::vector<std::string> faults;  // "kind[:arg]", applying to every stream
  std::string script_path;          // JSON fault script
  std::string events_path;          // where the node writes its JSON event lines
  std::string udp_password;         // empty: the public key in hex
  std::string host;                 // loopback address to serve on; empty: 127.0.0.1
  int port = 0;                     // 0: a free port (TCP and UDP on the same number)
};

class TestNode {
 public:
  // Starts a node; throws std::runtime_error when it does not come up (a test set-up failure).
  explicit TestNode(const TestNodeOptions& opts);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  int port() const { return port_; }
  int echo_port() const { return echo_port_; }  // 0 without the echo target

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int echo_port_ = 0;
};

// The lines of an events file written so far.
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace velto::testing
