// One iperf3 TCP stream between two network namespaces on a veth, in two pairs:
//   WireGuardSameFeatures: two of our engines (the wgpeer helper) with batched UDP I/O and the
//     TUN offloads turned off (--no-offload), against two wireguard-go instances. Debian's
//     wireguard-go 0.0.20220316 has neither batched UDP I/O nor TUN offloads, so only this mode
//     compares engines doing the same work.
//   WireGuardVsVeth: our engines as they ship (batching and offloads on) against one plain TCP
//     stream over the same veth without a tunnel: the path's limit on this machine.
// Throughput is the stream's received bytes per second. Each half also reports the CPU seconds
// per GB moved of the processes doing the work (both engines where there are any, the iperf3
// server and client, with the kernel's work each is charged for), printed by scripts/bench as
// "memory cpu_s_per_gb_<Name>_Ours|_Reference". Needs root for namespaces and TUN devices;
// without it every half reports a skip.
// Each namespace's processes (its engine and its iperf3 end) run on CPUs of their own, the same
// ones for both halves of a pair (bench/cpu_sets.h). Unpinned, both engines' workers, the iperf3
// ends and whatever else ran on the machine shared every CPU as the scheduler placed them: a
// stream through a tunnel waits for its slowest worker (packets leave in order), and the same
// build moved between 21 and 85 MB/s from one run to the next. Our engine sizes its crypto workers
// by the CPUs it may use, as wireguard-go sizes its own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_sets.h"

namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// CPU seconds (user and system) a process has used so far; 0 for none.
double CpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process's waited-for children so far (the iperf3 client, once it ended).
double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

pid_t Spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The CPUs of each namespace's processes: three each from the highest of this process's, or none
// (unpinned) when it has fewer than six. Three each left room for both engines as they ship
// (about 2.5 CPUs for the whole path at 260 MB/s); six each only exposed the stream to more of
// what else ran on the machine.
struct Sides {
  std::string a, b;
};
Sides CpuSides() {
  const std::vector<int> cpus = velto::bench::CpusHighestFirst();
  if (cpus.size() < 6) return {};
  return {velto::bench::CpuList(std::span(cpus).first(3)),
          velto::bench::CpuList(std::span(cpus).subspan(3, 3))};
}

// What carries the stream between the two namespaces.
enum class Path { kOurs, kOursNoOffload, kWireGuardGo, kPlainVeth };

// Two namespaces on a veth and, unless the path is the plain veth, one engine in each with a
// tunnel 10.98.0.1 <-> 10.98.0.2 between them.
class Pair {
 public:
  explicit Pair(Path path) : tunnel_(path != Path::kPlainVeth), cpus_(CpuSides()) {
    const std::string tag = std::to_string(getpid() % 10000) + "abcd"[static_cast<int>(path)];
    na_ = "wgba" + tag;
    nb_ = "wgbb" + tag;
    ia_ = "wba" + tag;
    ib_ = "wbb" + tag;
    ok_ = Sh("ip netns add " + na_) && Sh("ip netns add " + nb_) &&
          Sh("ip link add xa" + tag + " netns " + na_ + " type veth peer name xb" + tag +
             " netns " + nb_) &&
          Sh(In(na_, "ip addr add 192.168.98.1/24 dev xa" + tag)) &&
          Sh(In(nb_, "ip addr add 192.168.98.2/24 dev xb" + tag)) &&
          Sh(In(na_, "ip link set xa" + tag + " up")) &&
          Sh(In(nb_, "ip link set xb" + tag + " up")) && Sh(In(na_, "ip link set lo up")) &&
          Sh(In(nb_, "ip link set lo up"));
    if (ok_ && tunnel_) ok_ = StartTunnel(path);
    if (!ok_) return;
    server_ = Spawn(velto::bench::OnCpus(cpus_.a, {"ip", "netns", "exec", na_, "iperf3", "-s"}));
    for (int i = 0; i < 500 && Output(In(na_, "ss -Hltn")).find(":5201 ") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Pair() {
    for (pid_t pid : {server_, pa_, pb_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
    Sh("ip netns del " + na_);
    Sh("ip netns del " + nb_);
  }
  bool ok() const { return ok_; }
  // "taskset" and "ip netns exec" exec their program in place, so the spawned pids are the
  // engines' and the server's.
  double Cpu() const {
    return CpuSeconds(pa_) + CpuSeconds(pb_) + CpuSeconds(server_) + ChildrenCpuSeconds();
  }
  // Received bytes and seconds of one stream.
  bool Stream(int seconds, double& bytes, double& secs) const {
    const std::string server = tunnel_ ? "10.98.0.1" : "192.168.98.1";
    std::string client = cpus_.b.empty() ? "" : "taskset -c " + cpus_.b + " ";
    client += In(nb_, "iperf3 -c " + server + " -J -t " + std::to_string(seconds));
    const std::string json = Output(client);
    const size_t at = json.find("\"sum_received\"");
    if (at == std::string::npos) return false;
    auto number = [&](const std::string& key) {
      const size_t k = json.find("\"" + key + "\":", at);
      return k == std::string::npos ? 0.0 : std::stod(json.substr(k + key.size() + 3));
    };
    bytes = number("bytes");
    secs = number("seconds");
    return bytes > 0 && secs > 0;
  }

 private:
  static std::string In(const std::string& ns, const std::string& cmd) {
    return "ip netns exec " + ns + " " + cmd;
  }

  bool StartTunnel(Path path) {
    const std::string wgpeer = VELTO_WGPEER_PROGRAM;
    for (auto [ns, dev, pid, cpus] : {std::tuple{na_, ia_, &pa_, cpus_.a},
                                       std::tuple{nb_, ib_, &pb_, cpus_.b}}) {
      std::vector<std::string> argv = {"ip", "netns", "exec", ns};
      switch (path) {
        case Path::kOurs: argv.insert(argv.end(), {wgpeer, dev}); break;
        case Path::kOursNoOffload: argv.insert(argv.end(), {wgpeer, dev, "--no-offload"}); break;
        default: argv.insert(argv.end(), {"wireguard-go", "-f", dev}); break;
      }
      *pid = Spawn(velto::bench::OnCpus(cpus, std::move(argv)));
    }
    // Each peer's configuration socket, until it accepts a connection: the file appears at
    // bind(), before its owner listens, and wg connecting in between removes it as stale.
    for (const auto& dev : {ia_, ib_}) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/run/wireguard/%s.sock",
                    dev.c_str());
      for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool accepted =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) close(fd);
        if (accepted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const std::string ka = Trim(Output("wg genkey")), kb = Trim(Output("wg genkey"));
    const std::string pa = Trim(Output("echo " + ka + " | wg pubkey"));
    const std::string pb = Trim(Output("echo " + kb + " | wg pubkey"));
    const std::string fa = "/tmp/" + na_ + ".key", fb = "/tmp/" + nb_ + ".key";
    std::ofstream(fa) << ka << "\n";
    std::ofstream(fb) << kb << "\n";
    const bool ok = Sh(In(na_, "wg set " + ia_ + " listen-port 51820 private-key " + fa + " peer " + pb +
                         " allowed-ips 10.98.0.2/32")) &&
          Sh(In(nb_, "wg set " + ib_ + " listen-port 51820 private-key " + fb + " peer " + pa +
                         " allowed-ips 10.98.0.1/32 endpoint 192.168.98.1:51820")) &&
          Sh(In(na_, "ip addr add 10.98.0.1/24 dev " + ia_)) &&
          Sh(In(nb_, "ip addr add 10.98.0.2/24 dev " + ib_)) &&
          Sh(In(na_, "ip link set " + ia_ + " up")) && Sh(In(nb_, "ip link set " + ib_ + " up")) &&
          Sh(In(nb_, "ping -c 1 -W 10 10.98.0.1"));
    std::remove(fa.c_str());
    std::remove(fb.c_str());
    return ok;
  }

  bool tunnel_;
  Sides cpus_;
  std::string na_, nb_, ia_, ib_;
  pid_t pa_ = -1, pb_ = -1, server_ = -1;
  bool ok_ = false;
};

void RunStream(benchmark::State& state, const std::string& name, bool ours, Path path) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (namespaces and TUN devices)");
    return;
  }
  Pair pair(path);
  if (!pair.ok()) {
    state.SkipWithError("the path did not come up");
    return;
  }
  double total_bytes = 0, total_cpu = 0;
  for (auto _ : state) {
    const double cpu0 = pair.Cpu();
    double bytes = 0, secs = 0;
    if (!pair.Stream(3, bytes, secs)) {
      state.SkipWithError("iperf3 failed");
      return;
    }
    total_cpu += pair.Cpu() - cpu0;
    total_bytes += bytes;
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total_bytes));
  state.counters["memory_cpu_s_per_gb_" + name + (ours ? "_Ours" : "_Reference")] =
      total_bytes > 0 ? total_cpu / (total_bytes / 1e9) : 0;
}

void BM_WireGuardSameFeatures_Ours(benchmark::State& state) {
  RunStream(state, "WireGuardSameFeatures", true, Path::kOursNoOffload);
}
void BM_WireGuardSameFeatures_Reference(benchmark::State& state) {
  RunStream(state, "WireGuardSameFeatures", false, Path::kWireGuardGo);
}
void BM_WireGuardVsVeth_Ours(benchmark::State& state) {
  RunStream(state, "WireGuardVsVeth", true, Path::kOurs);
}
void BM_WireGuardVsVeth_Reference(benchmark::State& state) {
  RunStream(state, "WireGuardVsVeth", false, Path::kPlainVeth);
}

BENCHMARK(BM_WireGuardSameFeatures_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WireGuardSameFeatures_Reference)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_WireGuardVsVeth_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WireGuardVsVeth_Reference)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
