// The control server on its socket.
//
// ControlStatus: the GUI and the command line poll GET "/v1/status" over keep-alive connections.
// Ours is the whole chain (limits, request log, caller identity, authorisation, router, the
// route, the reply) in the daemon's server; the reference is a bare Beast server on the same kind
// of socket that parses each request and writes back the very bytes ours answered once its
// background observation was held. Four clients, one connection each, one request at a time.
// A reply's size varies (the default observation before the first one is held, the process
// figures of each sample), so a reply is checked for being a whole 200 answer, not for a size.
//
// memory ControlIdleConn: heap bytes the server holds per idle keep-alive connection (its
// coroutines, socket and buffers), once a first batch of connections has warmed it up.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "support/inprocess_daemon.h"
#include "support/unix_socket.h"

namespace {

using namespace velto;
namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;

const std::string kStatusRequest =
    "GET /v1/status HTTP/1.1\r\nHost: velto\r\nX-Velto-Control-Version: 1\r\n\r\n";

// One request on a keep-alive connection; the reply's length, or 0 on failure. The buffer is the
// caller's, so the client allocates nothing.
size_t RoundTrip(int fd, char* buf, size_t cap) {
  if (::send(fd, kStatusRequest.data(), kStatusRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kStatusRequest.size())) {
    return 0;
  }
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + got, cap - got, 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
    std::string_view r(buf, got);
    size_t head = r.find("\r\n\r\n");
    if (head == std::string_view::npos) continue;
    size_t at = r.find("Content-Length: ");
    size_t len = at == std::string_view::npos ? 0 : std::strtoul(buf + at + 16, nullptr, 10);
    if (got >= head + 4 + len) return got;
  }
}

bool Whole200(const char* buf, size_t n) {
  return n > 0 && std::string_view(buf, n).starts_with("HTTP/1.1 200 ");
}

// The daemon's server, with no backend to reach, and what it answers to kStatusRequest once the
// background observation is held (the first polls answer the default one; bounded wait).
struct oursServer {
  // The idle connections measured are one uid's, more than a uid may hold open by default.
  velto::testing::InProcessDaemon daemon{
      4, [](velto::compose::DaemonOptions& o) { o.limits.max_conns_per_uid = 1024; }};
  std::string reply;
  oursServer() {
    int fd = velto::testing::ConnectUnix(daemon.addr);
    char buf[65536];
    for (int i = 0; i < 500; ++i) {
      reply.assign(buf, RoundTrip(fd, buf, sizeof(buf)));
      if (reply.find("\"runtime_diagnostics\"") != std::string::npos) break;
      ::usleep(10000);
    }
    ::close(fd);
  }
};

oursServer* ours = nullptr;  // stopped before main returns
oursServer& Ours() {
  static oursServer* s = ours = new oursServer();
  return *s;
}

// A bare Beast server: parse each request, write back the canned reply.
asio::awaitable<void> ServeBare(UnixSocket sock, const std::string* reply) {
  namespace bhttp = boost::beast::http;
  boost::beast::flat_buffer buf;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, wn] =
        co_await asio::async_write(sock, asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> AcceptBare(asio::local::stream_protocol::acceptor* acc,
                                 const std::string* reply) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::make_strand(acc->get_executor()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = sock.get_executor();
    asio::co_spawn(ex, ServeBare(std::move(sock), reply), asio::detached);
  }
}

struct referenceServer {
  std::string addr = (Ours().daemon.dir / "bare.sock").string();
  std::string reply = Ours().reply;
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor{io};
  std::vector<std::thread> threads;

  referenceServer() {
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(addr));
    acceptor.listen();
    asio::co_spawn(io, AcceptBare(&acceptor, &reply), asio::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  void Stop() {
    io.stop();
    for (std::thread& t : threads) t.join();
  }
};

referenceServer* reference = nullptr;  // stopped before main returns
referenceServer& Reference() {
  static referenceServer* s = reference = new referenceServer();
  return *s;
}

void StatusPolls(benchmark::State& state, const std::string& addr) {
  int fd = velto::testing::ConnectUnix(addr);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char buf[65536];
  for (auto _ : state) {
    if (!Whole200(buf, RoundTrip(fd, buf, sizeof(buf)))) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ControlStatus_Ours(benchmark::State& state) {
  oursServer& s = Ours();
  StatusPolls(state, s.daemon.addr);
}
BENCHMARK(BM_ControlStatus_Ours)->Threads(4)->UseRealTime();

void BM_ControlStatus_Reference(benchmark::State& state) {
  referenceServer& s = Reference();
  StatusPolls(state, s.addr);
}
BENCHMARK(BM_ControlStatus_Reference)->Threads(4)->UseRealTime();

void BM_ControlIdleConn(benchmark::State& state) {
  oursServer& s = Ours();
  constexpr size_t kWarm = 32, kMeasured = 256;  // both ends in this process: within 1024 fds
  std::vector<int> fds;
  fds.reserve(kWarm + kMeasured);
  char buf[65536];
  auto open = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int fd = velto::testing::ConnectUnix(s.daemon.addr);
      if (fd < 0 || !Whole200(buf, RoundTrip(fd, buf, sizeof(buf)))) return false;
      fds.push_back(fd);
    }
    return true;
  };
  double per_conn = 0;
  for (auto _ : state) {
    if (!open(kWarm)) {
      state.SkipWithError("warm-up connection failed");
      break;
    }
    const int64_t before = bench::LiveBytes();
    if (!open(kMeasured)) {
      state.SkipWithError("connection failed");
      break;
    }
    per_conn = static_cast<double>(bench::LiveBytes() - before) / kMeasured;
  }
  for (int fd : fds) ::close(fd);
  state.counters["memory_ControlIdleConn"] = per_conn;
}
BENCHMARK(BM_ControlIdleConn)->Iterations(1);

}  // namespace

// The servers are stopped before the program's static objects go: their threads would still be
// serving (an idle connection's time-out, a poll's reply) while those are destroyed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (reference) reference->Stop();
  if (ours) ours->daemon.Stop();
  return 0;
}
