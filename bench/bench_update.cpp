// The desktop installer's download: the manager fetching 256 MiB from a loopback HTTPS server of
// this program into a tmpfs folder (streamed to a temporary file, hashed as it arrives, checked,
// published), against a plain OpenSSL client that reads the same body over its own TLS
// connection in 256 KiB reads, writing each to a file and hashing it.
// memory InstallerDownloadRSSGrowth: how far resident memory rises above its level at the start
// while the manager downloads (sampled as it runs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <atomic>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/hex.h"
#include "base/io_pool.h"
#include "base/worker_group.h"
#include "http/http.h"
#include "update/download.h"

using namespace velto;

namespace {

// Sizes nest on purpose: kSize is 256 whole patterns and a pattern is four kRead pieces. The
// hashing loop and the send loop both step by these sizes without handling a remainder, so a
// changed value must keep both divisions exact.
constexpr int64_t kSize = int64_t{256} << 20;
constexpr size_t kPattern = size_t{1} << 20;  // the body repeats this many random bytes
constexpr size_t kRead = size_t{256} << 10;

// Resident memory of this process in bytes.
int64_t RSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; stoll then passes over the blanks and stops at the
    // unit. "VmRSS:   2048 kB" gives 2048 * 1024 = 2,097,152 bytes.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

std::string Hex(const unsigned char* d, unsigned n) {
  return hex::Encode(std::span<const uint8_t>(d, n));
}

// A self-signed certificate for 127.0.0.1, a loopback TLS listener that answers every request
// with the body and closes, and the body's digest.
class Server {
 public:
  // Everything the serving thread reads (certificate, TLS context, pattern, listening socket) is
  // set up here before that thread starts. A failed certificate command, key load, bind or listen
  // aborts the program, so no benchmark runs against a half-built server.
  Server() {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-bench-update-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout '" +
        key + "' -out '" + cert_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
    pattern_.resize(kPattern);
    // A fixed seed gives the same body, and so the same digest, on each run.
    std::mt19937_64 rng(7);
    for (auto& c : pattern_) c = static_cast<char>(rng());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    // Hashes the pattern 256 times over, which equals the digest of the full body without ever
    // holding 256 MiB in memory.
    for (int64_t off = 0; off < kSize; off += kPattern) {
      EVP_DigestUpdate(md.get(), pattern_.data(), kPattern);
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md.get(), d, &n);
    sha_ = Hex(d, n);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialised, so the port passed to bind is 0 and the kernel picks a free one;
    // getsockname reads it back below for URL() and port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    // The order matters: the flag goes up first, then shutdown makes a blocked accept4 fail, which
    // ends Serve. The TLS context is freed only after the join, because the thread uses it until
    // it returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
    std::filesystem::remove_all(dir_);
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/VeltoGUI.exe"; }
  const std::string& cert() const { return cert_; }
  const std::string& sha() const { return sha_; }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    // Connections are served one after another on this single thread; a second client waits in the
    // listen backlog until the first has its whole body.
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // The blank line that ends the request may be split across reads, so the search runs over
        // all bytes gathered so far.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
        bool ok = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;
        for (int64_t off = 0; ok && off < kSize; off += kRead) {
          // Wraps the body offset into the pattern: offsets 0, 256, 512 and 768 KiB map to
          // themselves, and 1024 KiB maps back to 0. A piece never runs past the end of the
          // pattern because kRead divides it.
          const size_t at = static_cast<size_t>(off % kPattern);
          ok = SSL_write(ssl, pattern_.data() + at, static_cast<int>(kRead)) > 0;
        }
        // Sends the TLS close notice, which ends the reference client's read loop; that loop reads
        // until the connection closes and does not use Content-Length.
        SSL_shutdown(ssl);
      }
      // SSL_set_fd leaves ownership of the socket with the caller, so freeing the SSL object does
      // not close it.
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::filesystem::path dir_;
  std::string cert_, sha_;
  SSL_CTX* ctx_ = nullptr;
  std::string pattern_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Server& TheServer() {
  // Built at the first call and shared by both benchmarks. They call it before their loops, so
  // making the key and hashing the body stay out of the measured time.
  static Server s;
  return s;
}

std::filesystem::path OutDirPath() {
  return std::filesystem::path("/dev/shm") / ("velto-bench-update-" + std::to_string(::getpid()));
}

// Made at the first use and removed when the program ends, with whatever a half was left holding.
std::filesystem::path OutDir() {
  static const std::filesystem::path d = [] {
    std::filesystem::path p = OutDirPath();
    std::filesystem::create_directories(p);
    // atexit takes a plain function, so the lambda can't capture p and works the path out again.
    // It must not use d either: d finishes construction after this registration and is therefore
    // destroyed before the handler runs.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(OutDirPath(), ec);
    });
    return p;
  }();
  return d;
}

void BM_InstallerDownload_Ours(benchmark::State& state) {
  Server& srv = TheServer();
  IoPool pool(IoPool::Options{.threads = 2, .datagramThread = false});
  WorkerGroup group;
  http::Client client(
      {.trust = {.ca_file = srv.cert(), .system_roots = false}, .clock = &SystemClock::Default()});
  const std::filesystem::path dir = OutDir() / "ours";
  update::GUIUpdateResolvedDownload resolved{
      .VersionCode = "2.0.0",
      .VersionNum = 320,
      .FileName = "VeltoGUI-320.exe",
      .Artifact = {.URL = srv.URL(), .SHA256 = srv.sha(), .SizeBytes = kSize}};
  // The manager's host: the benchmark's artifact, its client, its loop.
  struct host final : update::GUIUpdateDownloadHost {
    update::GUIUpdateResolvedDownload& resolved;
    http::Client& client;
    IoPool& pool;
    WorkerGroup& group;
    host(update::GUIUpdateResolvedDownload& r, http::Client& c, IoPool& p, WorkerGroup& g)
        : resolved(r), client(c), pool(p), group(g) {}
    boost::asio::awaitable<Result<update::GUIUpdateResolvedDownload>> resolve(
        Context, update::GUIUpdateDownloadRequest) override {
      co_return resolved;
    }
    Result<update::GUIUpdateDownloadEgress> selectEgress() override {
      return update::GUIUpdateDownloadEgress{.Name = "scoped", .Client = client};
    }
    bool spawn(std::function<boost::asio::awaitable<void>(Context)> job) override {
      // Each job gets a strand of its own, so its handlers don't run at the same time even though
      // the pool has two threads. Going through the group lets Cancel and Wait below reach it.
      return group.Spawn(boost::asio::make_strand(pool.executor()), std::move(job));
    }
  } h(resolved, client, pool, group);
  auto m = update::NewGUIUpdateDownloadManager({
      .OutputDir = dir.string(),
      .host = &h,
      .clock = &SystemClock::Default(),
  });
  int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir / "VeltoGUI-320.exe");
    // A fresh baseline for each download, while growth keeps the largest rise over all of them.
    // With a baseline of 40 MiB and samples of 44, 47 and 45, growth is 7 MiB; a drop below the
    // baseline leaves it unchanged. The server runs in this process, so its memory counts too.
    const int64_t before = RSS();
    state.ResumeTiming();
    if (!m->Start(Context::Background(), "1.0.0+1", 320)) {
      state.SkipWithError("start refused");
      break;
    }
    for (;;) {
      const state::GUIUpdateDownloadStatus s = m->Status();
      // Sampled before the state is checked, so the last pass also contributes a reading.
      growth = std::max(growth, RSS() - before);
      if (s.State == "ready") break;
      if (s.State == "failed" || s.State == "canceled") {
        state.SkipWithError(("download " + s.State + ": " + s.ErrorCode).c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["memory_InstallerDownloadRSSGrowth"] = static_cast<double>(growth);
  // Jobs reach the client and pool through the host's references, so they are cancelled and waited
  // for before the folder is removed and those locals go away.
  group.Cancel();
  group.Wait();
  std::filesystem::remove_all(dir);
}

// Connects, sends the GET, skips the head, then reads the body in 256 KiB reads into a file and
// a SHA-256.
void BM_InstallerDownload_Reference(benchmark::State& state) {
  Server& srv = TheServer();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, srv.cert().c_str(), nullptr);
  // With peer verification on, SSL_connect fails unless the certificate matches the one loaded
  // above and the host set below, so this side pays for the same kind of check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const std::filesystem::path dir = OutDir() / "reference";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "VeltoGUI-320.exe").string();
  std::vector<char> buf(kRead);
  for (auto _ : state) {
    // Each download starts with no file, as the manager's does: freeing the last one's pages
    // (truncating it) is no part of either half's work.
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(srv.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) std::abort();
    const std::string req = "GET /VeltoGUI.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    // O_EXCL refuses an existing file, which is why the previous download is removed at the top of
    // the loop.
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::string head;
    int64_t got = 0;
    bool in_body = false;
    for (;;) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      // A normal close and an error both end the loop here; the length and digest comparison after
      // it tells a full body from a cut one.
      if (n <= 0) break;
      std::string_view piece(buf.data(), static_cast<size_t>(n));
      if (!in_body) {
        head.append(piece);
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // The read that completes the head may also carry the first body bytes, and only those go
        // on. The view now points into head, which isn't appended to again once in_body is set. If
        // nothing follows the blank line, the piece is empty and the zero-byte write passes the
        // check.
        piece = std::string_view(head).substr(end + 4);
        in_body = true;
      }
      if (::write(out, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        std::abort();
      }
      EVP_DigestUpdate(md.get(), piece.data(), piece.size());
      got += static_cast<int64_t>(piece.size());
    }
    ::fsync(out);
    ::close(out);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md.get(), d, &n);
    if (got != kSize || Hex(d, n) != srv.sha()) state.SkipWithError("reference body mismatch");
    SSL_free(ssl);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);
}

// Real time is used because much of the work happens on pool and server threads, which the calling
// thread's CPU time would miss. Four fixed iterations move 1 GiB in total.
BENCHMARK(BM_InstallerDownload_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_InstallerDownload_Reference)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
