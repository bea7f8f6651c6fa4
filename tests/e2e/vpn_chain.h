// VPN mode end to end on one machine, nothing outside it. The VPN layout of the harness:
// `velto daemon`, its TUN and the applications (plain curl, dig, ping and socat, no proxy
// settings) in the client namespace, whose /etc/resolv.conf is a temporary file naming the LAN's
// resolver; in the internet namespace the v36 test node pair (TCP and UDP on one port of
// kInternetHostV4), the origin (an HTTP server logging each request's peer, also on 127.0.0.1 for
// the node's name map), a second origin, a UDP echo and dnsmasq answering the test names, all on
// addresses of the internet namespace's lo that only a default route reaches. The test backend's
// veltosocks connect replies name that node and that resolver.
//
// The command line stores transport "veltovpn", signs in and connects node 101; then the TUN and
// its routes (no host route keeps the node off the TUN: the tunnel's sockets are bound to the
// primary interface, which the node sees as the client's veth address), a fetch, DNS, ping, a
// datagram, the trace, split mode with a
// custom direct rule, an in-place switch to node 102, IPv6; the disconnect, a SIGKILL of a
// connected daemon followed by a new start (the start-up repair), and a start that fails because
// the node is gone each leave `ip -j` and the resolv.conf file as they were. With killSwitch (its
// own run, the steps above left out): the kill switch on while connected lets only the TUN out
// (a curl bound to the veth fails), the local network "protected" reloads in place and drops the
// table's LAN permits, and after a SIGKILL the table stays and nothing leaves until a new daemon
// has reconnected.
// `scripts/try --vpn` runs it with its steps printed, the E2EVPNMode test under ctest.
//
//   DaemonHarness h;
//   VPNChainOptions o;
//   o.out = &std::cout;
//   VPNChainResult r = RunVPNChain(h, o);
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apiutil/settings.h"
#include "daemon_harness.h"
#include "killswitch_table.h"
#include "packet_chain_steps.h"
#include "proxy_chain.h"
#include "support/dns_servers.h"
#include "support/hex.h"
#include "support/ipstate.h"
#include "support/testbackend.h"
#include "support/v36_node_args.h"

namespace velto::e2e {

struct VPNChainOptions {
  std::ostream* out = nullptr;  // the step lines; none: quiet
  std::string page = "hello through the velto vpn\n";
  std::string secondPage = "hello from the second origin\n";
  std::string user = "alice@velto.test";
  std::string password = "alice-password-1";
  std::string nodeID = "101", otherNodeID = "102";  // veltosocks nodes of the backend's catalog
  bool split = true;           // policy "split" with a custom direct rule for the second origin
  bool switchNode = true;      // connect otherNodeID while connected: an in-place switch
  bool ipv6 = true;            // the node data says ipv6: curl -6 and ping -6 to the origin
  bool killAndRestart = true;  // SIGKILL a connected daemon, start a new one, which repairs
  bool failedStart = true;     // the node stopped: the connect fails and leaves nothing behind
  // The kill switch on while connected (local network "direct", then "protected"), and a SIGKILL
  // of the connected daemon with the table left in place until a new daemon has reconnected.
  bool killSwitch = false;
  // Run after the first page came through the tunnel, while connected to nodeID.
  std::vector<std::pair<std::string, std::function<Error(DaemonHarness&)>>> whileConnected;
  // Run with the daemon up right before the first connect, and right after the disconnect's own
  // checks (the sites and their resolver still running).
  std::vector<std::pair<std::string, std::function<Error(DaemonHarness&)>>> beforeConnect,
      afterDisconnect;
  // Told the resolver of the internet namespace once it runs, for its log of queries.
  std::function<void(const velto::testing::Dnsmasq&)> resolverStarted;
};

struct VPNChainResult {
  Error err;            // none: every step passed
  std::string step;     // the failing step's name
  std::string logTail;  // the end of the failing step's log
  std::string page, secondPage;
  std::string digA;               // `dig +short page.test` while connected
  std::string trace, splitTrace;  // POST /v1/trace bodies for page.test and second.test
};

// The addresses of the layout (on the internet namespace's lo). The IPv4 sites look public: the
// built-in private list sends every reserved range (the documentation ranges too) direct. Nothing
// leaves the namespaces, which have no route out.
inline constexpr const char* kVPNOriginV4 = "45.80.0.80";
inline constexpr const char* kVPNOriginV6 = "2001:db8:80::80";
inline constexpr const char* kVPNSecondOriginV4 = "45.80.0.81";
inline constexpr int kVPNSecondOriginPort = 8080;
inline constexpr const char* kVPNResolverV4 = "45.80.0.53";
inline constexpr int kVPNEchoPort = 7007;
inline constexpr const char* kVPNTXT = "velto vpn txt";

namespace vpnchain_detail {

// Whether one of the rows has every key with the given text (a number compares by its text).
inline bool HasRow(const boost::json::array& rows,
                   const std::vector<std::pair<std::string, std::string>>& want) {
  for (const boost::json::value& v : rows) {
    if (!v.is_object()) continue;
    const boost::json::object& o = v.as_object();
    bool all = true;
    for (const auto& [k, text] : want) {
      const boost::json::value* f = o.if_contains(k);
      if (f == nullptr) {
        all = false;
        break;
      }
      const std::string got =
          f->is_string() ? std::string(f->as_string()) : boost::json::serialize(*f);
      all = all && got == text;
    }
    if (all) return true;
  }
  return false;
}

// A field of a JSON reply body; empty when the body or the field is not there.
inline std::string Field(const std::string& body, const std::string& key) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const boost::json::value* f = v.as_object().if_contains(key);
  if (f == nullptr) return {};
  return f->is_string() ? std::string(f->as_string()) : boost::json::serialize(*f);
}

// The files named network_snapshot_*.json under dir.
inline std::vector<std::string> Snapshots(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("network_snapshot_") && name.ends_with(".json"))
      out.push_back(e.path().string());
  }
  return out;
}

// The lines of text from the given line on.
inline std::string LinesFrom(const std::string& text, size_t from) {
  size_t at = 0;
  for (size_t n = 0; n < from && at != std::string::npos; ++n) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : text.substr(at);
}
inline size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace vpnchain_detail

// Runs the chain; stops at the first failing step. What it started the harness stops.
inline VPNChainResult RunVPNChain(DaemonHarness& h, const VPNChainOptions& o) {
  using chain_detail::BodyOf;
  using velto::testing::Eventually;
  using velto::testing::kInternetHostV4;
  using vpnchain_detail::HasRow;
  VPNChainResult r;
  std::unique_ptr<velto::testing::TestBackend> backend;
  std::unique_ptr<velto::testing::Dnsmasq> dnsmasq;
  std::optional<velto::testing::ipstate::Observation> before;
  std::string resolv_before;
  pid_t tcp_node = -1, udp_node = -1;
  int node_port = 0;
  chain_detail::ChainSteps steps(h, o.out, r.err, r.step, r.logTail);
  auto daemon_log = [&] { return h.DaemonLogFile() + h.DaemonLog(); };
  auto log_of = [&](const std::string& name) {
    return velto::testing::ReadFile(h.logDir() / (name + ".log"));
  };
  // The client's veth address and its gateway, once the layout is there.
  std::string client_v4, gateway_v4;
  auto client = [&](const std::vector<std::string>& argv, std::string* out = nullptr) {
    return packet_chain::Client(h, argv, out);
  };
  auto internet = [&](const std::vector<std::string>& argv) {
    return packet_chain::Internet(h, argv);
  };
  auto as_before = [&] { return packet_chain::AsBefore(h, *before, resolv_before); };
  auto logged = [&](const std::string& line) { return packet_chain::Logged(h, line); };
  // A page fetched by plain curl; the origin's log lines that the fetch added.
  auto fetch = [&](const std::vector<std::string>& args, const std::string& origin,
                   std::string* page, std::string* peers) -> Error {
    const size_t had = vpnchain_detail::LineCount(log_of(origin));
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (Error e = client(argv, page)) return e;
    // The server logs a request after it answered it.
    Eventually([&] { return vpnchain_detail::LineCount(log_of(origin)) > had; },
               std::chrono::seconds(10));
    *peers = vpnchain_detail::LinesFrom(log_of(origin), had);
    steps.Say(origin + " logged: " + *peers);
    if (peers->empty()) return Error::New(origin + " logged no request");
    return {};
  };
  // A plain curl of page.test through the TUN fetches the page.
  auto through_tun = [&]() -> Error {
    std::string page, peers;
    if (Error e = fetch({"http://page.test/"}, "origin", &page, &peers)) return e;
    if (page != o.page) return Error::New("curl fetched another page: " + page);
    return {};
  };
  auto trace = [&](const std::string& target, std::string* body) -> Error {
    const std::string reply = h.Control("POST", "/v1/trace", R"({"target":")" + target + "\"}");
    *body = BodyOf(reply);
    steps.Say(*body);
    if (chain_detail::StatusOf(reply) != 200) return Error::New("trace: " + reply);
    return {};
  };
  auto connect = [&](const std::string& node) { return packet_chain::Connect(steps, node); };

  steps.Run(
      "VPN layout: client and internet namespaces on a veth, folders",
      [&] { return h.PrepareVPN(); }, nullptr);
  if (r.err) return r;
  client_v4 = h.topology().uplinks()[0].v4;
  gateway_v4 = h.topology().uplinks()[0].peer_v4;
  steps.Run(
      "client's own /etc/resolv.conf with the LAN resolver",
      [&] { return h.UsePrivateResolvConf(packet_chain::kLANResolvConf); }, nullptr);
  steps.Run(
      "the sites' addresses on the internet namespace's lo",
      [&]() -> Error {
        for (const std::string& cidr :
             {std::string(kVPNOriginV4) + "/32", std::string(kVPNSecondOriginV4) + "/32",
              std::string(kVPNResolverV4) + "/32"}) {
          if (Error e = internet({"ip", "addr", "add", cidr, "dev", "lo"})) return e;
        }
        return internet(
            {"ip", "addr", "add", std::string(kVPNOriginV6) + "/128", "dev", "lo", "nodad"});
      },
      nullptr);
  steps.Run(
      "dnsmasq on " + std::string(kVPNResolverV4) + " and the LAN's 10.60.1.1 naming page.test " +
          kVPNOriginV4 + " and second.test " + kVPNSecondOriginV4,
      [&]() -> Error {
        auto d = velto::testing::Dnsmasq::Start(
            {.listen = {kVPNResolverV4, gateway_v4},
             .port = 53,
             .records = {"--address=/page.test/" + std::string(kVPNOriginV4),
                         "--address=/page.test/" + std::string(kVPNOriginV6),
                         "--address=/second.test/" + std::string(kVPNSecondOriginV4),
                         "--txt-record=page.test," + std::string(kVPNTXT)},
             .netns = &h.internet()});
        if (!d) return d.error();
        dnsmasq = std::move(*d);
        if (o.resolverStarted) o.resolverStarted(*dnsmasq);
        return {};
      },
      nullptr);
  steps.Run(
      "origin on [::]:80 (" + std::string(kVPNOriginV4) + ", " + kVPNOriginV6 +
          ", 127.0.0.1), second origin on " + kVPNSecondOriginV4 + ":" +
          std::to_string(kVPNSecondOriginPort) + ", UDP echo on " + kVPNOriginV4 + ":" +
          std::to_string(kVPNEchoPort),
      [&]() -> Error {
        velto::testing::WriteFile(h.dir() / "www/index.html", o.page);
        std::filesystem::create_directories(h.dir() / "files/second");
        velto::testing::WriteFile(h.dir() / "files/second/index.html", o.secondPage);
        h.StartHelper(h.internet(),
                      {"/usr/bin/python3", "-m", "http.server", "--bind", "::", "--directory",
                       (h.dir() / "www").string(), "80"},
                      "origin");
        h.StartHelper(
            h.internet(),
            {"/usr/bin/python3", "-m", "http.server", "--bind", kVPNSecondOriginV4, "--directory",
             (h.dir() / "files/second").string(), std::to_string(kVPNSecondOriginPort)},
            "second-origin");
        h.StartHelper(
            h.internet(),
            {"socat",
             "UDP4-RECVFROM:" + std::to_string(kVPNEchoPort) + ",bind=" + kVPNOriginV4 + ",fork",
             "PIPE"},
            "echo");
        if (Error e = ErrorOf(velto::testing::WaitForTCP(kVPNOriginV4, 80, &h.internet())))
          return e;
        return ErrorOf(velto::testing::WaitForTCP(
            kVPNSecondOriginV4, static_cast<uint16_t>(kVPNSecondOriginPort), &h.internet()));
      },
      [&] { return log_of("origin"); });
  // The pair relays to the sites' addresses (--allow) and page.test to the origin's loopback.
  auto start_nodes = [&]() -> Error {
    const std::vector<std::string> allow = {"--allow", "45.80.0.0/24", "--allow",
                                            "2001:db8:80::/64"};
    const std::string node_py = (velto::testing::SourceDir() / "tests/support/testnode").string();
    const std::filesystem::path tcp_port = h.dir() / "tmp/tcp-node.port";
    const std::filesystem::path udp_port = h.dir() / "tmp/udp-node.port";
    std::filesystem::remove(tcp_port);
    std::filesystem::remove(udp_port);
    std::vector<std::string> tcp = {"/usr/bin/python3",
                                    node_py + "/v36_server.py",
                                    "--host",
                                    kInternetHostV4,
                                    "--port",
                                    std::to_string(node_port),
                                    "--port-file",
                                    tcp_port.string(),
                                    "--events",
                                    (h.logDir() / "node.events").string(),
                                    "--map",
                                    "page.test=80"};
    std::vector<std::string> udp = {"/usr/bin/python3", node_py + "/v36_udp.py",
                                    "--host",           kInternetHostV4,
                                    "--port",           std::to_string(node_port),
                                    "--port-file",      udp_port.string(),
                                    "--events",         (h.logDir() / "udp-node.events").string(),
                                    "--echo-mode",      "ping"};
    for (std::vector<std::string>* argv : {&tcp, &udp}) {
      for (const std::string& a : velto::testing::NodeKeyAndTextArgs()) argv->push_back(a);
      argv->insert(argv->end(), allow.begin(), allow.end());
    }
    tcp_node = h.StartHelper(h.internet(), tcp, "node");
    udp_node = h.StartHelper(h.internet(), udp, "udp-node");
    if (!velto::testing::WaitForPath(tcp_port) || !velto::testing::WaitForPath(udp_port))
      return Error::New("the node pair did not start: " + log_of("node") + log_of("udp-node"));
    return {};
  };
  steps.Run(
      "v36 test node pair (TCP and UDP) on " + std::string(kInternetHostV4),
      [&]() -> Error {
        Result<uint16_t> port = velto::testing::FreePort(kInternetHostV4, &h.internet());
        if (!port) return port.error();
        node_port = *port;
        return start_nodes();
      },
      [&] { return log_of("node") + log_of("udp-node"); });
  steps.Run(
      "test backend on " + std::string(kInternetHostV4) + " (its veltosocks nodes: " +
          std::string(kInternetHostV4) + ", DNS " + kVPNResolverV4 + (o.ipv6 ? ", ipv6" : "") + ")",
      [&]() -> Error {
        auto b = velto::testing::TestBackend::Start(
            {.https_listeners = 1,
             .seal_key_hex = std::string(apiutil::kNodeDataKeyHex),
             .veltosocks_node = std::string(kInternetHostV4) + ":" + std::to_string(node_port),
             .veltosocks_public_key_hex = velto::testing::Hex(velto::testing::NodeKey().public_key),
             .veltosocks_dns = {kVPNResolverV4},
             .veltosocks_ipv6 = o.ipv6,
             .listen_host = kInternetHostV4,
             .netns = &h.internet(),
             .log_file = h.logDir() / "backend.log"});
        if (!b) return b.error();
        backend = std::move(*b);
        h.SetEnv("SSL_CERT_FILE", backend->ca_path().string());
        return {};
      },
      nullptr);
  steps.Run(
      "the split rule lists (the veltovpn tests' small built-in lists) as the ACL assets",
      [&]() -> Error {
        const std::filesystem::path assets = h.dir() / "files/acl-assets";
        std::filesystem::create_directories(assets / "split");
        std::error_code ec;
        std::filesystem::copy(
            velto::testing::SourceDir() / "tests/engine/veltovpn/testdata/rules/builtin",
            assets / "split", ec);
        if (ec) return Error::New("copy the split lists: " + ec.message());
        h.SetEnv("VELTO_ACL_ASSETS_DIR", assets.string());
        return {};
      },
      nullptr);
  steps.Run(
      "the client's ip -j state and resolv.conf before the connect",
      [&]() -> Error {
        Result<velto::testing::ipstate::Observation> now = velto::testing::ipstate::Observe(h.ns());
        if (!now) return now.error();
        before = *now;
        resolv_before = velto::testing::ReadFile(h.resolvConf());
        return {};
      },
      nullptr);
  steps.Run(
      "velto daemon (user daemon, the machine's DNS backend)", [&] { return h.StartDaemon(); },
      daemon_log);
  const std::string base_url = backend ? "https://" + std::string(kInternetHostV4) + ":" +
                                             std::to_string(backend->https_ports()[0])
                                       : "";
  steps.Run(
      "velto mode veltovpn global",
      [&] {
        return steps.Velto({"mode", "veltovpn", "global"});
      },
      daemon_log);
  if (o.killSwitch) {
    steps.Run(
        "velto local-network direct",
        [&] {
          return steps.Velto({"local-network", "direct"});
        },
        daemon_log);
  }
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
  steps.Run(
      "velto node list until it lists node " + o.nodeID,
      [&] { return packet_chain::NodeListed(steps, o.nodeID); }, daemon_log);
  for (const auto& [name, action] : o.beforeConnect) {
    steps.Run(
        name, [&] { return action(h); }, daemon_log);
  }
  steps.Run(
      "velto connect --node " + o.nodeID, [&] { return connect(o.nodeID); }, daemon_log);
  std::string ifindex;
  // Velto is the interface the connect made (a reload or a switch keeps it in place).
  auto same_tun = [&]() -> Error {
    const std::string now = std::to_string(h.topology().IfIndex("Velto"));
    if (now != ifindex) return Error::New("Velto's ifindex changed from " + ifindex + " to " + now);
    return {};
  };
  steps.Run(
      "Velto up with MTU 1420 and 198.19.0.1/30; 0.0.0.0/1, 128.0.0.0/1 on Velto",
      [&]() -> Error {
        Result<boost::json::array> links =
            velto::testing::ipstate::Rows(h.ns(), 4, {"addr", "show", "dev", "Velto"});
        if (!links) return links.error();
        steps.Say(boost::json::serialize(*links));
        if (links->empty() || !links->at(0).is_object()) return Error::New("no device Velto");
        const boost::json::object& link = links->at(0).as_object();
        ifindex = std::to_string(h.topology().IfIndex("Velto"));
        if (boost::json::serialize(link.at("mtu")) != "1420") return Error::New("MTU is not 1420");
        bool up = false;
        for (const auto& f : link.at("flags").as_array()) up = up || f.as_string() == "UP";
        if (!up) return Error::New("Velto is not up");
        if (!HasRow(link.at("addr_info").as_array(),
                    {{"local", "198.19.0.1"}, {"prefixlen", "30"}}))
          return Error::New("Velto has no 198.19.0.1/30");
        Result<boost::json::array> routes =
            velto::testing::ipstate::Rows(h.ns(), 4, {"route", "show"});
        if (!routes) return routes.error();
        steps.Say(boost::json::serialize(*routes));
        for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
          if (!HasRow(*routes, {{"dst", half}, {"dev", "Velto"}}))
            return Error::New(std::string("no ") + half + " on Velto");
        }
        return {};
      },
      daemon_log);
  steps.Run(
      "curl http://page.test/: the origin sees a peer of the internet namespace; the node saw "
      "the open and accepted the client's veth address",
      [&]() -> Error {
        std::string peers;
        if (Error e = fetch({"http://page.test/"}, "origin", &r.page, &peers)) return e;
        if (r.page != o.page) return Error::New("curl fetched another page: " + r.page);
        if (peers.find(client_v4) != std::string::npos)
          return Error::New("the origin saw the client's veth address");
        const std::string events = velto::testing::ReadFile(h.logDir() / "node.events");
        if (events.find("\"event\": \"open\"") == std::string::npos)
          return Error::New("the node logged no open");
        if (events.find("\"peer\": \"" + client_v4 + ":") == std::string::npos)
          return Error::New("the node accepted no tunnel from " + client_v4);
        return {};
      },
      daemon_log);
  for (const auto& [name, action] : o.whileConnected) {
    steps.Run(
        name, [&] { return action(h); }, daemon_log);
  }
  steps.Run(
      "dig page.test (a fake address or the origin's), dig TXT page.test through the tunnel",
      [&]() -> Error {
        if (Error e = client({"dig", "+short", "+time=5", "+tries=2", "page.test"}, &r.digA))
          return e;
        steps.Say(r.digA);
        if (!r.digA.starts_with("198.18.") && r.digA != std::string(kVPNOriginV4) + "\n")
          return Error::New("dig page.test answered " + r.digA);
        std::string txt;
        if (Error e = client({"dig", "+short", "+time=5", "+tries=2", "TXT", "page.test"}, &txt))
          return e;
        steps.Say(txt);
        if (txt != "\"" + std::string(kVPNTXT) + "\"\n")
          return Error::New("dig TXT page.test answered " + txt);
        steps.Say("dnsmasq: " + std::to_string(dnsmasq->Queries("page.test")) +
                  " queries for page.test");
        if (dnsmasq->QueriesFrom("page.test", client_v4) != 0)
          return Error::New("dnsmasq was asked from the client's veth address");
        return {};
      },
      daemon_log);
  steps.Run(
      "ping -c 3 " + std::string(kVPNOriginV4) + "; a socat datagram to the echo comes back",
      [&]() -> Error {
        // -w: ping waits for all three replies (until the deadline), not two round trips after
        // the last request, which a busy machine can miss.
        std::string out;
        if (Error e = client({"ping", "-c", "3", "-w", "30", kVPNOriginV4}, &out)) return e;
        steps.Say(out);
        if (packet_chain::PingReplies(out) < 3) return Error::New("not 3 replies: " + out);
        RunOutcome got = h.InNamespaceWithInput(
            {"socat", "-t", "10", "-T", "10", "-",
             "UDP4:" + std::string(kVPNOriginV4) + ":" + std::to_string(kVPNEchoPort)},
            "velto datagram\n");
        steps.Say(got.out);
        if (got.out != "velto datagram\n")
          return Error::New("the echo did not come back: " + got.out + got.err);
        return {};
      },
      daemon_log);
  steps.Run(
      "POST /v1/trace page.test: route proxy, input domain",
      [&]() -> Error {
        if (Error e = trace("page.test", &r.trace)) return e;
        if (vpnchain_detail::Field(r.trace, "route") != "proxy" ||
            vpnchain_detail::Field(r.trace, "route_input") != "domain")
          return Error::New("not route proxy by domain");
        return {};
      },
      daemon_log);
  if (o.split) {
    steps.Run(
        "POST /v1/split/rules/add direct second.test; velto mode veltovpn split default proxy",
        [&]() -> Error {
          const std::string reply = h.Control("POST", "/v1/split/rules/add",
                                              R"({"kind":"direct","pattern":"second.test"})");
          if (chain_detail::StatusOf(reply) != 200) return Error::New("add the rule: " + reply);
          return steps.Velto({"mode", "veltovpn", "split", "default", "proxy"});
        },
        daemon_log);
    steps.Run(
        "curl http://second.test:" + std::to_string(kVPNSecondOriginPort) +
            "/ goes direct (the client's veth address); page.test still through the node",
        [&]() -> Error {
          std::string peers;
          if (Error e = fetch({"http://second.test:" + std::to_string(kVPNSecondOriginPort) + "/"},
                              "second-origin", &r.secondPage, &peers))
            return e;
          if (r.secondPage != o.secondPage) return Error::New("another page: " + r.secondPage);
          if (peers.find(client_v4) == std::string::npos)
            return Error::New("the second origin did not see the client's veth address");
          std::string page;
          if (Error e = fetch({"http://page.test/"}, "origin", &page, &peers)) return e;
          if (page != o.page) return Error::New("curl fetched another page: " + page);
          if (peers.find(client_v4) != std::string::npos)
            return Error::New("the origin saw the client's veth address");
          return {};
        },
        daemon_log);
    steps.Run(
        "POST /v1/trace second.test: route direct, source custom",
        [&]() -> Error {
          if (Error e = trace("second.test", &r.splitTrace)) return e;
          if (vpnchain_detail::Field(r.splitTrace, "route") != "direct" ||
              vpnchain_detail::Field(r.splitTrace, "route_source") != "custom")
            return Error::New("not route direct from the custom rules");
          return {};
        },
        daemon_log);
    steps.Run(
        "velto mode veltovpn global",
        [&] {
          return steps.Velto({"mode", "veltovpn", "global"});
        },
        daemon_log);
  }
  if (o.switchNode) {
    steps.Run(
        "velto connect --node " + o.otherNodeID +
            " while connected: in place, same Velto; the backend saw the veth address",
        [&]() -> Error {
          const size_t had = vpnchain_detail::LineCount(log_of("backend"));
          if (Error e = connect(o.otherNodeID)) return e;
          // Asked while the tunnel's routes are in place: the backend sees the veth address.
          const std::string asked = vpnchain_detail::LinesFrom(log_of("backend"), had);
          steps.Say(asked);
          if (asked.find("peer=" + client_v4 + " \"POST /api/v4/channels/" + o.otherNodeID) ==
              std::string::npos)
            return Error::New("the backend saw no connect request from " + client_v4);
          if (Error e = same_tun()) return e;
          std::string status;
          if (Error e = steps.Velto({"status"}, &status)) return e;
          steps.Say(status);
          if (status.find(o.otherNodeID) == std::string::npos)
            return Error::New("the status does not name node " + o.otherNodeID);
          return through_tun();
        },
        daemon_log);
  }
  if (o.ipv6) {
    steps.Run(
        "curl -6 and ping -6 to " + std::string(kVPNOriginV6),
        [&]() -> Error {
          std::string page, peers;
          if (Error e = fetch({"-6", "http://[" + std::string(kVPNOriginV6) + "]/"}, "origin",
                              &page, &peers))
            return e;
          if (page != o.page) return Error::New("curl -6 fetched another page: " + page);
          std::string out;
          if (Error e = client({"ping", "-6", "-c", "3", "-w", "30", kVPNOriginV6}, &out)) return e;
          steps.Say(out);
          if (packet_chain::PingReplies(out) < 3) return Error::New("not 3 replies: " + out);
          return {};
        },
        daemon_log);
  }
  if (o.killSwitch) {
    const std::string veth = h.topology().uplinks()[0].dev;
    const std::string origin_url = "http://" + std::string(kVPNOriginV4) + "/";
    // curl bound to the client's veth: around the TUN, straight to the origin's address.
    auto around = [&] {
      return client({"curl", "-sS", "--connect-timeout", "5", "--max-time", "10", "--interface",
                     veth, origin_url});
    };
    auto keyed = [&](int want) -> Error {
      int got = -1;
      if (Eventually(
              [&] {
                got = KillSwitchKeyedRules(h);
                return got == want;
              },
              std::chrono::seconds(30)))
        return {};
      return Error::New("velto_killswitch has " + std::to_string(got) + " keyed rules, not " +
                        std::to_string(want) + ":\n" + KillSwitchTableText(h));
    };
    // The four permits of the TUN's interface, by their keys.
    auto tun_permits = [&]() -> Error {
      const std::string table = KillSwitchTableText(h);
      for (const char* key : {"ks-22d979a5", "ks-fc5b624a", "ks-6b35671c", "ks-de881d25"}) {
        if (table.find(key) == std::string::npos)
          return Error::New(std::string("no TUN permit ") + key + " in\n" + table);
      }
      return {};
    };
    // The table has `rules` keyed rules with the TUN's permits among them; curl through the TUN
    // passes, curl bound to the veth fails.
    auto only_the_tunnel = [&](int rules) -> Error {
      if (Error e = keyed(rules)) return e;
      if (Error e = tun_permits()) return e;
      if (Error e = through_tun()) return e;
      if (!around()) return Error::New("curl --interface " + veth + " passed");
      return {};
    };
    // A plain curl to the origin's address fails, and the origin saw nothing.
    auto nothing_leaves = [&]() -> Error {
      const size_t had = vpnchain_detail::LineCount(log_of("origin"));
      if (!client({"curl", "-sS", "--connect-timeout", "5", "--max-time", "10", origin_url}))
        return Error::New("curl " + origin_url + " passed");
      if (vpnchain_detail::LineCount(log_of("origin")) != had)
        return Error::New("the origin logged a request");
      return {};
    };
    steps.Run(
        "curl --interface " + veth + " " + origin_url + " passes before the kill switch",
        [&] { return around(); }, daemon_log);
    steps.Run(
        "velto kill-switch on while connected: 50 keyed rules (the LAN's and the TUN's permits); "
        "curl through the TUN passes, curl --interface " +
            veth + " fails",
        [&]() -> Error {
          if (Error e = steps.Velto({"kill-switch", "on"})) return e;
          return only_the_tunnel(58);
        },
        daemon_log);
    steps.Run(
        "velto local-network protected: reloaded in place (Velto keeps its ifindex); 34 keyed "
        "rules, the TUN's permits kept; only the TUN passes",
        [&]() -> Error {
          if (Error e = steps.Velto({"local-network", "protected"})) return e;
          if (Error e = same_tun()) return e;
          return only_the_tunnel(40);
        },
        daemon_log);
    steps.Run(
        "SIGKILL velto daemon while connected: the table stays, nothing leaves",
        [&]() -> Error {
          ::kill(h.daemonPid(), SIGKILL);
          h.StopDaemon();  // reaps the killed process
          if (int n = KillSwitchKeyedRules(h); n != 40)
            return Error::New("the table did not stay: " + std::to_string(n) + " keyed rules\n" +
                              KillSwitchTableText(h));
          return nothing_leaves();
        },
        daemon_log);
    steps.Run(
        "a new velto daemon: its start-up repair holds the table (34 keyed rules), nothing leaves",
        [&]() -> Error {
          if (Error e = h.StartDaemon()) return e;
          if (Error e = logged("startup packet repair")) return e;
          if (Error e = keyed(34)) return e;
          return nothing_leaves();
        },
        daemon_log);
    steps.Run(
        "velto connect --node " + o.nodeID + ": curl through the TUN passes again, 34 keyed rules",
        [&]() -> Error {
          if (Error e = connect(o.nodeID)) return e;
          return only_the_tunnel(40);
        },
        daemon_log);
    steps.Run(
        "velto kill-switch off: no table",
        [&]() -> Error {
          if (Error e = steps.Velto({"kill-switch", "off"})) return e;
          return keyed(-1);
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
  for (const auto& [name, action] : o.afterDisconnect) {
    steps.Run(
        name, [&] { return action(h); }, daemon_log);
  }
  if (o.killAndRestart) {
    steps.Run(
        "velto connect --node " + o.nodeID + " again", [&] { return connect(o.nodeID); },
        daemon_log);
    steps.Run(
        "SIGKILL velto daemon while connected",
        [&]() -> Error {
          if (vpnchain_detail::Snapshots(h.dir()).empty())
            return Error::New("no network snapshot file while connected");
          ::kill(h.daemonPid(), SIGKILL);
          h.StopDaemon();  // reaps the killed process
          if (velto::testing::ReadFile(h.resolvConf()) == resolv_before)
            return Error::New("the killed daemon's DNS was not in the file");
          return {};
        },
        daemon_log);
    steps.Run(
        "a new velto daemon; its start-up repair logs its result",
        [&]() -> Error {
          if (Error e = h.StartDaemon()) return e;
          return logged("startup packet repair");
        },
        daemon_log);
    steps.Run(
        "ip -j state and resolv.conf as before the connect (repaired), snapshot retired",
        [&]() -> Error {
          if (Error e = as_before()) return e;
          std::vector<std::string> left = vpnchain_detail::Snapshots(h.dir());
          if (!left.empty()) return Error::New("a network snapshot file stayed: " + left[0]);
          return {};
        },
        daemon_log);
  }
  if (o.failedStart) {
    steps.Run(
        "the node pair stopped: velto connect --node " + o.nodeID + " fails",
        [&]() -> Error {
          h.StopHelper(tcp_node);
          h.StopHelper(udp_node);
          std::string out;
          if (!steps.Velto({"connect", "--node", o.nodeID}, &out))
            return Error::New("the connect passed without a node: " + out);
          return {};
        },
        daemon_log);
    steps.Run("ip -j state and resolv.conf as before the failed connect", as_before, daemon_log);
  }
  steps.Run(
      "stop velto daemon", [&] { return packet_chain::StopDaemon(h); }, daemon_log);
  if (!r.err) steps.Say("all steps passed");
  return r;
}

}  // namespace velto::e2e
