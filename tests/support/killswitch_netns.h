// The kill-switch tests' network: a client namespace and a peer namespace joined by two veth
// pairs, one "LAN" (192.168.77.0/24, fd77::/64) and one that is not (198.51.100.0/24,
// 2001:db8:77::/64); the client is .1/::1, the peer .2/::2. The peer runs dnsmasq on port 53
// (UDP and TCP, answering "ks.test." with 192.0.2.1), an HTTP server on 80 and a TCP listener on
// 853, on every address of both families. The shared topology of netns.h with these two uplinks:
// the peer is its internet namespace.
//
//   auto net = KillSwitchNet::Create();              // needs root
//   int rc = (*net)->InClient({"curl", "-s", "http://198.51.100.2/"});
//   RunInNamespace(&(*net)->client(), [&] { ... });   // the guard's own thread
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::testing {

class KillSwitchNet {
 public:
  static Result<std::unique_ptr<KillSwitchNet>> Create();
  ~KillSwitchNet();
  KillSwitchNet(const KillSwitchNet&) = delete;
  KillSwitchNet& operator=(const KillSwitchNet&) = delete;

  NetNamespace& client() { return topo_->client(); }
  NetNamespace& peer() { return topo_->internet(); }
  // Runs argv in the client and waits: its exit code (minus the signal that ended it).
  int InClient(const std::vector<std::string>& argv);
  // Runs a shell command in the client; its standard output.
  Result<std::string> ClientOutput(const std::string& command);

 private:
  KillSwitchNet() = default;
  Status startPeer();
  std::unique_ptr<Topology> topo_;
  std::vector<pid_t> peer_pids_;  // ended before the topology goes
  TempDir dir_;
};

}  // namespace velto::testing
