// VPN mode, one curl download each of a large tmpfs file, in the same run, over the same client
// configuration and node, against two references:
//   VPNStream: the reference is the same download through the same daemon's local SOCKS5
//     listener (curl --socks5-hostname), whose streams take the same tunnel client and node: what
//     the stack adds over the proxy.
//   VPNStreamVsDirect: the reference is curl over the plain veth to the same origin (at the
//     uplink's peer address, on the client's own subnet, so its connected route takes it past the
//     tunnel's half-default routes): no node, no tunnel, how close VPN mode gets to the wire.
// Ours, in both: plain curl in the client namespace, through the TUN, the stack, the veltovpn
// runtime and its v36 tunnel client, to relay_node.h's node and the origin behind it in the
// internet namespace. The daemon is the real
// `velto daemon` in the client namespace of the tests' topology, connected with `velto connect
// --config` in transport veltovpn; its per-link DNS stays in its emulated store. Needs root for
// the namespaces and the TUN; without it both halves report a skip.
// Placement: the node and the client have CPUs of their own, the same for both halves (Layout).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "base/hex.h"
#include "cpu_sets.h"
#include "relay_node.h"
#include "support/child_process.h"
#include "support/netns.h"

namespace velto::bench {
namespace {

namespace fs = std::filesystem;
using veltosocks::bench::Acceptor;

constexpr size_t kFileSize = 256 << 20;
constexpr const char* kOriginV4 = "45.80.0.80";  // not a reserved range: the tunnel carries it

// Which CPUs the client's side (curl and the daemon) and the node's side (the node and the origin)
// may run on: taskset lists, empty where the scheduler is left to choose. Left to choose, the
// node's sealing and sending threads land beside curl and the relay's threads in one run and apart
// in the next, and ours, with the stack's TUN reader as one busy thread more on the client's side,
// loses more when they meet. The node and the origin stand for other machines, so they get CPUs of
// their own, the same ones for both halves: three (their sealing, writing and sending threads),
// from the highest down, and the client's side the four below them (the daemon's two I/O threads
// and the TUN reader, and curl), where the scheduler places curl and the daemon as on a user's
// machine. With five or six CPUs the node's side takes two and the client's side the rest; below
// five nothing is pinned.
struct Layout {
  std::string client, node;

  static Layout OfThisProcess() {
    const std::vector<int> cpus = velto::bench::CpusHighestFirst();
    if (cpus.size() < 5) return {};
    const std::span<const int> all(cpus);
    const size_t node = cpus.size() < 7 ? 2 : 3;
    return {
        .client = velto::bench::CpuList(all.subspan(node, std::min<size_t>(4, cpus.size() - node))),
        .node = velto::bench::CpuList(all.first(node))};
  }
  // argv run on `where` (as it is when empty).
  static std::vector<std::string> On(const std::string& where, std::vector<std::string> argv) {
    return velto::bench::OnCpus(where, std::move(argv));
  }
};

noise::KeyPair NodeKey() {
  noise::Key secret;
  for (size_t i = 0; i < secret.size(); i++) secret[i] = static_cast<uint8_t>(0x31 + i);
  return noise::KeyPairFromPrivate(secret);
}

// ---- the child in the internet namespace: origin and node ----

// The origin on every address of the namespace (so on kOriginV4, as the TUN's flows name it),
// the node on every address too (the client reaches it on kInternetHostV4); the node relays each
// stream to the origin's port.
int RunNode(const char* path) {
  return veltosocks::bench::RunOriginAndNode(path, kFileSize, NodeKey(), INADDR_ANY);
}

// ---- this process: the namespaces, the daemon and curl ----

struct Env {
  std::unique_ptr<testing::Topology> topo;
  const Layout layout = Layout::OfThisProcess();
  std::string file = "/dev/shm/velto-bench-vpn-" + std::to_string(getpid());
  std::string dir;
  testing::PipedChild node;
  pid_t daemon = -1;
  int origin_port = 0, node_port = 0;
  std::string socks;  // the daemon's local SOCKS5 listener
  std::string error;
  bool ok = false;

  Env() {
    if (::geteuid() != 0) {
      error = "needs root for network namespaces and /dev/net/tun";
      return;
    }
    ok = Setup();
  }
  ~Env() {
    if (daemon > 0) {
      (void)Velto({"disconnect"});
      ::kill(daemon, SIGTERM);
      testing::WaitExit(daemon, std::chrono::seconds(30));
    }
    if (node.stdin_fd >= 0) ::close(node.stdin_fd);
    if (node.stdout_fd >= 0) ::close(node.stdout_fd);
    if (node.pid > 0) testing::WaitExit(node.pid, std::chrono::seconds(30));
    ::unlink(file.c_str());
    if (!dir.empty()) fs::remove_all(dir);
  }

  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }
  bool Setup() {
    auto t = testing::Topology::Create();
    if (!t) return Fail("topology: " + t.error().Message());
    topo = std::move(*t);
    if (!topo->internet().Run({"ip", "addr", "add", std::string(kOriginV4) + "/32", "dev", "lo"}))
      return Fail("origin address");
    if (!veltosocks::bench::WriteBigFile(file, kFileSize)) return Fail("tmpfs file");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto n = testing::SpawnPiped(
        topo->internet().Wrap(Layout::On(layout.node, {self, "--node", file})), true);
    if (!n) return Fail("node: " + n.error().Message());
    node = *n;
    FILE* f = fdopen(::dup(node.stdout_fd), "r");
    const bool got = f && std::fscanf(f, "%d %d", &origin_port, &node_port) == 2;
    if (f) std::fclose(f);
    if (!got) return Fail("node did not start");

    char tmpl[] = "/tmp/velto-bench-vpn-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail("temporary folder");
    dir = tmpl;
    for (const char* d : {"home", "config", "cache", "run", "tmp"})
      fs::create_directories(dir + "/" + d);
    const noise::Key pub = NodeKey().public_key;
    std::vector<uint8_t> auth(24, 0x5a);
    std::ofstream(dir + "/node.json")
        << R"({"server":")" << testing::kInternetHostV4 << R"(","server_port":)" << node_port
        << R"(,"ss_version":36,"public_key":")" << hex::Encode(pub)
        << R"(","auth_uid":4242,"auth_key":")" << hex::Encode(auth) << R"("})";

    daemon = testing::Spawn(Wrapped(Layout::On(layout.client, {VELTO_PROGRAM, "daemon"})),
                            dir + "/daemon.log");
    if (!testing::WaitForPath(dir + "/cache/VeltoCLI/control.sock", std::chrono::seconds(60)) ||
        Velto({"status"}) != 0)
      return Fail("daemon did not answer");
    if (Velto({"mode", "veltovpn", "global"}) != 0) return Fail("velto mode");
    if (Velto({"connect", "--config", dir + "/node.json", "--type", "veltovpn"}) != 0)
      return Fail("velto connect");
    std::string status;
    if (Velto({"status"}, &status) != 0) return Fail("velto status");
    std::smatch m;
    static const std::regex re(R"(socks5://([0-9.]+:[0-9]+))");
    if (!std::regex_search(status, m, re)) return Fail("no local SOCKS5 listener: " + status);
    socks = m[1].str();
    return true;
  }
  // argv in the client namespace with the daemon's environment.
  std::vector<std::string> Wrapped(std::vector<std::string> argv) const {
    std::vector<std::string> env = {"env",
                                    "HOME=" + dir + "/home",
                                    "XDG_CONFIG_HOME=" + dir + "/config",
                                    "XDG_CACHE_HOME=" + dir + "/cache",
                                    "XDG_RUNTIME_DIR=" + dir + "/run",
                                    "TMPDIR=" + dir + "/tmp",
                                    "VELTO_DISABLE_API_DOMAINS_CDN=1",
                                    "VELTO_EMULATED_LINK_DNS=1"};
    env.insert(env.end(), argv.begin(), argv.end());
    return topo->client().Wrap(std::move(env));
  }
  // A command of the command line, its exit code; its output when asked for.
  int Velto(std::vector<std::string> words, std::string* out = nullptr) {
    words.insert(words.begin(), VELTO_PROGRAM);
    auto c = testing::SpawnPiped(Wrapped(std::move(words)), true, dir + "/commands.log");
    if (!c) return -1;
    ::close(c->stdin_fd);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c->stdout_fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(c->stdout_fd);
    if (out != nullptr) *out = text;
    return testing::WaitExit(c->pid, std::chrono::seconds(90));
  }
  bool Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS", "-f", "-o", "/dev/null", "--max-time", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid =
        testing::Spawn(topo->client().Wrap(Layout::On(layout.client, argv)), dir + "/curl.log");
    return testing::WaitExit(pid, std::chrono::seconds(150)) == 0;
  }
  std::string URL() const {
    return "http://" + std::string(kOriginV4) + ":" + std::to_string(origin_port) + "/file";
  }
  // The same origin at the uplink's peer address: reached over the veth, without the tunnel.
  std::string DirectURL() const {
    return "http://" + topo->uplinks().at(0).peer_v4 + ":" + std::to_string(origin_port) + "/file";
  }
};

// Made by the first benchmark that needs it and ended by main, so that the daemon and the node
// are stopped before the process exits.
std::atomic<Env*> shared_env{nullptr};
Env& Shared() {
  static Env* env = shared_env = new Env();
  return *env;
}

// How one half's curl reaches the origin.
enum class Way { kTun, kLocalProxy, kDirect };

void Downloads(benchmark::State& state, Way way) {
  Env& env = Shared();
  if (!env.ok) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::vector<std::string> args = {way == Way::kDirect ? env.DirectURL() : env.URL()};
  if (way == Way::kLocalProxy) args.insert(args.begin(), {"--socks5-hostname", env.socks});
  for (auto _ : state) {
    if (!env.Curl(args)) {
      std::ifstream log(env.dir + "/curl.log");
      std::ifstream dlog(env.dir + "/cache/VeltoCLI/logs/velto.log");
      env.error = "curl failed: " + std::string(std::istreambuf_iterator<char>(log), {}) +
                  std::string(std::istreambuf_iterator<char>(dlog), {});
      state.SkipWithError(env.error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_VPNStream_Ours(benchmark::State& state) { Downloads(state, Way::kTun); }
void BM_VPNStream_Reference(benchmark::State& state) { Downloads(state, Way::kLocalProxy); }
void BM_VPNStreamVsDirect_Ours(benchmark::State& state) { Downloads(state, Way::kTun); }
void BM_VPNStreamVsDirect_Reference(benchmark::State& state) { Downloads(state, Way::kDirect); }

BENCHMARK(BM_VPNStream_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNStream_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNStreamVsDirect_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNStreamVsDirect_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--node") return velto::bench::RunNode(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete velto::bench::shared_env.load();
  benchmark::Shutdown();
  return 0;
}
