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
// internet namespace.
//   VPNDNSQuery: A queries for names of a custom direct rule, 64 in flight, each on a socket of
// its own as resolver clients send them. The names cycle through a set of kDNSNames, as a real
// client's names come back: every repetition then asks the same kind of names, where fresh names
// on every query filled the fake-IP store after twenty repetitions (64,000 leases against its
// 65,536), and ours measured failing projections from then on. Before the first timed round each
// half asks the whole set once, untimed, so every timed query of ours renews a lease (one
// read-write transaction of the lease cache, as a first one does); a name comes back only after
// all the others, seconds later, past the one second for which the store serves a projected answer
// again, so no cache on either side answers it. Ours: to an address the tunnel carries, so through
// the TUN, the stack, the veltovpn DNS runtime and the split DNS router, which forwards them to the
// configured local resolver (`velto split dns local set`: a dnsmasq of the internet namespace at
// the uplink's peer address). Reference: the same client asking `dnsmasq --cache-size=0` in the
// client namespace, which forwards them over the veth to a twin of that resolver (same program,
// options and CPU) on port kReferenceUpstreamPort: the connected daemon's DNS lock-down rightly
// drops the client namespace's own queries to port 53 or 853 off the tunnel, which would leave the
// forwarder nothing to ask. That pair runs a second daemon of its own, in split mode with the rule.
// The daemon is the real `velto daemon` in the client namespace of the tests' topology, connected
// with `velto connect --config` in transport veltovpn; its per-link DNS stays in its emulated
// store. Needs root for the namespaces and the TUN; without it both halves report a skip.
// Placement: the node and the client have CPUs of their own, the same for both halves (Layout).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <thread>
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
// The DNS pair: the direct rule's zone, the local resolver's answer for every name in it, and
// where ours sends its queries (the runtime answers port 53 of any address the tunnel carries).
constexpr const char* kDNSZone = "dq.test";
constexpr const char* kDNSAnswer = "45.80.0.99";
constexpr const char* kTunnelDNS = "45.80.0.53";
constexpr uint16_t kReferenceDNSPort = 5353;
constexpr uint16_t kReferenceUpstreamPort = 5300;  // outside what the DNS lock-down guards
constexpr int kDNSInFlight = 64;
constexpr int kDNSRounds = 50;  // rounds of kDNSInFlight queries per iteration
// The names of the cycle: half the fake-IP store's leases, a multiple of kDNSInFlight.
constexpr uint64_t kDNSNames = 32768;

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

// Whether a TCP connect to addr:port from ns succeeds within 30 s.
bool Listening(testing::NetNamespace& ns, const std::string& addr, uint16_t port) {
  Status st = testing::RunInNamespace(&ns, [&]() -> Status {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
      if (rc == 0) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail(Error::New("nothing listens"));
  });
  return bool(st);
}

struct Env {
  const bool dns;  // the DNS pair's daemon: split mode with the direct rule, resolvers beside it
  std::unique_ptr<testing::Topology> topo;
  const Layout layout = Layout::OfThisProcess();
  std::string file = "/dev/shm/velto-bench-vpn-" + std::to_string(getpid());
  std::string dir;
  testing::PipedChild node;
  pid_t daemon = -1;
  // The DNS pair's dnsmasqs: the local resolver, its twin and the reference's forwarder.
  pid_t local_resolver = -1, reference_upstream = -1, reference_resolver = -1;
  int origin_port = 0, node_port = 0;
  std::string socks;  // the daemon's local SOCKS5 listener
  std::string error;
  bool ok = false;

  explicit Env(bool for_dns) : dns(for_dns) {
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
    for (pid_t pid : {local_resolver, reference_upstream, reference_resolver}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        testing::WaitExit(pid, std::chrono::seconds(30));
      }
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

    if (dns && !StartResolvers()) return false;
    daemon = testing::Spawn(Wrapped(Layout::On(layout.client, {VELTO_PROGRAM, "daemon"})),
                            dir + "/daemon.log");
    if (!testing::WaitForPath(dir + "/cache/VeltoCLI/control.sock", std::chrono::seconds(60)) ||
        Velto({"status"}) != 0)
      return Fail("daemon did not answer");
    if (dns) {
      if (Velto({"split", "rules", "add", "direct", kDNSZone}) != 0 ||
          Velto({"split", "dns", "local", "set", topo->uplinks().at(0).peer_v4}) != 0)
        return Fail("velto split");
      if (Velto({"mode", "veltovpn", "split", "default", "proxy"}) != 0) return Fail("velto mode");
    } else if (Velto({"mode", "veltovpn", "global"}) != 0) {
      return Fail("velto mode");
    }
    if (Velto({"connect", "--config", dir + "/node.json", "--type", "veltovpn"}) != 0) {
      std::ifstream log(dir + "/commands.log");
      const std::string text(std::istreambuf_iterator<char>(log), {});
      return Fail("velto connect: " + text.substr(text.size() > 600 ? text.size() - 600 : 0));
    }
    std::string status;
    if (Velto({"status"}, &status) != 0) return Fail("velto status");
    std::smatch m;
    static const std::regex re(R"(socks5://([0-9.]+:[0-9]+))");
    if (!std::regex_search(status, m, re)) return Fail("no local SOCKS5 listener: " + status);
    socks = m[1].str();
    return true;
  }
  // The DNS pair's two dnsmasqs, and the split rule lists that split mode reads.
  bool StartResolvers() {
    const std::string lan = topo->uplinks().at(0).peer_v4;
    const std::vector<std::string> common = {
        "dnsmasq",      "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
        "--no-hosts",   "--bind-interfaces",    "--pid-file=",           "--user=root",
        "--group=root", "--cache-size=0"};
    std::vector<std::string> upstream = common;
    upstream.insert(upstream.end(), {"--listen-address=" + lan, "--port=53",
                                     "--address=/" + std::string(kDNSZone) + "/" + kDNSAnswer});
    local_resolver = testing::Spawn(topo->internet().Wrap(Layout::On(layout.node, upstream)),
                                    dir + "/dnsmasq.log");
    std::vector<std::string> twin = upstream;
    std::replace(twin.begin(), twin.end(), std::string("--port=53"),
                 "--port=" + std::to_string(kReferenceUpstreamPort));
    reference_upstream =
        testing::Spawn(topo->internet().Wrap(Layout::On(layout.node, twin)), dir + "/dnsmasq.log");
    std::vector<std::string> forwarder = common;
    forwarder.insert(forwarder.end(),
                     {"--listen-address=127.0.0.1", "--port=" + std::to_string(kReferenceDNSPort),
                      "--server=" + lan + "#" + std::to_string(kReferenceUpstreamPort)});
    reference_resolver = testing::Spawn(topo->client().Wrap(Layout::On(layout.client, forwarder)),
                                        dir + "/dnsmasq.log");
    // Split mode reads its built-in rule lists: the small ones of the tests.
    std::error_code ec;
    fs::create_directories(dir + "/acl-assets/split", ec);
    fs::copy(fs::path(VELTO_BENCH_SOURCE_DIR) / "tests/engine/veltovpn/testdata/rules/builtin",
             dir + "/acl-assets/split", ec);
    if (ec) return Fail("split rule lists: " + ec.message());
    if (local_resolver <= 0 || reference_upstream <= 0 || reference_resolver <= 0)
      return Fail("dnsmasq did not start");
    // dnsmasq answers TCP on the same address and port once it is ready for queries.
    if (!Listening(topo->internet(), lan, 53) ||
        !Listening(topo->internet(), lan, kReferenceUpstreamPort) ||
        !Listening(topo->client(), "127.0.0.1", kReferenceDNSPort))
      return Fail("a dnsmasq did not start listening in 30 s");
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
    if (dns) env.push_back("VELTO_ACL_ASSETS_DIR=" + dir + "/acl-assets");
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

// ---- the DNS pair's client ----

// An A query for name with the given identifier, recursion desired.
std::vector<uint8_t> AQuery(uint16_t id, const std::string& name) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Rounds of kDNSInFlight queries to server:port, each on a socket of its own, for the names
// q<serial mod kDNSNames>.<zone> in turn; a round ends when every query has its answer. Runs in the
// calling thread's namespace. The seconds the rounds took, or an error.
Result<double> QueryRounds(const std::string& server, uint16_t port, int rounds, uint64_t& serial) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  std::vector<pollfd> fds(kDNSInFlight);
  for (pollfd& p : fds) {
    p.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    p.events = POLLIN;
    if (p.fd < 0 || ::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      for (pollfd& c : fds) ::close(c.fd);
      return Fail(Error::New("query socket"));
    }
  }
  auto closeAll = [&] {
    for (pollfd& p : fds) ::close(p.fd);
  };
  const auto started = std::chrono::steady_clock::now();
  uint8_t answer[1500];
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < kDNSInFlight; ++i) {
      const std::vector<uint8_t> q =
          AQuery(uint16_t(i), "q" + std::to_string(serial++ % kDNSNames) + "." + kDNSZone);
      if (::send(fds[size_t(i)].fd, q.data(), q.size(), 0) != ssize_t(q.size())) {
        closeAll();
        return Fail(Error::New("query send"));
      }
      fds[size_t(i)].events = POLLIN;
    }
    for (int waiting = kDNSInFlight; waiting > 0;) {
      if (::poll(fds.data(), fds.size(), 5000) <= 0) {
        closeAll();
        return Fail(Error::New("a query got no answer in 5 s"));
      }
      for (pollfd& p : fds) {
        if ((p.revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(p.fd, answer, sizeof answer, 0);
        // The header's answer count: every name of the zone has one address.
        if (n < 12 || (answer[7] | answer[6] << 8) != 1) {
          closeAll();
          return Fail(Error::New("a query's answer holds no address"));
        }
        p.events = 0;
        --waiting;
      }
    }
  }
  closeAll();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Made by the first benchmark that needs it and ended by main, so that the daemon and the node
// are stopped before the process exits.
std::atomic<Env*> shared_env{nullptr}, dns_env{nullptr};
Env& Shared() {
  static Env* env = shared_env = new Env(false);
  return *env;
}
Env& DNSShared() {
  static Env* env = dns_env = new Env(true);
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

// Rounds of queries from the client namespace to ours (through the tunnel) or to the reference.
void DNSQueries(benchmark::State& state, bool ours) {
  Env& env = DNSShared();
  if (!env.ok) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  static uint64_t serial[2] = {0, 0};  // each half's place in the cycle of names
  static bool primed[2] = {false, false};
  uint64_t& next = serial[ours ? 1 : 0];
  const std::string server = ours ? kTunnelDNS : "127.0.0.1";
  const uint16_t port = ours ? 53 : kReferenceDNSPort;
  // One round first, outside the timing, until it is answered: the resolvers and the daemon's
  // DNS runtime are ready. The first time, the rest of the set follows, also untimed.
  Status warm = Fail(Error::New("not tried"));
  for (int attempt = 0; attempt < 20 && !warm; ++attempt) {
    warm = testing::RunInNamespace(&env.topo->client(), [&]() -> Status {
      Result<double> r = QueryRounds(server, port, 1, next);
      if (!r) return Fail(r.error());
      return {};
    });
  }
  if (warm && !primed[ours ? 1 : 0]) {
    warm = testing::RunInNamespace(&env.topo->client(), [&]() -> Status {
      Result<double> r =
          QueryRounds(server, port, int((kDNSNames - next % kDNSNames) / kDNSInFlight), next);
      if (!r) return Fail(r.error());
      return {};
    });
    primed[ours ? 1 : 0] = bool(warm);
  }
  if (!warm) {
    std::ifstream dlog(env.dir + "/cache/VeltoCLI/logs/velto.log");
    const std::string text(std::istreambuf_iterator<char>(dlog), {});
    env.error = "DNS warm-up: " + warm.error().Message() + "; the daemon's log ends: " +
                text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
    state.SkipWithError(env.error.c_str());
    return;
  }
  for (auto _ : state) {
    double secs = 0;
    Status st = testing::RunInNamespace(&env.topo->client(), [&]() -> Status {
      Result<double> r = QueryRounds(server, port, kDNSRounds, next);
      if (!r) return Fail(r.error());
      secs = *r;
      return {};
    });
    if (!st) {
      env.error = "DNS queries: " + st.error().Message();
      state.SkipWithError(env.error.c_str());
      break;
    }
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(state.iterations() * kDNSRounds * kDNSInFlight);
}

void BM_VPNDNSQuery_Ours(benchmark::State& state) { DNSQueries(state, true); }
void BM_VPNDNSQuery_Reference(benchmark::State& state) { DNSQueries(state, false); }

BENCHMARK(BM_VPNStream_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNStream_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNStreamVsDirect_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNStreamVsDirect_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNDNSQuery_Ours)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VPNDNSQuery_Reference)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--node") return velto::bench::RunNode(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete velto::bench::shared_env.load();
  delete velto::bench::dns_env.load();
  benchmark::Shutdown();
  return 0;
}
