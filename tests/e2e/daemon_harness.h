// The one harness of the tests that run `velto daemon` from the real binary. Everything it
// starts lives in a private network namespace with only lo up, so nothing the daemon tries (its
// built-in base URLs, the domain directory, public resolvers) can leave the machine, and in a
// temporary folder that holds the daemon's XDG folders, so no user's files (and never the
// service's /var/lib/velto, /run/velto) are touched:
//
//   DaemonHarness h;
//   ASSERT_FALSE(h.Prepare());                       // namespace, folders, free listener port
//   ASSERT_FALSE(h.WriteState({"--transport", "proxy"}));  // until the mode route exists
//   ASSERT_FALSE(h.StartHTTP({{"index.html", "hello"}}));
//   ASSERT_FALSE(h.StartNode({"page.test=" + std::to_string(h.httpPort())}));
//   ASSERT_FALSE(h.StartDaemon());                   // foreground user daemon, ready
//   ASSERT_FALSE(h.SetProxyListeners(h.listen()));   // POST /v1/proxy/listen
//   std::string reply = h.Control("POST", "/v1/connect", R"({...})");
//   h.InNamespace({"curl", ...});
//
// What it started it stops by pid when it goes: the daemon (SIGTERM, then SIGKILL), the agent, the
// test node and the HTTP server. Root is needed for the namespace; without it the test skips.
// After RunAsUser(uid) the folders belong to that uid and every process the harness starts (the
// test node aside) runs as it, through setpriv, as a user's own daemon and agent would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/child_process.h"
#include "support/dns_servers.h"
#include "support/hex.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/testnode.h"
#include "support/v36_map_node.h"
#include "support/wait.h"

namespace velto::e2e {

namespace fs = std::filesystem;

inline std::string VeltoBinary() {
  return (velto::testing::BinaryDir() / "src/cmd/velto/velto").string();
}
inline std::string StateWriterBinary() {
  return (velto::testing::BinaryDir() / "tests/support/statewriter/velto_test_state_writer")
      .string();
}

// The account's auth key in the test nodes' configurations, as hex.
inline std::string NodeAuthKeyHex() {
  std::string key;
  for (int i = 0; i < 24; i++) key += velto::testing::Hex(std::vector<uint8_t>{uint8_t(0xa0 + i)});
  return key;
}

// A veltosocks configuration of the test node on 127.0.0.1:port.
inline std::string NodeConfig(int port) {
  return R"({"server":"127.0.0.1","server_port":)" + std::to_string(port) +
         R"(,"ss_version":36,"public_key":")" +
         velto::testing::Hex(velto::testing::NodeKey().public_key) +
         R"(","auth_uid":4242,"auth_key":")" + NodeAuthKeyHex() + "\"}";
}

// A legacy (ss_version 35) configuration of the legacy test node on 127.0.0.1:port, with the
// node's key and a method other than the default, so a method lost on the way would show.
inline constexpr char kLegacyNodeMethod[] = "aes-256-gcm";
inline std::string LegacyNodeConfig(int port) {
  return R"({"server":"127.0.0.1","server_port":)" + std::to_string(port) +
         R"(,"ss_version":35,"method":")" + kLegacyNodeMethod + R"(","public_key":")" +
         velto::testing::Hex(velto::testing::NodeKey().public_key) +
         R"(","auth_uid":4242,"auth_key":")" + NodeAuthKeyHex() + "\"}";
}

struct RunOutcome {
  int code = -1;
  std::string out, err;
};

class DaemonHarness {
 public:
  DaemonHarness() = default;
  ~DaemonHarness() {
    StopAgent();
    StopDaemon();
    StopAdoptedDaemons();
    node_.reset();
    legacy_node_.reset();
    for (pid_t p : helpers_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (mnt_fd_ >= 0) ::close(mnt_fd_);
  }
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  // The namespace, the XDG folders and a free port for the daemon's local listeners.
  Error Prepare() {
    auto ns = velto::testing::NetNamespace::Create();
    if (!ns) return ns.error();
    own_ns_ = std::move(*ns);
    ns_ = own_ns_.get();
    return PrepareFolders();
  }

  // The VPN layout in place of Prepare's lone namespace: the topology of the network tests
  // (support/netns.h), whose client namespace (ns()) holds the daemon, its TUN and the
  // applications, and whose internet namespace (internet()) holds what stands for the internet:
  // the nodes, the sites and their resolver.
  Error PrepareVPN(velto::testing::TopologyOptions opts = {}) {
    auto topo = velto::testing::Topology::Create(std::move(opts));
    if (!topo) return topo.error();
    topo_ = std::move(*topo);
    ns_ = &topo_->client();
    return PrepareFolders();
  }
  velto::testing::Topology& topology() { return *topo_; }
  velto::testing::NetNamespace& internet() { return topo_->internet(); }

  // How /etc looks inside the private mount namespace of UsePrivateResolvConf.
  enum class Etc {
    kWritable,  // as the machine's
    // Read-only, as the service unit's ProtectSystem=strict leaves it, but for the bound
    // /etc/resolv.conf, which stays writable as the unit's ReadWritePaths= keeps it.
    kReadOnlyButResolvConf,
    kReadOnly,  // read-only, the bound /etc/resolv.conf too
  };
  // Every process the harness starts from now on runs in a mount namespace of its own where a
  // temporary file holding `text` is bound over /etc/resolv.conf, and the daemon then applies a
  // runtime's DNS through the machine's backend: it rewrites that file, and the applications
  // resolve through what it wrote. Without this the daemon keeps per-link DNS in its emulated
  // store. The file, as the namespace sees it, is resolvConf(); `etc` makes /etc read-only in the
  // namespace only (its mounts are private: the machine's /etc is never touched).
  Error UsePrivateResolvConf(const std::string& text, Etc etc = Etc::kWritable) {
    velto::testing::WriteFile(resolvConf(), text);
    const fs::path ready = dir_.path() / "tmp/mount-ready";
    std::string script = "mount --bind \"$0\" /etc/resolv.conf";
    if (etc != Etc::kWritable) {
      script = "mount --bind /etc /etc && mount -o remount,bind,ro /etc && " + script;
    }
    if (etc == Etc::kReadOnly) script += " && mount -o remount,bind,ro /etc/resolv.conf";
    pid_t holder = velto::testing::Spawn(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         script + " && touch \"$1\" && exec sleep infinity", resolvConf().string(),
         ready.string()},
        logDir() / "mount.log");
    helpers_.push_back(holder);
    if (!velto::testing::WaitForPath(ready)) {
      return Error::New("private /etc/resolv.conf: " +
                        velto::testing::ReadFile(logDir() / "mount.log"));
    }
    mnt_fd_ = ::open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (mnt_fd_ < 0) return Error::New("open the mount namespace");
    return {};
  }
  fs::path resolvConf() const { return dir_.path() / "files/resolv.conf"; }

  // A helper program in one of the layout's namespaces, its output in logDir()/<name>.log,
  // killed when the harness goes unless StopHelper ended it before.
  pid_t StartHelper(const velto::testing::NetNamespace& where, const std::vector<std::string>& argv,
                    const std::string& name) {
    pid_t pid = velto::testing::Spawn(where.Wrap(argv), logDir() / (name + ".log"));
    helpers_.push_back(pid);
    return pid;
  }
  // SIGTERM to a helper StartHelper started, and its exit awaited.
  void StopHelper(pid_t pid) {
    auto at = std::find(helpers_.begin(), helpers_.end(), pid);
    if (at == helpers_.end()) return;
    helpers_.erase(at);
    ::kill(pid, SIGTERM);
    velto::testing::WaitExit(pid, std::chrono::seconds(30));  // kills it if it hangs
  }

 private:
  Error PrepareFolders() {
    for (const char* d : {"home", "config", "cache", "run", "tmp", "www", "files", "logs"}) {
      fs::create_directories(dir_.path() / d);
      ::chmod((dir_.path() / d).c_str(), 0700);
    }
    Result<uint16_t> port = velto::testing::FreePort("127.0.0.1", ns_);
    if (!port) return port.error();
    listen_port_ = *port;
    return {};
  }

 public:
  // The folders go to uid, and the processes started from now on run as it.
  void RunAsUser(uid_t uid) {
    user_ = uid;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      (void)::lchown(e.path().c_str(), uid, uid);
    }
    (void)::chown(dir_.path().c_str(), uid, uid);
  }

  const fs::path& dir() const { return dir_.path(); }
  // Leaves the folder (logs, state) in place when the harness goes.
  void KeepFolder() { dir_.Keep(); }
  // Where every process of the run writes: "<name>.log" (its standard output and error) for
  // each process the harness starts, the test node's events and output, the test backend's.
  fs::path logDir() const { return dir_.path() / "logs"; }
  // Every log of the run so far: the files of logDir() and the daemon's own log file.
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      if (e.path().parent_path() == logDir() || e.path().filename() == "velto.log") {
        out.push_back(e.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  const velto::testing::NetNamespace& ns() const { return *ns_; }
  int listenPort() const { return listen_port_; }
  std::string listen() const { return "127.0.0.1:" + std::to_string(listen_port_); }
  int httpPort() const { return http_port_; }
  int nodePort() const { return node_ ? node_->port() : 0; }
  int legacyNodePort() const { return legacy_node_ ? legacy_node_->port() : 0; }
  int legacyNodeEchoPort() const { return legacy_node_ ? legacy_node_->echo_port() : 0; }
  std::string legacyNodeEvents() const { return (dir_.path() / "tmp/legacy-node.events").string(); }
  std::string runtimeDir() const { return (dir_.path() / "cache/VeltoCLI").string(); }
  std::string socketPath() const { return runtimeDir() + "/control.sock"; }

  // The environment every process of the harness runs with, and a variable more for those
  // started after the call.
  std::vector<std::pair<std::string, std::string>> Env() const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", (dir_.path() / "home").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
        {"TMPDIR", (dir_.path() / "tmp").string()},
        {"VELTO_DISABLE_API_DOMAINS_CDN", "1"}};
    // Without a private /etc/resolv.conf a packet runtime's per-link DNS stays in the daemon's
    // emulated store: the harness's processes share the machine's file.
    if (mnt_fd_ < 0) env.emplace_back("VELTO_EMULATED_LINK_DNS", "1");
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }
  void SetEnv(std::string key, std::string value) {
    extra_env_.emplace_back(std::move(key), std::move(value));
  }

  // Settings written into the fresh state before the daemon starts (the state writer's flags).
  Error WriteState(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {StateWriterBinary()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    RunOutcome r = Run(argv, false);
    if (r.code != 0) return Error::New("state writer: " + r.err);
    return {};
  }

  // An HTTP server in the namespace serving the given files, on 127.0.0.1 or another address of
  // the namespace (AddAddress).
  Error StartHTTP(const std::map<std::string, std::string>& files,
                  const std::string& host = "127.0.0.1") {
    for (const auto& [name, text] : files)
      velto::testing::WriteFile(dir_.path() / "www" / name, text);
    Result<uint16_t> port = velto::testing::FreePort(host, ns_);
    if (!port) return port.error();
    http_port_ = *port;
    helpers_.push_back(
        Start({"/usr/bin/python3", "-m", "http.server", "--bind", host, "--directory",
               (dir_.path() / "www").string(), std::to_string(http_port_)},
              true, "http"));
    return ErrorOf(velto::testing::WaitForTCP(host, http_port_, ns_));
  }

  // One more address on the namespace's lo ("10.77.0.1/32"): a target there is not loopback to
  // the local proxy, which sends it through the tunnel instead of dialling it itself.
  Error AddAddress(const std::string& cidr) {
    return ErrorOf(ns_->Run({"ip", "addr", "add", cidr, "dev", "lo"}));
  }

  // The Python v36 test node in the namespace, with its name map (NAME=PORT).
  Error StartNode(const std::vector<std::string>& maps) {
    node_ = std::make_unique<velto::testing::V36MapNode>(maps, ns_->Wrap({}), logDir());
    if (node_->port() == 0) return Error::New("test node did not start");
    return {};
  }

  // The Python legacy test node in the namespace, on its own defaults but for the method, with
  // the node's key and its TCP and UDP echo target on 127.0.0.1; it relays to the addresses the
  // requests name and writes legacyNodeEvents().
  Error StartLegacyNode() {
    velto::testing::TestNodeOptions o;
    o.secret_key_hex = velto::testing::Hex(velto::testing::NodeKey().private_key);
    o.method = kLegacyNodeMethod;
    o.events_path = legacyNodeEvents();
    o.wrap = ns_->Wrap({});
    try {
      legacy_node_ = std::make_unique<velto::testing::TestNode>(o);
    } catch (const std::runtime_error& e) {
      return Error::New(e.what());
    }
    return {};
  }

  // Stops the test node (what a node that went away leaves a connection with).
  void StopNode() { node_.reset(); }

  // `velto daemon` in the foreground as a user daemon; returns once it answers its status.
  Error StartDaemon() {
    daemon_ = Start({VeltoBinary(), "daemon"}, true, "daemon");
    bool ready = velto::testing::Eventually(
        [&] { return ControlStatus("GET", "/v1/status") == 200; }, std::chrono::seconds(60));
    if (!ready) return Error::New("daemon did not answer: " + DaemonLog());
    return {};
  }
  // `velto daemon` armed at a pause point of a test build (base/test_point.h): it gets one end of
  // a socket pair as descriptor 3. With `answers`, returns once it answers its status (a point
  // reached before that would hold it: pass false and wait for the point).
  Error StartDaemonPausedAt(const std::string& point, bool answers = true) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return Error::New("socketpair for the pause point");
    ClosePause();
    pause_fd_ = sv[0];
    daemon_ = Start({VeltoBinary(), "daemon"}, true, "daemon", -1, -1, -1,
                    {{"VELTO_TEST_PAUSE_AT", point}, {"VELTO_TEST_PAUSE_FD", "3"}}, sv[1]);
    ::close(sv[1]);
    if (!answers) return {};
    bool ready = velto::testing::Eventually(
        [&] { return ControlStatus("GET", "/v1/status") == 200; }, std::chrono::seconds(60));
    if (!ready) return Error::New("daemon did not answer: " + DaemonLog());
    return {};
  }
  // Waits until the armed daemon says it stands at `point`.
  Error WaitPause(const std::string& point, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = pause_fd_, .events = POLLIN};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return Error::New("the daemon never reached " + point + ": " + DaemonLog());
      char buf[64];
      ssize_t n = ::read(pause_fd_, buf, sizeof buf);
      if (n <= 0) return Error::New("the daemon ended before " + point + ": " + DaemonLog());
      got.append(buf, static_cast<size_t>(n));
    }
    if (got != point + "\n") return Error::New("the daemon paused at " + got);
    return {};
  }
  // Lets a paused daemon go on.
  void ResumePause() {
    if (pause_fd_ >= 0) (void)::write(pause_fd_, "x", 1);
  }
  // A command run in the namespace in the background with the harness's environment; its output
  // goes to logDir()/<name>.log. The caller reaps it (WaitExit).
  pid_t StartInNamespace(const std::vector<std::string>& argv, const std::string& name) {
    return Start(argv, true, name);
  }
  // `velto run --user-agent` (and `extra` words) in the foreground; its output is AgentLog().
  void StartAgent(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {VeltoBinary(), "run", "--user-agent"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent_ = Start(argv, true, "agent");
  }
  // SIGTERM, then killed after 30 s; the agent's exit code, or kHung when it had to be killed.
  int StopAgent() {
    if (agent_ <= 0) return 0;
    ::kill(agent_, SIGTERM);
    int code = velto::testing::WaitExit(agent_, std::chrono::seconds(30));
    if (code == velto::testing::kHung) {
      ::kill(agent_, SIGKILL);
      ::waitpid(agent_, nullptr, 0);
    }
    agent_ = -1;
    return code;
  }
  std::string AgentLog() const { return velto::testing::ReadFile(logDir() / "agent.log"); }
  // A program run to completion, as the harness's user, with its result.
  RunOutcome RunProgram(const std::vector<std::string>& argv) { return Run(argv, false); }

  // SIGTERM, then killed after 30 s; the daemon's exit code, or kHung when it had to be killed.
  int StopDaemon() {
    ClosePause();  // a paused daemon reads the end of its pause and goes on
    if (daemon_ <= 0) return 0;
    ::kill(daemon_, SIGTERM);
    const int code = velto::testing::WaitExit(daemon_, std::chrono::seconds(30));
    if (code == velto::testing::kHung) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    daemon_ = -1;
    return code;
  }
  bool DaemonRunning() const { return daemon_ > 0; }
  // A daemon that a command started (`velto connect` without a daemon), known by the pid its
  // status reported: not the harness's child, so it is stopped by pid when it goes, unless it
  // has ended by then.
  void AdoptDaemon(pid_t pid) {
    if (pid > 0) adopted_.push_back(pid);
  }
  // Whether pid names a process that still runs (gone, or a zombie waiting for its parent, is
  // not running).
  static bool ProcessRuns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
  }
  void StopAdoptedDaemons() {
    for (pid_t pid : adopted_) {
      if (!ProcessRuns(pid)) continue;
      ::kill(pid, SIGTERM);
      if (!velto::testing::Eventually([&] { return !ProcessRuns(pid); },
                                      std::chrono::seconds(30))) {
        ::kill(pid, SIGKILL);
        velto::testing::Eventually([&] { return !ProcessRuns(pid); }, std::chrono::seconds(10));
      }
    }
    adopted_.clear();
  }
  // The running daemon's process id; -1 when none runs.
  pid_t daemonPid() const { return daemon_; }
  std::string DaemonLog() const { return velto::testing::ReadFile(logDir() / "daemon.log"); }
  // A request on the control socket (curl -i), with the control version header.
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    std::vector<std::string> argv = {"curl",       "-s",  "-i",
                                     "--max-time", "60",  "--unix-socket",
                                     socketPath(), "-H",  "X-Velto-Control-Version: 1",
                                     "-X",         method};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("http://velto" + path);
    return Run(argv, false).out;
  }
  int ControlStatus(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    std::string reply = Control(method, path, body);
    size_t at = reply.rfind("HTTP/1.1 ");
    return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 9);
  }

  // The local listeners through the control API: "local-socks" and "local-http" on `address`.
  Error SetProxyListeners(const std::string& address) {
    const std::string body = R"({"proxy_listeners":[{"name":"local-socks","scheme":"socks5",)"
                             R"("address":")" +
                             address +
                             R"("},{"name":"local-http",)"
                             R"("scheme":"http","address":")" +
                             address + R"("}]})";
    std::string reply = Control("POST", "/v1/proxy/listen", body);
    size_t at = reply.rfind("HTTP/1.1 ");
    if (at == std::string::npos || std::atoi(reply.c_str() + at + 9) != 200) {
      return Error::New("set proxy listeners: " + reply);
    }
    return {};
  }

  // A listener in the namespace that holds `port` (and never answers) until the harness goes.
  Error HoldPort(int port) {
    helpers_.push_back(Start({"/usr/bin/python3", "-c",
                              "import socket,time\n"
                              "s=socket.socket()\n"
                              "s.bind(('127.0.0.1'," +
                                  std::to_string(port) +
                                  "))\n"
                                  "s.listen()\n"
                                  "time.sleep(3600)\n"},
                             true, "hold-" + std::to_string(port)));
    return ErrorOf(velto::testing::WaitForTCP("127.0.0.1", static_cast<uint16_t>(port), ns_));
  }

  // The daemon's log file (the log ring's lines as written), empty when there is none yet.
  std::string DaemonLogFile() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().filename() == "velto.log") return velto::testing::ReadFile(e.path());
    }
    return {};
  }

  // argv (found on PATH) run to completion with the harness's environment, in the namespace.
  RunOutcome InNamespace(const std::vector<std::string>& argv) { return Run(argv, true); }
  // The same with `input` on its standard input (a password typed into --password-stdin).
  RunOutcome InNamespaceWithInput(const std::vector<std::string>& argv, const std::string& input) {
    const int in = ::memfd_create("in", MFD_CLOEXEC);
    if (in < 0 || ::write(in, input.data(), input.size()) != ssize_t(input.size())) {
      if (in >= 0) ::close(in);
      return RunOutcome{.code = -1, .err = "cannot make the standard input"};
    }
    ::lseek(in, 0, SEEK_SET);
    RunOutcome r = Run(argv, true, in);
    ::close(in);
    return r;
  }

 private:
  // Forks argv with the harness's environment, in the namespace when asked; stdout and stderr go
  // to one file of logDir() named after `name`, in the order written (or to memory files when
  // the name is empty).
  pid_t Start(const std::vector<std::string>& argv, bool in_ns, const std::string& name,
              int out = -1, int err = -1, int input = -1,
              const std::vector<std::pair<std::string, std::string>>& more_env = {},
              int pass_fd = -1) {
    if (!name.empty()) {
      out = ::open((logDir() / (name + ".log")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0600);
      err = out;
    }
    // Everything the child needs is made before the fork: after it, in a process with other
    // threads, only async-signal-safe calls are allowed (no allocation, no setenv).
    std::vector<std::string> args = argv;
    if (user_ != 0) {
      const std::string u = std::to_string(user_);
      args.insert(args.begin(), {"setpriv", "--reuid", u, "--regid", u, "--clear-groups"});
    }
    std::vector<char*> cargv;
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env_text;
    auto env = Env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      bool replaced = key == "NOTIFY_SOCKET" || key == "GSETTINGS_BACKEND";
      for (const auto& [k, v] : env) replaced = replaced || k == key;
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int ns_fd =
        in_ns ? ::open(("/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    const int in =
        input >= 0 ? ::fcntl(input, F_DUPFD_CLOEXEC, 0) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int mnt_fd = mnt_fd_;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (mnt_fd >= 0 && ::setns(mnt_fd, CLONE_NEWNS) != 0) ::_exit(125);
      if (in_ns && (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0)) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // The one descriptor a child keeps besides the three (dup2 clears close-on-exec).
      if (pass_fd >= 0) ::dup2(pass_fd, 3);
      ::execvpe(cargv[0], cargv.data(), envp.data());
      ::_exit(127);
    }
    if (ns_fd >= 0) ::close(ns_fd);
    ::close(in);
    if (!name.empty()) ::close(out);
    return pid;
  }

  RunOutcome Run(const std::vector<std::string>& argv, bool in_ns, int input = -1) {
    int out = ::memfd_create("out", MFD_CLOEXEC), err = ::memfd_create("err", MFD_CLOEXEC);
    pid_t pid = Start(argv, in_ns, "", out, err, input);
    RunOutcome r;
    r.code = velto::testing::WaitExit(pid, std::chrono::seconds(90));
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }
  static std::string ReadAll(int fd) {
    std::string s;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  }

  velto::testing::TempDir dir_;
  std::unique_ptr<velto::testing::NetNamespace> own_ns_;
  std::unique_ptr<velto::testing::Topology> topo_;
  velto::testing::NetNamespace* ns_ = nullptr;
  int mnt_fd_ = -1;
  int listen_port_ = 0, http_port_ = 0;
  std::unique_ptr<velto::testing::V36MapNode> node_;
  std::unique_ptr<velto::testing::TestNode> legacy_node_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  void ClosePause() {
    if (pause_fd_ >= 0) ::close(pause_fd_);
    pause_fd_ = -1;
  }

  pid_t daemon_ = -1;
  int pause_fd_ = -1;
  pid_t agent_ = -1;
  std::vector<pid_t> adopted_;
  uid_t user_ = 0;
  std::vector<pid_t> helpers_;
};

}  // namespace velto::e2e
