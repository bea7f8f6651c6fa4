// WireGuard mode end to end on one machine, nothing outside it. The VPN layout of the harness:
// `velto daemon`, its TUN and the applications in the client namespace, whose /etc/resolv.conf
// is a temporary file holding a LAN resolver; in the internet namespace wireguard-go as the
// catalog's WireGuard node (10.7.0.1/24 and fd00:7::1/114 on its interface), dnsmasq on 10.7.0.1
// naming page.test, and the origin serving the page. The test backend's registration adds our key
// to wireguard-go. The command line stores transport "wireguard", signs in and connects the node;
// then the routes, the fetch through the DNS the daemon applied, a ping, the traffic totals and
// `wg show`; the disconnect, and a SIGKILL of a connected daemon followed by a new start, leave
// `ip -j` and the resolv.conf file as they were. `scripts/try --wireguard` runs it with its steps
// printed, the E2EWireGuardMode test under ctest.
//
//   DaemonHarness h;
//   WireGuardChainOptions o;
//   o.out = &std::cout;
//   WireGuardChainResult r = RunWireGuardChain(h, o);
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "apiutil/settings.h"
#include "daemon_harness.h"
#include "packet_chain_steps.h"
#include "proxy_chain.h"
#include "support/dns_servers.h"
#include "support/ipstate.h"
#include "support/testbackend.h"

namespace velto::e2e {

struct WireGuardChainOptions {
  std::ostream* out = nullptr;  // the step lines; none: quiet
  std::string page = "hello through the velto wireguard tunnel\n";
  std::string user = "alice@velto.test";
  std::string password = "alice-password-1";
  std::string nodeID = "202";  // a WireGuard node of the test backend's catalog
  // After the disconnect: connect again, SIGKILL the daemon, start a new one, which must repair.
  bool killAndRestart = true;
  // Node data with two servers. kSilentFirst: the first answers nothing (its packets are
  // dropped in the internet namespace), so the candidate loop moves on to the second. kBothAnswer:
  // a second wireguard-go with the node's key stands for the second server (the backend
  // registers our key on both), and while ping runs the first is stopped: the endpoint watcher
  // switches to the second and the next fetch works.
  enum class TwoServers { kNone, kSilentFirst, kBothAnswer };
  TwoServers twoServers = TwoServers::kNone;
  // How /etc looks to the daemon and the applications.
  DaemonHarness::Etc etc = DaemonHarness::Etc::kWritable;
  // Set: the connect must fail with an error holding this text, which the daemon's log names
  // too, and leave the network and resolv.conf as they were; the chain ends there.
  std::string connectRefusedWith;
  // Run after the page came through the tunnel, while connected to nodeID.
  std::vector<std::pair<std::string, std::function<Error(DaemonHarness&)>>> whileConnected;
};

struct WireGuardChainResult {
  Error err;               // none: every step passed
  std::string step;        // the failing step's name
  std::string logTail;     // the end of the failing step's log
  std::string routes;      // `ip -4 route` and `ip addr show dev Velto` while connected
  std::string resolvConf;  // the file while connected
  std::string page;
  std::string wgShow;                                  // `wg show` of the node while connected
  uint64_t downloadedBefore = 0, downloadedAfter = 0;  // inner_ip totals around the ping
};

// The addresses of the layout.
inline constexpr const char* kWireGuardOriginV4 = "198.51.100.80";
// The second server: behind the client's default route like kInternetHostV4.
inline constexpr const char* kWireGuardSecondServerV4 = "203.0.113.20";

namespace wgchain_detail {

// The inner_ip download total of a traffic view reply; -1 when it carries none.
inline int64_t DownloadedOf(const std::string& status) {
  static const std::regex re(
      R"re("unit"\s*:\s*"inner_ip"\s*,\s*"uploaded"\s*:\s*(\d+)\s*,\s*"downloaded"\s*:\s*(\d+))re");
  std::smatch m;
  if (!std::regex_search(status, m, re)) return -1;
  return std::stoll(m[2].str());
}

}  // namespace wgchain_detail

// Runs the chain; stops at the first failing step. What it started the harness stops.
inline WireGuardChainResult RunWireGuardChain(DaemonHarness& h, const WireGuardChainOptions& o) {
  using velto::testing::Eventually;
  WireGuardChainResult r;
  std::unique_ptr<velto::testing::TestBackend> backend;
  std::unique_ptr<velto::testing::Dnsmasq> dnsmasq;
  std::optional<velto::testing::ipstate::Observation> before;
  std::string resolv_before;
  const std::string tag = std::to_string(::getpid() % 100000);
  // UAPI sockets are shared by every namespace: the name is unique per run.
  const std::string wg_if = "wge" + tag;
  std::string node_public;
  chain_detail::ChainSteps steps(h, o.out, r.err, r.step, r.logTail);
  auto daemon_log = [&] { return h.DaemonLogFile() + h.DaemonLog(); };
  auto client = [&](const std::vector<std::string>& argv, std::string* out = nullptr) {
    return packet_chain::Client(h, argv, out);
  };
  auto internet = [&](const std::vector<std::string>& argv, std::string* out = nullptr) {
    return packet_chain::Internet(h, argv, out);
  };
  auto as_before = [&] { return packet_chain::AsBefore(h, *before, resolv_before); };
  auto status_downloaded = [&]() -> int64_t {
    return wgchain_detail::DownloadedOf(h.Control("GET", "/v1/traffic"));
  };

  steps.Run(
      "VPN layout: client and internet namespaces on a veth, folders",
      [&] { return h.PrepareVPN(); }, nullptr);
  steps.Run(
      "client's own /etc/resolv.conf with the LAN resolver",
      [&] { return h.UsePrivateResolvConf(packet_chain::kLANResolvConf, o.etc); }, nullptr);
  using TwoServers = WireGuardChainOptions::TwoServers;
  const std::string wg_second = wg_if + "b";
  pid_t first_go = -1;
  // One wireguard-go interface with the node's key; the second one's addresses carry a metric,
  // so that its routes serve only once the first is gone.
  auto start_go = [&](const std::string& name, int port, const std::string& metric) -> Error {
    pid_t pid = h.StartHelper(h.internet(), {"wireguard-go", "-f", name}, name);
    if (first_go < 0) first_go = pid;
    if (!velto::testing::WaitForUnixListener("/var/run/wireguard/" + name + ".sock")) {
      return Error::New("no UAPI socket: " +
                        velto::testing::ReadFile(h.logDir() / (name + ".log")));
    }
    std::vector<std::string> v4 = {"ip", "addr", "add", "10.7.0.1/24", "dev", name};
    std::vector<std::string> v6 = {"ip", "addr", "add", "fd00:7::1/114", "dev", name, "nodad"};
    if (!metric.empty()) {
      v4.insert(v4.end(), {"metric", metric});
      v6.insert(v6.end(), {"metric", metric});
    }
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
             {"wg", "set", name, "listen-port", std::to_string(port), "private-key",
              (h.dir() / "files/node.key").string()},
             v4,
             v6,
             {"ip", "link", "set", name, "up"}}) {
      if (Error e = internet(c)) return e;
    }
    return {};
  };
  std::vector<std::string> servers = {velto::testing::kInternetHostV4};
  std::vector<std::string> interfaces = {wg_if};
  steps.Run(
      "wireguard-go " + wg_if + " in the internet namespace (10.7.0.1/24, fd00:7::1/114)",
      [&]() -> Error {
        Result<std::string> key =
            velto::testing::CommandOutput(std::vector<std::string>{"wg", "genkey"});
        if (!key) return key.error();
        velto::testing::WriteFile(h.dir() / "files/node.key", *key);
        Result<std::string> pub = velto::testing::CommandOutput(std::vector<std::string>{
            "sh", "-c", "wg pubkey < " + (h.dir() / "files/node.key").string()});
        if (!pub) return pub.error();
        node_public = pub->substr(0, pub->find('\n'));
        if (Error e = start_go(wg_if, 51820, "")) return e;
        return internet(
            {"ip", "addr", "add", std::string(kWireGuardOriginV4) + "/32", "dev", "lo"});
      },
      nullptr);
  if (o.twoServers == TwoServers::kSilentFirst) {
    servers.insert(servers.begin(), kWireGuardSecondServerV4);
    steps.Run(
        "the first server " + std::string(kWireGuardSecondServerV4) +
            " answers nothing (dropped in the internet namespace)",
        [&]() -> Error {
          return internet({"nft",
                           "add table ip silent ; add chain ip silent in { type filter hook "
                           "prerouting priority -300 ; } ; add rule ip silent in ip daddr " +
                               std::string(kWireGuardSecondServerV4) + " drop"});
        },
        nullptr);
  } else if (o.twoServers == TwoServers::kBothAnswer) {
    servers.push_back(kWireGuardSecondServerV4);
    interfaces.push_back(wg_second);
    steps.Run(
        "a second wireguard-go " + wg_second + " with the node's key for " +
            std::string(kWireGuardSecondServerV4) + ":51820",
        [&]() -> Error {
          if (Error e = start_go(wg_second, 51821, "500")) return e;
          // Both listen on every address: the second server's port leads to the second one.
          if (Error e = internet({"ip", "addr", "add",
                                  std::string(kWireGuardSecondServerV4) + "/32", "dev", "lo"}))
            return e;
          return internet({"nft",
                           "add table ip second ; add chain ip second pre { type nat hook "
                           "prerouting priority -100 ; } ; add rule ip second pre ip daddr " +
                               std::string(kWireGuardSecondServerV4) +
                               " udp dport 51820 dnat to :51821"});
        },
        nullptr);
  }
  steps.Run(
      "dnsmasq on 10.7.0.1:53 naming page.test " + std::string(kWireGuardOriginV4),
      [&]() -> Error {
        auto d = velto::testing::Dnsmasq::Start(
            {.listen = {"10.7.0.1"},
             .port = 53,
             .records = {"--address=/page.test/" + std::string(kWireGuardOriginV4)},
             .netns = &h.internet()});
        if (!d) return d.error();
        dnsmasq = std::move(*d);
        return {};
      },
      nullptr);
  steps.Run(
      "origin HTTP server on " + std::string(kWireGuardOriginV4) + ":80",
      [&]() -> Error {
        velto::testing::WriteFile(h.dir() / "www/index.html", o.page);
        h.StartHelper(h.internet(),
                      {"/usr/bin/python3", "-m", "http.server", "--bind", kWireGuardOriginV4,
                       "--directory", (h.dir() / "www").string(), "80"},
                      "origin");
        return ErrorOf(velto::testing::WaitForTCP(kWireGuardOriginV4, 80, &h.internet()));
      },
      [&] { return velto::testing::ReadFile(h.logDir() / "origin.log"); });
  steps.Run(
      "test backend (its WireGuard node: " + std::string(velto::testing::kInternetHostV4) +
          ":51820 on " + wg_if + ")",
      [&]() -> Error {
        auto b = velto::testing::TestBackend::Start(
            {.https_listeners = 1,
             .plain_listeners = 1,
             .seal_key_hex = std::string(apiutil::kNodeDataKeyHex),
             .wireguard_servers = servers,
             .wireguard_port = 51820,
             .wireguard_public_key = node_public,
             .wireguard_interfaces = interfaces,
             .netns = &h.ns(),
             .log_file = h.logDir() / "backend.log"});
        if (!b) return b.error();
        backend = std::move(*b);
        h.SetEnv("SSL_CERT_FILE", backend->ca_path().string());
        return {};
      },
      nullptr);
  steps.Run(
      "the client's ip -j state and resolv.conf before the connect",
      [&]() -> Error {
        Result<velto::testing::ipstate::Observation> o = velto::testing::ipstate::Observe(h.ns());
        if (!o) return o.error();
        before = *o;
        resolv_before = velto::testing::ReadFile(h.resolvConf());
        return {};
      },
      nullptr);
  steps.Run(
      "velto daemon (user daemon, the machine's DNS backend)", [&] { return h.StartDaemon(); },
      daemon_log);
  const std::string base_url =
      backend ? "https://127.0.0.1:" + std::to_string(backend->https_ports()[0]) : "";
  steps.Run(
      "velto mode wireguard",
      [&] {
        return steps.Velto({"mode", "wireguard"});
      },
      daemon_log);
  steps.Run(
      "velto config api-url " + base_url,
      [&] {
        return steps.Velto({"config", "api-url", base_url});
      },
      daemon_log);
  steps.Run(
      "velto login --username " + o.user + " --password-stdin",
      [&] {
        return steps.Velto({"login", "--username", o.user, "--password-stdin"}, nullptr,
                           o.password + "\n");
      },
      daemon_log);
  const std::string listed = "[" + o.nodeID + "]";
  steps.Run(
      "velto node list until it lists node " + o.nodeID,
      [&] { return packet_chain::NodeListed(steps, o.nodeID); }, daemon_log);
  auto logged = [&](const std::string& line) { return packet_chain::Logged(h, line); };
  auto connect = [&] { return packet_chain::Connect(steps, o.nodeID); };
  if (!o.connectRefusedWith.empty()) {
    steps.Run(
        "velto connect --node " + o.nodeID + " fails: " + o.connectRefusedWith,
        [&]() -> Error {
          std::string out;
          Error err = steps.Velto({"connect", "--node", o.nodeID}, &out);
          if (!err) return Error::New("connected: " + out);
          steps.Say(err.Message());
          if (err.Message().find(o.connectRefusedWith) == std::string::npos)
            return Error::New("another error: " + err.Message());
          return {};
        },
        daemon_log);
    steps.Run(
        "the daemon's log names the error",
        [&] { return logged(o.connectRefusedWith); }, daemon_log);
    steps.Run(
        "ip -j state and resolv.conf as before the connect",
        [&] { return packet_chain::AsBefore(h, *before, resolv_before, true); }, daemon_log);
    steps.Run(
        "stop velto daemon", [&] { return packet_chain::StopDaemon(h); }, daemon_log);
    if (!r.err) steps.Say("all steps passed");
    return r;
  }
  steps.Run("velto connect --node " + o.nodeID, connect, daemon_log);

  if (o.twoServers == TwoServers::kSilentFirst) {
    steps.Run(
        "the log shows the first candidate's failure",
        [&] { return logged("wireguard candidate failed candidate=1/2 reason=handshake"); },
        daemon_log);
  }
  steps.Run(
      "Velto has the assigned addresses, 0.0.0.0/1, 128.0.0.0/1 and the endpoint's bypass route",
      [&]() -> Error {
        std::string addr, routes;
        if (Error e = client({"ip", "addr", "show", "dev", "Velto"}, &addr)) return e;
        if (Error e = client({"ip", "-4", "route", "show"}, &routes)) return e;
        r.routes = addr + routes;
        steps.Say(r.routes);
        for (const std::string& want :
             {std::string("inet 10.7."), std::string("inet6 fd00:7::"),
              std::string("0.0.0.0/1 dev Velto"), std::string("128.0.0.0/1 dev Velto"),
              std::string(velto::testing::kInternetHostV4) + " via 10.60.1.1 dev veth0"}) {
          if (r.routes.find(want) == std::string::npos) return Error::New("no \"" + want + "\"");
        }
        return {};
      },
      daemon_log);
  steps.Run(
      "resolv.conf names the tunnel's resolver",
      [&]() -> Error {
        r.resolvConf = velto::testing::ReadFile(h.resolvConf());
        steps.Say(r.resolvConf);
        if (r.resolvConf.find("nameserver 10.7.0.1") == std::string::npos)
          return Error::New("no nameserver 10.7.0.1");
        return {};
      },
      daemon_log);
  steps.Run(
      "curl http://page.test/ (resolved through the applied DNS)",
      [&]() -> Error {
        if (Error e = client({"curl", "-sS", "--max-time", "20", "http://page.test/"}, &r.page))
          return e;
        steps.Say(r.page);
        if (r.page != o.page) return Error::New("curl fetched another page");
        // Asked through the tunnel: from our tunnel address, not from the uplink's.
        const int tunneled = dnsmasq->QueriesFrom("page.test", "10.7.0.");
        steps.Say("dnsmasq: " + std::to_string(dnsmasq->Queries("page.test")) +
                  " queries for page.test, " + std::to_string(tunneled) + " from 10.7.0.*");
        if (tunneled == 0) return Error::New("dnsmasq was not asked through the tunnel");
        return {};
      },
      daemon_log);
  for (const auto& [name, action] : o.whileConnected) {
    steps.Run(
        name, [&] { return action(h); }, daemon_log);
  }
  steps.Run(
      "ping " + std::string(kWireGuardOriginV4) + "; the traffic totals (inner_ip) grow",
      [&]() -> Error {
        const int64_t was = status_downloaded();
        if (was < 0) return Error::New("no inner_ip totals in the traffic view");
        std::string out;
        if (Error e = client({"ping", "-c", "3", "-W", "5", kWireGuardOriginV4}, &out)) return e;
        steps.Say(out);
        int64_t now = was;
        if (!Eventually([&] { return (now = status_downloaded()) > was; },
                        std::chrono::seconds(30))) {
          return Error::New("inner_ip downloaded stayed at " + std::to_string(was));
        }
        r.downloadedBefore = static_cast<uint64_t>(was);
        r.downloadedAfter = static_cast<uint64_t>(now);
        steps.Say("inner_ip downloaded " + std::to_string(was) + " -> " + std::to_string(now));
        return {};
      },
      daemon_log);
  steps.Run(
      "wg show " + wg_if + " (internet namespace) lists our handshake and allowed IPs",
      [&]() -> Error {
        if (Error e = internet({"wg", "show", wg_if}, &r.wgShow)) return e;
        steps.Say(r.wgShow);
        for (const std::string& want :
             {std::string("latest handshake"), std::string("allowed ips: 10.7."),
              std::string("fd00:7::")}) {
          if (r.wgShow.find(want) == std::string::npos) return Error::New("no \"" + want + "\"");
        }
        return {};
      },
      daemon_log);
  if (o.twoServers == TwoServers::kBothAnswer) {
    steps.Run(
        "ping runs; stop " + wg_if + ": the endpoint watcher switches to the second server",
        [&]() -> Error {
          const pid_t ping =
              h.StartHelper(h.ns(), {"ping", "-i", "0.2", kWireGuardOriginV4}, "ping");
          h.StopHelper(first_go);
          Error err = logged("wireguard upstream switched candidate=2/2 reason=peer");
          h.StopHelper(ping);
          return err;
        },
        daemon_log);
    steps.Run(
        "curl http://page.test/ through the second server",
        [&]() -> Error {
          std::string page;
          if (Error e = client({"curl", "-sS", "--max-time", "20", "http://page.test/"}, &page))
            return e;
          if (page != o.page) return Error::New("curl fetched another page: " + page);
          std::string shown;
          if (Error e = internet({"wg", "show", wg_second, "latest-handshakes"}, &shown)) return e;
          steps.Say(shown);
          if (shown.find("\t0\n") != std::string::npos || shown.empty())
            return Error::New("no handshake on " + wg_second);
          return {};
        },
        daemon_log);
  }
  // The disconnect answers once the network is back: the state is read at once after it.
  steps.Run(
      "velto disconnect, then at once ip -j state and resolv.conf as before the connect",
      [&]() -> Error {
        if (Error e = packet_chain::Disconnect(steps)) return e;
        return packet_chain::AsBefore(h, *before, resolv_before, true);
      },
      daemon_log);
  if (o.killAndRestart) {
    steps.Run("velto connect --node " + o.nodeID + " again", connect, daemon_log);
    steps.Run(
        "SIGKILL velto daemon while connected",
        [&]() -> Error {
          const pid_t pid = h.daemonPid();
          ::kill(pid, SIGKILL);
          h.StopDaemon();  // reaps the killed process
          if (velto::testing::ReadFile(h.resolvConf()) == resolv_before)
            return Error::New("the killed daemon's DNS was not in the file");
          return {};
        },
        daemon_log);
    steps.Run(
        "a new velto daemon", [&] { return h.StartDaemon(); }, daemon_log);
    steps.Run("ip -j state and resolv.conf as before the connect (repaired)", as_before,
              daemon_log);
  }
  steps.Run(
      "stop velto daemon", [&] { return packet_chain::StopDaemon(h); }, daemon_log);
  if (!r.err) steps.Say("all steps passed");
  return r;
}

}  // namespace velto::e2e
