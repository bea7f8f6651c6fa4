// The desktop program's control client.
//
// GuiStatusDecode: parseRuntimeInfo of the full golden status against QJsonDocument::fromJson of
// the same bytes, the parse it cannot avoid: the ratio shows what reading the members adds.
//
// GuiTrafficDecode: parseTrafficInfo of the golden 300-sample snapshot (the traffic view polls it
// every second) against QJsonDocument::fromJson of the same bytes: what checking and reading the
// samples (their times above all) adds to the parse.
//
// GuiControlRoundTrip: sendRequest of GET "/v1/status" to a server of this program on a Unix
// socket, against a plain blocking connect, write, read and close of the same bytes with the same
// server: what the opening's checks, the Qt socket and the parser cost on one request.
//
// GuiLargeReply: a 10 MB chunked node list sent in 4 KiB pieces, read by sendRequest, against a
// plain read of the same bytes: a parser that started over after every read would fall far
// behind.
//
// GuiStart: VeltoGUI --exit-after-first-frame (offscreen, its requests answered by a server of
// this program as a daemon of the same version answers them: each route its golden reply) against
// a bare Qt Widgets program that shows one label and quits at its first frame, both started as
// processes.
//
// GuiStatusPoll: what one status poll costs the GUI thread: parseRuntimeInfo of the golden status
// and AppState::setRuntime of the record, alternating two statuses that differ in one field (so
// every poll stores and signals), against QJsonDocument::fromJson of the same bytes.
//
// GuiCatalogAccept: acceptNodes of a 10,000-node answer, then nodeGroupsWithPendingFavorites of
// 500 groups three deep with 200 favourites pending, against a plain store doing the same work
// plainly: it takes the same decoded record by value, compares it with the stored one (as a store
// must to tell a change), moves it in when it differs, and hands out a copy of the view it keeps.
// What the ratio shows is what the answer-ordering rules and the pending-favourites view add.
//
// memory GuiIdle: the resident bytes of VeltoGUI at its first frame (the peak resident set of a
// run that quits there).
#include <QCoreApplication>
#include <QJsonDocument>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/appstate/app_state.h"
#include "gui/control/runtime_info.h"
#include "gui/control/traffic_repair.h"
#include "gui/control/transport.h"

extern char** environ;

namespace {

using namespace velto::gui;

std::string golden(const char* name) {
  const char* dir = std::getenv("VELTO_SOURCE_DIR");
  const std::filesystem::path root = dir != nullptr ? dir : VELTO_BENCH_SOURCE_DIR;
  std::ifstream in(root / "tests/fixtures/control" / name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string goldenStatus() { return golden("status_full.json"); }

// Answers every connection with the reply for its request line (written in pieces of `piece`
// bytes) and closes it.
class ReplyServer {
 public:
  using Replies = std::function<const std::string&(std::string_view requestLine)>;
  ReplyServer(std::string reply, size_t piece)
      : ReplyServer(
            [reply = std::move(reply)](std::string_view) -> const std::string& { return reply; },
            piece) {}
  ReplyServer(Replies replies, size_t piece) : replies_(std::move(replies)), piece_(piece) {
    path_ = (std::filesystem::temp_directory_path() /
             ("velto-bench-gui-" + std::to_string(::getpid()) + ".sock"))
                .string();
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      std::abort();
    }
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReplyServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      const std::string& reply = replies_(std::string_view(req).substr(0, req.find("\r\n")));
      for (size_t at = 0; at < reply.size(); at += piece_) {
        const size_t n = std::min(piece_, reply.size() - at);
        if (::send(c, reply.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
      ::close(c);
    }
  }

  Replies replies_;
  size_t piece_;
  std::string path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The reference client: connect, write, read to the end, close.
size_t plainExchange(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  ::close(fd);
  return got.size();
}

const std::string kStatusRequest =
    "GET /v1/status HTTP/1.1\r\nHost: velto\r\nX-Velto-Control-Version: 1\r\n"
    "Connection: close\r\n\r\n";

std::string lengthReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// About 10 MB of nodes, chunked in 4 KiB chunks.
std::string largeChunkedReply() {
  std::string body = R"({"nodes":[)";
  for (int i = 0; body.size() < 10'000'000; ++i) {
    if (i) body += ',';
    body +=
        R"({"id":"n-)" + std::to_string(i) + R"(","name":"Node )" + std::to_string(i) +
        R"(","tags":["fast"],"region":"JP","host":"node.example","port":443,"type":"veltosocks","signalLevel":80,"pingMs":35})";
  }
  body += R"(],"last_updated":"2026-03-01T07:00:00Z","stale":false,"pingRunning":false})";
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  for (size_t at = 0; at < body.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

void BM_GuiStatusDecode_Ours(benchmark::State& state) {
  const QByteArray body = QByteArray::fromStdString(goldenStatus());
  for (auto _ : state) {
    RuntimeInfo r = ControlClient::parseRuntimeInfo(body, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_GuiStatusDecode_Ours);

void BM_GuiStatusDecode_Reference(benchmark::State& state) {
  const QByteArray body = QByteArray::fromStdString(goldenStatus());
  for (auto _ : state) {
    QJsonDocument d = QJsonDocument::fromJson(body);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_GuiStatusDecode_Reference);

void BM_GuiTrafficDecode_Ours(benchmark::State& state) {
  const QByteArray body = QByteArray::fromStdString(golden("traffic.json"));
  for (auto _ : state) {
    TrafficInfo t = ControlClient::parseTrafficInfo(body, nullptr);
    if (t.samples.size() != 300) state.SkipWithError("the snapshot did not decode");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_GuiTrafficDecode_Ours);

void BM_GuiTrafficDecode_Reference(benchmark::State& state) {
  const QByteArray body = QByteArray::fromStdString(golden("traffic.json"));
  for (auto _ : state) {
    QJsonDocument d = QJsonDocument::fromJson(body);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * body.size());
}
BENCHMARK(BM_GuiTrafficDecode_Reference);

void BM_GuiControlRoundTrip_Ours(benchmark::State& state) {
  ReplyServer server(lengthReply(goldenStatus()), 1 << 20);
  const QString address = QString::fromStdString(server.path());
  for (auto _ : state) {
    ControlReply r = ControlClient::sendRequest(address, "GET", "/v1/status", {}, 5000);
    if (r.status != 200) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuiControlRoundTrip_Ours)->UseRealTime();

void BM_GuiControlRoundTrip_Reference(benchmark::State& state) {
  ReplyServer server(lengthReply(goldenStatus()), 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(plainExchange(server.path(), kStatusRequest));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuiControlRoundTrip_Reference)->UseRealTime();

void BM_GuiLargeReply_Ours(benchmark::State& state) {
  const std::string reply = largeChunkedReply();
  ReplyServer server(reply, 4096);
  const QString address = QString::fromStdString(server.path());
  for (auto _ : state) {
    ControlReply r = ControlClient::sendRequest(address, "GET", "/v1/nodes", {}, 0);
    if (r.status != 200) state.SkipWithError("no reply");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_GuiLargeReply_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GuiLargeReply_Reference(benchmark::State& state) {
  const std::string reply = largeChunkedReply();
  ReplyServer server(reply, 4096);
  for (auto _ : state) benchmark::DoNotOptimize(plainExchange(server.path(), kStatusRequest));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_GuiLargeReply_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs argv to its end on the offscreen platform; its peak resident bytes.
long runToEnd(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) std::abort();
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return usage.ru_maxrss * 1024;
}

// The answers of a daemon of the program's version (golden version.json: 1.4.2, API 1) to the GET
// routes the program may ask while it starts, each its golden reply with the daemon's headers;
// any other request gets the daemon's router 404.
ReplyServer::Replies sameVersionDaemon() {
  auto routes = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const auto& [path, file] : {std::pair{"/v1/status", "status_full.json"},
                                   {"/v1/version", "version.json"},
                                   {"/v1/traffic", "traffic.json"},
                                   {"/v1/user", "user.json"},
                                   {"/v1/nodes", "nodes.json"},
                                   {"/v1/nodes/groups", "node_groups.json"},
                                   {"/v1/profiles", "profiles.json"},
                                   {"/v1/kill-switch", "kill_switch.json"},
                                   {"/v1/config/path", "paths.json"}}) {
    const std::string body = golden(file);
    (*routes)[std::string("GET ") + path + " HTTP/1.1"] =
        "HTTP/1.1 200 OK\r\nX-Velto-Control-Version: 1\r\nX-Velto-Daemon-Version: 1.4.2\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  auto notFound = std::make_shared<std::string>(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 19\r\n\r\n404 page not found\n");
  return [routes, notFound](std::string_view line) -> const std::string& {
    const auto it = routes->find(line);
    return it != routes->end() ? it->second : *notFound;
  };
}

void BM_GuiStart_Ours(benchmark::State& state) {
  ReplyServer server(sameVersionDaemon(), 1 << 20);
  long rss = 0;
  for (auto _ : state) {
    rss = runToEnd(
        {VELTOGUI_PROGRAM, "--control-address", server.path(), "--exit-after-first-frame"});
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["memory_GuiIdle"] = static_cast<double>(rss);
}
BENCHMARK(BM_GuiStart_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GuiStart_Reference(benchmark::State& state) {
  for (auto _ : state) runToEnd({QT_LABEL_PROGRAM});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuiStart_Reference)->UseRealTime()->Unit(benchmark::kMillisecond);

std::pair<QByteArray, QByteArray> twoStatuses() {
  const QByteArray first = QByteArray::fromStdString(goldenStatus());
  QByteArray second = first;
  second.replace("\"daemon_version\":\"1.4.2\"", "\"daemon_version\":\"1.4.3\"");
  return {first, second};
}

void BM_GuiStatusPoll_Ours(benchmark::State& state) {
  const auto [first, second] = twoStatuses();
  AppState app;
  bool flip = false;
  for (auto _ : state) {
    const QByteArray& body = flip ? second : first;
    flip = !flip;
    app.setRuntime(ControlClient::parseRuntimeInfo(body, nullptr));
  }
  if (!app.runtime().valid) state.SkipWithError("the status did not decode");
  state.SetBytesProcessed(state.iterations() * first.size());
}
BENCHMARK(BM_GuiStatusPoll_Ours);

void BM_GuiStatusPoll_Reference(benchmark::State& state) {
  const auto [first, second] = twoStatuses();
  bool flip = false;
  for (auto _ : state) {
    QJsonDocument d = QJsonDocument::fromJson(flip ? second : first);
    flip = !flip;
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * first.size());
}
BENCHMARK(BM_GuiStatusPoll_Reference);

constexpr int kCatalogNodes = 10000;

// generation moves every node's ping, so that consecutive answers differ.
NodesInfo catalogAnswer(int generation) {
  NodesInfo nodes;
  nodes.valid = true;
  nodes.last_updated = "2026-03-01T08:30:00Z";  // equal stamps: the sequence decides
  nodes.nodes.reserve(kCatalogNodes);
  for (int i = 0; i < kCatalogNodes; ++i) {
    NodeInfo n;
    n.valid = true;
    n.id = QString::number(i);
    n.name = QString("node %1").arg(i);
    n.region = "de";
    n.pingMs = (i + generation) % 300;
    nodes.nodes.append(n);
  }
  return nodes;
}

// 500 groups three deep (50 top groups of 5 with 2 leaves each) over the catalog's nodes.
NodeGroupsInfo catalogGroups() {
  NodeGroupsInfo groups;
  groups.valid = true;
  groups.favorite_revision = 1;
  CatalogTabInfo all;
  all.group_type = "ALL";
  CatalogTabInfo favorites;
  favorites.group_type = "FAVORITE";
  int node = 0;
  for (int top = 0; top < 50; ++top) {
    NodeGroupInfo t;
    t.id = QString("t%1").arg(top);
    for (int mid = 0; mid < 4; ++mid) {
      NodeGroupInfo m;
      m.id = QString("m%1.%2").arg(top).arg(mid);
      for (int leaf = 0; leaf < 2; ++leaf) {
        NodeGroupInfo l;
        l.id = QString("l%1.%2.%3").arg(top).arg(mid).arg(leaf);
        for (int k = 0; k < 20; ++k) l.node_ids.append(QString::number(node++ % kCatalogNodes));
        m.subgroups.append(l);
      }
      t.subgroups.append(m);
    }
    all.groups.append(t);
  }
  favorites.groups = all.groups.mid(0, 10);
  groups.tabs = {favorites, all};
  return groups;
}

void BM_GuiCatalogAccept_Ours(benchmark::State& state) {
  const NodesInfo answers[2] = {catalogAnswer(0), catalogAnswer(1)};
  AppState app;
  app.setNodeGroups(catalogGroups());
  // 200 pending: half unmark nodes the favourites tab holds, half mark others.
  for (int i = 0; i < 200; ++i) app.queueFavoriteChange(QString::number(i * 37), i % 2 == 0);
  int i = 0;
  for (auto _ : state) {
    if (!app.acceptNodes(answers[i % 2], app.nextCatalogRequestToken())) {
      state.SkipWithError("the answer was refused");
    }
    NodeGroupsInfo view = app.nodeGroupsWithPendingFavorites();
    benchmark::DoNotOptimize(view);
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * kCatalogNodes);
}
BENCHMARK(BM_GuiCatalogAccept_Ours);

void BM_GuiCatalogAccept_Reference(benchmark::State& state) {
  const NodesInfo answers[2] = {catalogAnswer(0), catalogAnswer(1)};
  // The view a plain store would keep beside the record: built once, handed out by copy.
  const NodeGroupsInfo kept = catalogGroups();
  NodesInfo stored = answers[1];
  int i = 0;
  for (auto _ : state) {
    NodesInfo copy = answers[i % 2];
    if (!(copy == stored)) stored = std::move(copy);
    NodeGroupsInfo view = kept;
    benchmark::DoNotOptimize(view);
    ++i;
  }
  benchmark::DoNotOptimize(stored);
  state.SetItemsProcessed(state.iterations() * kCatalogNodes);
}
BENCHMARK(BM_GuiCatalogAccept_Reference);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the Qt sockets' waits want an application object
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
