// Starts the Python test node (tests/support/testnode/testnode.py) on a free loopback port and
// stops it on destruction. Its defaults are the legacy protocol as the tunnel client speaks it:
// ephemeral reply keys and this build's sub-key label.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velto::testing {

struct TestNodeOptions {
  std::string secret_key_hex;  // the node's static X25519 secret
  std::string method = "chacha20-ietf-poly1305";
  std::string subkey_label;  // empty: this build's label
  // Every reply stream opens with an ephemeral key, which the tunnel client always expects; false
  // only for codec tests that leave the codec's switch unarmed.
  bool ephemeral = true;
  bool echo = true;                 // run the built-in TCP/UDP echo target
  std::vector<std::string> faults;  // "kind[:arg]", applying to every stream
  std::string script_path;          // JSON fault script
  std::string events_path;          // where the node writes its JSON event lines
  std::string udp_password;         // empty: the public key in hex
  std::string host;                 // loopback address to serve on; empty: 127.0.0.1
  int port = 0;                     // 0: a free port (TCP and UDP on the same number)
  std::vector<std::string> wrap;    // before the node's command line, e.g. NetNamespace::Wrap({})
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
