#include "support/killswitch_netns.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::testing {

Result<std::unique_ptr<KillSwitchNet>> KillSwitchNet::Create() {
  std::unique_ptr<KillSwitchNet> net(new KillSwitchNet());
  auto client = NetNamespace::Create();
  if (!client) return Fail(client.error());
  auto peer = NetNamespace::Create();
  if (!peer) return Fail(peer.error());
  net->client_ = std::move(*client);
  net->peer_ = std::move(*peer);
  const std::string c = net->client_->name(), p = net->peer_->name();
  struct Link {
    const char* here;
    const char* there;
    const char* v4;
    const char* v6;
  };
  for (const Link& l : {Link{"lan0", "lan1", "192.168.77", "fd77:"},
                        Link{"wan0", "wan1", "198.51.100", "2001:db8:77:"}}) {
    std::string v6 = l.v6;
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", c, "link", "add", l.here, "type", "veth", "peer", "name", l.there, "netns", p},
        {"ip", "-n", c, "addr", "add", std::string(l.v4) + ".1/24", "dev", l.here},
        {"ip", "-n", c, "addr", "add", v6 + ":1/64", "dev", l.here, "nodad"},
        {"ip", "-n", p, "addr", "add", std::string(l.v4) + ".2/24", "dev", l.there},
        {"ip", "-n", p, "addr", "add", v6 + ":2/64", "dev", l.there, "nodad"},
        {"ip", "-n", c, "link", "set", l.here, "up"},
        {"ip", "-n", p, "link", "set", l.there, "up"},
    };
    for (const auto& argv : steps) {
      if (Status st = RunCommand(argv); !st) return Fail(st.error());
    }
  }
  if (Status st = net->startPeer(); !st) return Fail(st.error());
  return net;
}

Status KillSwitchNet::startPeer() {
  peer_pids_.push_back(Spawn(
      peer_->Wrap({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                   "--port=53", "--address=/ks.test/192.0.2.1", "--user=root", "--pid-file="})));
  // A real HTTP server: one that answers before reading the request can have its answer
  // reset by the request arriving after it closed.
  peer_pids_.push_back(Spawn(peer_->Wrap({"/usr/bin/python3", "-m", "http.server", "80", "--bind",
                                          "::", "--directory", dir_.path().string()}),
                             dir_.path() / "http.log"));
  peer_pids_.push_back(Spawn(
      peer_->Wrap({"socat", "TCP6-LISTEN:853,fork,reuseaddr,ipv6only=0", "SYSTEM:echo tls"})));
  // Ready when every listener is bound: TCP 53, 80, 853 and UDP 53.
  for (int i = 0; i < 3000; ++i) {
    pid_t pid = Spawn(peer_->Wrap(
        {"sh", "-c",
         "ss -Hltn | grep -q ':80 ' && ss -Hltn | grep -q ':853 ' && ss -Hltn | grep -q ':53 ' "
         "&& ss -Hlun | grep -q ':53 '"}));
    if (WaitExit(pid) == 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(Error::New("peer listeners did not start"));
}

KillSwitchNet::~KillSwitchNet() {
  for (pid_t pid : peer_pids_) {
    ::kill(pid, SIGKILL);
    (void)WaitExit(pid);
  }
}

int KillSwitchNet::InClient(const std::vector<std::string>& argv) {
  return WaitExit(Spawn(client_->Wrap(argv)));
}

Result<std::string> KillSwitchNet::ClientOutput(const std::string& command) {
  TempDir dir;
  std::filesystem::path out = dir.path() / "out";
  int rc = WaitExit(Spawn(client_->Wrap({"sh", "-c", command + " > " + out.string()})));
  if (rc != 0) return Fail(Error::New(command + ": exit " + std::to_string(rc)));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velto::testing
