// One iperf3 TCP stream between two network namespaces through two of our engines (the wgpeer
// program) against the same stream through two wireguard-go instances, in the same run:
//   WireGuardStream
// Throughput is the stream's received bytes per second; each side's CPU seconds per GB (both
// engine processes together) are counters. Needs root for namespaces and TUN devices; without it
// both halves report a skip.
#include <benchmark/benchmark.h>
#include <signal.h>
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

// CPU seconds (user and system) a process has used so far.
double CpuSeconds(pid_t pid) {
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

// Two namespaces on a veth, one engine in each, a tunnel 10.98.0.1 <-> 10.98.0.2 between them.
class Pair {
 public:
  explicit Pair(bool ours) {
    const std::string tag = std::to_string(getpid() % 10000) + (ours ? "o" : "r");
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
    if (!ok_) return;
    const std::string wgpeer = VELTO_WGPEER_PROGRAM;
    for (auto [ns, dev, pid] : {std::tuple{na_, ia_, &pa_}, std::tuple{nb_, ib_, &pb_}}) {
      *pid = ours ? Spawn({"ip", "netns", "exec", ns, wgpeer, dev})
                  : Spawn({"ip", "netns", "exec", ns, "wireguard-go", "-f", dev});
    }
    for (const auto& dev : {ia_, ib_}) {
      const std::string sock = "/var/run/wireguard/" + dev + ".sock";
      for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const std::string ka = Trim(Output("wg genkey")), kb = Trim(Output("wg genkey"));
    const std::string pa = Trim(Output("echo " + ka + " | wg pubkey"));
    const std::string pb = Trim(Output("echo " + kb + " | wg pubkey"));
    const std::string fa = "/tmp/" + na_ + ".key", fb = "/tmp/" + nb_ + ".key";
    std::ofstream(fa) << ka << "\n";
    std::ofstream(fb) << kb << "\n";
    ok_ = Sh(In(na_, "wg set " + ia_ + " listen-port 51820 private-key " + fa + " peer " + pb +
                         " allowed-ips 10.98.0.2/32")) &&
          Sh(In(nb_, "wg set " + ib_ + " listen-port 51820 private-key " + fb + " peer " + pa +
                         " allowed-ips 10.98.0.1/32 endpoint 192.168.98.1:51820")) &&
          Sh(In(na_, "ip addr add 10.98.0.1/24 dev " + ia_)) &&
          Sh(In(nb_, "ip addr add 10.98.0.2/24 dev " + ib_)) &&
          Sh(In(na_, "ip link set " + ia_ + " up")) && Sh(In(nb_, "ip link set " + ib_ + " up")) &&
          Sh(In(nb_, "ping -c 1 -W 10 10.98.0.1"));
    std::remove(fa.c_str());
    std::remove(fb.c_str());
    if (!ok_) return;
    server_ = Spawn({"ip", "netns", "exec", na_, "iperf3", "-s"});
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
  double Cpu() const { return CpuSeconds(EnginePid(pa_)) + CpuSeconds(EnginePid(pb_)); }
  // Received bytes and seconds of one stream.
  bool Stream(int seconds, double& bytes, double& secs) const {
    const std::string json =
        Output(In(nb_, "iperf3 -c 10.98.0.1 -J -t " + std::to_string(seconds)));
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
  // "ip netns exec" execs the engine in place, so the spawned pid is the engine's.
  static pid_t EnginePid(pid_t pid) { return pid; }

  std::string na_, nb_, ia_, ib_;
  pid_t pa_ = -1, pb_ = -1, server_ = -1;
  bool ok_ = false;
};

void RunStream(benchmark::State& state, bool ours) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (namespaces and TUN devices)");
    return;
  }
  Pair pair(ours);
  if (!pair.ok()) {
    state.SkipWithError("the tunnel did not come up");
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
  state.counters["cpu_s_per_GB"] = total_bytes > 0 ? total_cpu / (total_bytes / 1e9) : 0;
}

void BM_WireGuardStream_Ours(benchmark::State& state) { RunStream(state, true); }
void BM_WireGuardStream_Reference(benchmark::State& state) { RunStream(state, false); }

BENCHMARK(BM_WireGuardStream_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WireGuardStream_Reference)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
