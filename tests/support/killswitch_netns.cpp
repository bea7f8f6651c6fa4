#include "support/killswitch_netns.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::testing {

Result<std::unique_ptr<KillSwitchNet>> KillSwitchNet::Create() {
  std::unique_ptr<KillSwitchNet> net(new KillSwitchNet());
  // The shared topology with two uplinks of the kill switch's own: one in the LAN ranges and one
  // outside them, and no default route (what leaves, leaves by an on-link route).
  auto topo = Topology::Create({.default_routes = false,
                                .uplinks = {{.dev = "lan0",
                                             .peer_dev = "lan1",
                                             .v4 = "192.168.77.1",
                                             .peer_v4 = "192.168.77.2",
                                             .v6 = "fd77::1",
                                             .peer_v6 = "fd77::2"},
                                            {.dev = "wan0",
                                             .peer_dev = "wan1",
                                             .v4 = "198.51.100.1",
                                             .peer_v4 = "198.51.100.2",
                                             .v6 = "2001:db8:77::1",
                                             .peer_v6 = "2001:db8:77::2"}}});
  if (!topo) return Fail(topo.error());
  net->topo_ = std::move(*topo);
  if (Status st = net->startPeer(); !st) return Fail(st.error());
  return net;
}

Status KillSwitchNet::startPeer() {
  peer_pids_.push_back(Spawn(
      peer().Wrap({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                   "--port=53", "--address=/ks.test/192.0.2.1", "--user=root", "--pid-file="})));
  // A real HTTP server: one that answers before reading the request can have its answer
  // reset by the request arriving after it closed.
  peer_pids_.push_back(Spawn(peer().Wrap({"/usr/bin/python3", "-m", "http.server", "80", "--bind",
                                          "::", "--directory", dir_.path().string()}),
                             dir_.path() / "http.log"));
  peer_pids_.push_back(Spawn(
      peer().Wrap({"socat", "TCP6-LISTEN:853,fork,reuseaddr,ipv6only=0", "SYSTEM:echo tls"})));
  // Ready when every listener is bound: TCP 53, 80, 853 and UDP 53.
  const bool ready = Eventually(
      [&] {
        pid_t pid = Spawn(peer().Wrap(
            {"sh", "-c",
             "ss -Hltn | grep -q ':80 ' && ss -Hltn | grep -q ':853 ' && ss -Hltn | grep -q ':53 ' "
             "&& ss -Hlun | grep -q ':53 '"}));
        return WaitExit(pid) == 0;
      },
      std::chrono::seconds(30));
  if (ready) return {};
  return Fail(Error::New("peer listeners did not start"));
}

KillSwitchNet::~KillSwitchNet() {
  for (pid_t pid : peer_pids_) {
    ::kill(pid, SIGKILL);
    (void)WaitExit(pid);
  }
}

int KillSwitchNet::InClient(const std::vector<std::string>& argv) {
  return WaitExit(Spawn(client().Wrap(argv)));
}

Result<std::string> KillSwitchNet::ClientOutput(const std::string& command) {
  TempDir dir;
  std::filesystem::path out = dir.path() / "out";
  int rc = WaitExit(Spawn(client().Wrap({"sh", "-c", command + " > " + out.string()})));
  if (rc != 0) return Fail(Error::New(command + ": exit " + std::to_string(rc)));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velto::testing
