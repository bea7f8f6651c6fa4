// The PAC HTTP service.
//
// PACServe: "/pac" answers per second to 8 concurrent loopback clients, one keep-alive
// connection each, one request at a time. Ours is the daemon's way: every request builds its
// script afresh (GFW-list mode, an 80 KB list made here, the template and the list read from
// disk, the endpoint taken from the request's local address). The reference is the same service
// serving that script from the written PAC file. Every reply is checked for being a whole 200
// answer of the script's length.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "pac/pac.h"
#include "pac/service.h"
#include "support/loopback.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;

// The served scripts: same mode, same listeners, same files.
struct pacSetup {
  fs::path dir = fs::temp_directory_path() / ("velto-bench-pac-" + std::to_string(::getpid()));
  config::Paths paths;
  state::ModeState mode;
  std::vector<state::Listener> listeners = state::DefaultListeners();
  std::string script;
  // As the daemon's PAC host keeps one for its builds.
  pac::RulesCache rules;

  pacSetup() {
    paths.ConfigDir = (dir / "config").native();
    paths.RuntimeDir = (dir / "run").native();
    paths.LogDir = (dir / "log").native();
    fs::create_directories(dir / "assets");
    ::setenv("VELTO_ACL_ASSETS_DIR", (dir / "assets").c_str(), 1);
    mode.Transport = "proxy";
    mode.Policy = "gfwlist";
    // About 80 KB of rules, as large as the real list.
    std::string list = "[AutoProxy 0.2.9]\n! made for the benchmark\n";
    for (int i = 0; list.size() < 80 * 1024; ++i) {
      list += (i % 3 == 0   ? "||"
               : i % 3 == 1 ? "|http://"
                            : ".") +
              std::string("site") + std::to_string(i) + ".example.com\n";
    }
    fs::create_directories(fs::path(config::ProxyGFWListFile(paths)).parent_path());
    std::ofstream(config::ProxyGFWListFile(paths), std::ios::binary) << list;
    Result<std::string> built = pac::BuildCurrentWithOptions(paths, mode, listeners, {});
    if (!built || !pac::WriteCurrent(paths, *built)) std::abort();
    script = *built;
  }
};

pacSetup& Setup() {
  static pacSetup* s = new pacSetup();
  return *s;
}

std::unique_ptr<pac::Runtime> StartService(bool dynamic) {
  pacSetup& s = Setup();
  pac::Config cfg{.PACFile = config::ProxyPACFile(s.paths)};
  if (dynamic) {
    cfg.DynamicContent = [&s](std::optional<std::string_view> local) -> Result<std::string> {
      Result<pac::ProxyEndpoint> ep = pac::proxyEndpointFromListeners(s.listeners, local);
      if (!ep) return Fail(ep.error());
      return pac::buildPACContent(ep->Host, ep->Port, s.paths, s.mode, {.Rules = &s.rules});
    };
  }
  Result<std::unique_ptr<pac::Runtime>> rt =
      pac::Start(Context::Background(), std::move(cfg), nullptr, SystemClock::Default());
  if (!rt) std::abort();
  return std::move(*rt);
}

// Both services start before the benchmarks run and close after them.
std::unique_ptr<pac::Runtime> ours, reference;

const std::string kRequest = "GET /pac?v=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One request on the keep-alive connection: whether a whole 200 reply with the script came.
bool RoundTrip(int fd, std::string& buf, size_t want_body) {
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  buf.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    size_t head = buf.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    if (buf.size() >= head + 4 + want_body) {
      return buf.starts_with("HTTP/1.1 200 ") && buf.size() == head + 4 + want_body;
    }
  }
}

void Fetches(benchmark::State& state, pac::Runtime& rt) {
  const size_t want = Setup().script.size();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = velto::testing::LoopbackAddr(rt.Port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    state.SkipWithError("connect failed");
    return;
  }
  std::string buf;
  buf.reserve(want + 4096);
  for (auto _ : state) {
    if (!RoundTrip(fd, buf, want)) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PACServe_Ours(benchmark::State& state) { Fetches(state, *ours); }
BENCHMARK(BM_PACServe_Ours)->Threads(8)->UseRealTime();

void BM_PACServe_Reference(benchmark::State& state) { Fetches(state, *reference); }
BENCHMARK(BM_PACServe_Reference)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ours = StartService(true);
  reference = StartService(false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ours) ours->Close();
  if (reference) reference->Close();
  fs::remove_all(Setup().dir);
  return 0;
}
