// The installer download manager against the test backend's installer route: each job as a row
// of one table (what the backend does, how the test drives the clock, the status at the end and
// the cache folder's listing), then the manager's own rules (a second start, a start after
// "ready", a rejected cached file, stale temporary files, cancel) and the pure pieces (the
// time-out formula, the validation and the redirect rule).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/unicode.h"
#include "base/worker_group.h"
#include "support/backend_env.h"
#include "support/child_process.h"
#include "support/installer_body.h"
#include "support/io_loop.h"
#include "support/test_support.h"
#include "support/testbackend.h"
#include "support/wait.h"
#include "update/download.h"

namespace velto::update {
namespace {

using namespace std::chrono_literals;
using testing::TestBackend;

// The tests also spell this number out in file names and in an expected log line, so those must
// change with it.
constexpr int64_t kNum = 320;
// Must equal the manager's own wait between attempts: the helpers look for a timer armed exactly
// this far ahead on the fake clock and would not find one at another distance.
constexpr Duration kRetry = 1s;

// "canceling" is not an end state, and neither is "idle", so Pump without a started job would sit
// out its whole real-time limit.
bool Terminal(const state::GUIUpdateDownloadStatus& s) {
  return s.State == "ready" || s.State == "failed" || s.State == "canceled";
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error code a folder that cannot be opened gives an empty set instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// One manager over a fresh cache folder, on a fake clock, its job on a worker group of the
// test's loop; as the manager's host it answers the test's artifact and the route "scoped".
class Harness final : public GUIUpdateDownloadHost {
 public:
  // The folder is not created here, so that a test can check how the manager makes it.
  Harness(TestBackend& backend, FakeClock& clock, std::filesystem::path dir)
      : backend_(backend), clock_(clock), env_(backend, clock), dir_(std::move(dir)) {}
  // The job calls back into this object, so it must have ended before the members go. Cancel comes
  // first because a job waiting on the fake clock would otherwise never finish and Wait would
  // hang.
  ~Harness() override {
    group_.Cancel();
    group_.Wait();
  }

  // Kept apart from the constructor so that a test can put files in the folder before the manager
  // first looks at it. The manager keeps a pointer to this harness as its host.
  void Make() {
    manager_ = NewGUIUpdateDownloadManager({
        .OutputDir = dir_.string(),
        .UserAgent = " VeltoDaemon/1.4.2+317 ",
        .host = this,
        .clock = &clock_,
    });
  }

  boost::asio::awaitable<Result<GUIUpdateResolvedDownload>> resolve(
      Context, GUIUpdateDownloadRequest req) override {
    ++resolves;
    // Start passes the version with blanks around it; the manager must have trimmed them by now.
    EXPECT_EQ(req.CurrentVersion, "1.4.2+317");
    co_return resolved;
  }
  // Called again for each try, so selects counts how often the job asked for a route. The
  // transition error wins over a client set by the test.
  Result<GUIUpdateDownloadEgress> selectEgress() override {
    ++selects;
    if (transitioning) return Fail(ErrGUIUpdateEgressTransitioning);
    if (client) return GUIUpdateDownloadEgress{.Name = "scoped", .Client = *client};
    return GUIUpdateDownloadEgress{.Name = "scoped",
                                   .Client = apiutil::NewDirectHTTPClient(env_, {})};
  }
  void logf(std::string_view line) override {
    // The job logs while the test's thread may be reading the lines, so both sides take the lock.
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  bool spawn(std::function<boost::asio::awaitable<void>(Context)> job) override {
    // A strand of its own keeps the job's handlers from running at the same time as each other.
    // The group is what lets the destructor cancel the job and wait for it.
    return group_.Spawn(boost::asio::make_strand(io_.executor()), std::move(job));
  }

  // The installer NAME of the backend's script, as the artifact of release kNum.
  void Artifact(std::string_view name, std::string_view seed, int64_t size) {
    // The blanks and the upper-case digest are there for the manager to tidy up. The seed and size
    // are what the metadata claims, not what the backend sends: a seed that differs from the
    // script's gives a checksum mismatch.
    resolved = {.VersionCode = " 2.0.0 ",
                .VersionNum = kNum,
                .FileName = "VeltoGUI-320.exe",
                .Artifact = {.URL = backend_.BaseURL(0) + "/installers/" + std::string(name),
                             .SHA256 = unicode::ToUpper(testing::InstallerSHA256(seed, size)),
                             .SizeBytes = size}};
  }

  Result<state::GUIUpdateDownloadStatus> Start(int64_t num = kNum) {
    return manager_->Start(Context::Background(), " 1.4.2+317 ", num);
  }
  state::GUIUpdateDownloadStatus Status() { return manager_->Status(); }

  // Lets the job run to its end (a busy machine may take minutes over 50 MiB), moving the clock
  // over each retry wait as the job arms it.
  state::GUIUpdateDownloadStatus Pump() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    while (!Terminal(Status()) && std::chrono::steady_clock::now() < until) {
      // The clock moves only once a retry timer is armed, and then by just that wait, so a slow
      // machine cannot run a job into its stall or overall limit. Without such a timer the call
      // gives up after 20 ms and the status is looked at again.
      if (clock_.WaitForTimersAt(clock_.Monotonic() + kRetry, 1, 20ms)) clock_.Advance(kRetry);
    }
    return Status();
  }
  // Waits for the status to satisfy cond.
  bool Await(const std::function<bool(const state::GUIUpdateDownloadStatus&)>& cond) {
    return testing::Eventually([&] { return cond(Status()); });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Counts the requests since the last ClearRequests. Each redirect hop is one, and a log that
  // cannot be read counts as none.
  size_t Requests() {
    auto r = backend_.Requests("installer");
    return r ? r->size() : 0;
  }

  // The job reads this and client without a lock, so a test changes them only while no job is
  // running.
  GUIUpdateResolvedDownload resolved;
  // Atomic because the test polls or sets these while the job is using them.
  std::atomic<int> resolves{0}, selects{0};
  std::atomic<bool> transitioning{false};
  std::optional<http::Client> client;  // set: the route's client, in place of the backend's
  std::shared_ptr<GUIUpdateDownloadManager> manager_;

 private:
  TestBackend& backend_;
  FakeClock& clock_;
  testing::BackendClientEnv env_;
  std::filesystem::path dir_;
  testing::IoLoop io_{2};
  WorkerGroup group_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DownloadTest : public ::testing::Test {
 protected:
  // Each test gets a backend of its own. The plain listener is there for the redirect from HTTPS
  // to HTTP. A fatal failure here makes the framework skip the test body.
  void SetUp() override {
    auto b = TestBackend::Start({.https_listeners = 1, .plain_listeners = 1});
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = std::move(*b);
  }
  void Script(const std::string& json) {
    auto st = backend_->SetScript(json);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::filesystem::path Dir() { return tmp_.path() / "updates"; }

  testing::TempDir tmp_;
  std::unique_ptr<TestBackend> backend_;
};

// This is the 262149 written in the installer scripts; the two must agree for a download to end
// "ready".
constexpr int64_t kSmall = 256 * 1024 + 5;

TEST_F(DownloadTest, JobsEndAsTheTableSays) {
  struct Case {
    std::string name;
    std::string installer;     // the installer's script record (seed "s", size kSmall)
    std::string rules = "{}";  // the routes' rules
    std::string artifact_seed = "s";
    int64_t size = kSmall;
    // How the test moves the job along; none: Pump.
    std::function<void(Harness&, FakeClock&)> drive;
    std::string state, code, message;
    size_t requests = 0;             // 0: not checked
    std::vector<std::string> lines;  // lines the log must hold
    bool transitioning = false;      // the route is changing (a connect holds the command lock)
  };
  // Three attempts of 60 s and two waits of 1 s come to 182 s, well below the overall limit of 600
  // s, so it is the stall limit that ends the job. Moving 59 s and then 1 s pins that limit from
  // both sides.
  auto stall_thrice = [](Harness& h, FakeClock& clock) {
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
      // The attempt's request, then its first 1,000 bytes (the count starts again at 0).
      ASSERT_TRUE(testing::Eventually([&] { return h.Requests() == attempt; }));
      // Received bytes count as progress, so the clock may move only after they are in; otherwise
      // the 59 s would not be measured from the last progress.
      ASSERT_TRUE(h.Await([](const auto& s) { return s.BytesDownloaded == 1000; }));
      clock.Advance(59s);
      EXPECT_EQ(h.Status().State, "downloading");
      clock.Advance(1s);
      // The third attempt is the last, so no retry timer follows it.
      if (attempt < 3) {
        ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + kRetry, 1));
        clock.Advance(kRetry);
      }
    }
    h.Await(Terminal);
  };
  // A refused route is not a failed attempt. Three of those would end the job, yet here it is
  // still "checking" after three refusals and asks a fourth time. Those rounds take 3 s, so the
  // 600 s added afterwards carry the clock past the overall limit.
  auto held_lock = [](Harness& h, FakeClock& clock) {
    for (int step = 1; step <= 3; ++step) {
      ASSERT_TRUE(testing::Eventually([&] { return h.selects.load() == step; }));
      ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + kRetry, 1));
      clock.Advance(kRetry);
    }
    EXPECT_EQ(h.Status().State, "checking");
    // The overall limit of a small installer, 600 s, passes while it waits.
    ASSERT_TRUE(testing::Eventually([&] { return h.selects.load() == 4; }));
    clock.Advance(600s);
    h.Await(Terminal);
  };
  const std::string ok = R"({"seed": "s", "size": 262149})";
  const std::vector<Case> cases = {
      {.name = "a 50 MiB installer",
       .installer = R"({"seed": "big", "size": 52428800})",
       .artifact_seed = "big",
       .size = 52428800,
       .state = "ready",
       .requests = 1,
       .lines = {"gui update download ready version=2.0.0 version_num=320 bytes=52428800"}},
      {.name = "503, 503, then the file",
       .installer = ok,
       .rules = R"({"installer": {"status": 503, "times": 2}})",
       .state = "ready",
       .requests = 3,
       .lines = {"gui update download attempt failed egress=scoped attempt=1: The update server "
                 "returned HTTP 503.",
                 "gui update download attempt failed egress=scoped attempt=2: The update server "
                 "returned HTTP 503."}},
      {.name = "404 at once",
       .installer = ok,
       .rules = R"({"installer": {"status": 404}})",
       .state = "failed",
       .code = "http_error",
       .message = "The update server returned HTTP 404.",
       .requests = 1,
       .lines = {"gui update download failed code=http_error"}},
      {.name = "one byte too many",
       .installer = R"({"seed": "s", "size": 262149, "extra": 1, "length": "absent"})",
       .state = "failed",
       .code = "size_mismatch",
       .message = "The update package size does not match the release metadata.",
       .requests = 1},
      {.name = "a wrong declared length",
       .installer = R"({"seed": "s", "size": 262149, "length": 262150})",
       .state = "failed",
       .code = "size_mismatch",
       .requests = 1},
      {.name = "a wrong digest",
       .installer = ok,
       .artifact_seed = "other",
       .state = "failed",
       .code = "checksum_mismatch",
       .message = "The update package checksum does not match the release metadata.",
       .requests = 1},
      {.name = "three stalls of 60 s",
       .installer = R"({"seed": "s", "size": 262149, "stall_after": 1000})",
       .drive = stall_thrice,
       .state = "failed",
       .code = "no_progress_timeout",
       .message = "The update download stopped making progress.",
       .requests = 3,
       .lines = {"gui update download attempt failed egress=scoped attempt=2: The update "
                 "download stopped making progress."}},
      {.name = "four redirects are followed",
       .installer = R"({"seed": "s", "size": 262149, "redirects": 4})",
       .state = "ready",
       .requests = 5},
      {.name = "a fifth redirect",
       .installer = R"({"seed": "s", "size": 262149, "redirects": 5})",
       .state = "failed",
       .code = "network_error",
       .message = "The update download was interrupted.",
       .requests = 15},
      {.name = "a redirect to plain http",
       .installer = Sprintf(R"({"seed": "s", "size": 262149, "redirects": 1,
                                "redirect_to": "%s/installers/x"})",
                            backend_->PlainURL(0)),
       .state = "failed",
       .code = "network_error",
       .requests = 3},
      {.name = "a redirect with credentials",
       .installer = Sprintf(R"({"seed": "s", "size": 262149, "redirects": 1,
                                "redirect_to": "https://user:pass@%s/installers/x"})",
                            backend_->BaseURL(0).substr(8)),
       .state = "failed",
       .code = "network_error",
       .requests = 3},
      {.name = "the route is changing until the overall limit passes",
       .installer = ok,
       .drive = held_lock,
       .state = "failed",
       .code = "timeout",
       .message = "The update download timed out.",
       .requests = 0,
       .transitioning = true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(backend_->ClearRequests());
    Script(Sprintf(R"({"routes": %s, "installers": {"i": %s}})", c.rules, c.installer));
    FakeClock clock;
    // A new folder for each case: in a shared one, the installer published by an earlier case
    // would be taken from the cache and no request would be made.
    const std::filesystem::path dir = tmp_.path() / Sprintf("case%d", i++);
    Harness h(*backend_, clock, dir);
    h.Artifact("i", c.artifact_seed, c.size);
    // Set before Start, so that the job's first request for a route already meets it.
    h.transitioning = c.transitioning;
    h.Make();
    Result<state::GUIUpdateDownloadStatus> started = h.Start();
    ASSERT_TRUE(started) << started.error().Message();
    // Start does not wait for the download; it returns the job's first status.
    EXPECT_EQ(started->State, "checking");
    EXPECT_EQ(started->CurrentVersion, "1.4.2+317");
    if (c.drive) {
      c.drive(h, clock);
    } else {
      h.Pump();
    }
    const state::GUIUpdateDownloadStatus s = h.Status();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.ErrorCode, c.code);
    if (!c.message.empty()) EXPECT_EQ(s.ErrorMessage, c.message);
    // For the time-out row 0 is a real expectation: without a route no request may go out.
    if (c.requests != 0 || c.code == "timeout") EXPECT_EQ(h.Requests(), c.requests);
    for (const std::string& want : c.lines) {
      const auto lines = h.Lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
          << "no line: " << want << "\n"
          << JoinLines(lines);
    }
    const std::string published = (dir / "VeltoGUI-320.exe").string();
    // A finished job leaves just the installer under its final name, the temporary file being
    // gone.
    if (c.state == "ready") {
      EXPECT_EQ(Listing(dir), std::set<std::string>{"VeltoGUI-320.exe"});
      EXPECT_EQ(s.LocalPath, published);
      EXPECT_EQ(s.BytesDownloaded, c.size);
      EXPECT_EQ(s.BytesTotal, c.size);
      EXPECT_EQ(s.VersionCode, "2.0.0");
      EXPECT_EQ(s.VersionNum, kNum);
      EXPECT_EQ(s.Egress, "scoped");
      struct stat st {};
      ASSERT_EQ(::stat(published.c_str(), &st), 0);
      // The mask takes in the setuid, setgid and sticky bits, so any of them would fail the check
      // too.
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      // An independent check of the published bytes.
      EXPECT_EQ(testing::CommandOutput("sha256sum '" + published + "'").substr(0, 64),
                testing::InstallerSHA256(c.artifact_seed, c.size));
    } else {
      // A failed job removes its partial file as well.
      EXPECT_EQ(Listing(dir), std::set<std::string>{}) << "nothing left behind";
      EXPECT_TRUE(s.LocalPath.empty());
    }
    // 262150 picks out the row with the wrong declared length. The other size mismatch declares no
    // length, so it shows up only once too many bytes have been read, and its count is not checked
    // here.
    if (c.code == "size_mismatch" && c.installer.find("262150") != std::string::npos) {
      EXPECT_EQ(s.BytesDownloaded, 0) << "refused at the head, before any byte was written";
    }
    struct stat dst {};
    // The manager made the folder itself, for failed jobs as well.
    ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
    EXPECT_EQ(dst.st_mode & 07777, 0755u);
  }
}

// One manager and one folder go through the whole sequence, so the steps depend on their order: a
// download, a cache hit, a damaged cache entry, then a stalled job that is canceled.
TEST_F(DownloadTest, StartsCacheHitsStaleFilesAndCancel) {
  // "slow" stops after 1,000 bytes. As nothing moves the clock, no limit can end that job and it
  // stays put until it is canceled.
  Script(R"({"installers": {"i": {"seed": "s", "size": 262149},
                            "slow": {"seed": "s", "size": 262149, "stall_after": 1000}}})");
  FakeClock clock;
  std::filesystem::create_directories(Dir());
  // Left by a daemon that stopped mid-download: gone once the manager is made.
  testing::WriteFile(Dir() / "VeltoGUI-319.exe.part-abc", "x");
  testing::WriteFile(Dir() / "VeltoGUI-319.exe", "an earlier release stays");
  Harness h(*backend_, clock, Dir());
  h.Artifact("i", "s", kSmall);
  h.Make();
  EXPECT_EQ(Listing(Dir()), std::set<std::string>{"VeltoGUI-319.exe"});
  EXPECT_EQ(h.Status().State, "idle");

  ASSERT_TRUE(h.Start());
  EXPECT_EQ(h.Pump().State, "ready");
  const std::string local = h.Status().LocalPath;

  // Cancel in "ready" changes nothing.
  state::GUIUpdateDownloadStatus after = h.manager_->Cancel();
  EXPECT_EQ(after.State, "ready");
  EXPECT_EQ(after.LocalPath, local);

  // Again for the same release: the verified file, no GET.
  ASSERT_TRUE(backend_->ClearRequests());
  // Planted after the manager was made, so its absence from the listing below shows that a start
  // clears stale temporary files too.
  testing::WriteFile(Dir() / "VeltoGUI-320.exe.part-left", "x");
  ASSERT_TRUE(h.Start());
  EXPECT_EQ(h.Pump().State, "ready");
  EXPECT_EQ(h.Requests(), 0u);
  // One per start: the release metadata is resolved again even when the file comes from the cache.
  EXPECT_EQ(h.resolves.load(), 2);
  EXPECT_EQ(Listing(Dir()), (std::set<std::string>{"VeltoGUI-319.exe", "VeltoGUI-320.exe"}));

  // The right size with another digest: rejected, downloaded again.
  {
    std::string other;
    testing::ForEachInstallerPiece("t", kSmall, [&](std::string_view p) { other.append(p); });
    testing::WriteFile(Dir() / "VeltoGUI-320.exe", other);
  }
  ASSERT_TRUE(h.Start());
  EXPECT_EQ(h.Pump().State, "ready");
  // One GET puts the right file in place of the rejected one.
  EXPECT_EQ(h.Requests(), 1u);
  auto lines = h.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "gui update cached installer rejected: cached installer checksum mismatch"),
            lines.end());
  EXPECT_EQ(testing::InstallerSHA256("s", kSmall),
            testing::CommandOutput("sha256sum '" + (Dir() / "VeltoGUI-320.exe").string() + "'")
                .substr(0, 64));

  // A stalled download: a second start of the same release is that job, another release is
  // refused; Cancel shows "canceling" at once and the job ends "canceled", no file left.
  h.Artifact("slow", "s", kSmall);
  // With a new name and number no cached file can end this job early.
  h.resolved.FileName = "VeltoGUI-321.exe";
  h.resolved.VersionNum = 321;
  Result<state::GUIUpdateDownloadStatus> first = h.Start(321);
  ASSERT_TRUE(first);
  ASSERT_TRUE(h.Await([](const auto& s) { return s.BytesDownloaded == 1000; }));
  Result<state::GUIUpdateDownloadStatus> same = h.Start(321);
  ASSERT_TRUE(same) << same.error().Message();
  // A new job would answer "checking", as in the table test, so this is the running one.
  EXPECT_EQ(same->State, "downloading");
  EXPECT_EQ(same->StartedAt, first->StartedAt);
  Result<state::GUIUpdateDownloadStatus> other = h.Start(322);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrGUIUpdateDownloadInProgress));
  EXPECT_EQ(other.error().Message(), "gui update download already in progress");
  // Makes sure the partial file exists before Cancel, so that the last listing shows it was
  // removed and not merely never written.
  bool part_seen = false;
  for (const auto& n : Listing(Dir()))
    part_seen = part_seen || n.find(".part-") != std::string::npos;
  EXPECT_TRUE(part_seen);
  EXPECT_EQ(h.manager_->Cancel().State, "canceling");
  // Cancel returns before the job has ended, so the end has to be awaited. No clock movement is
  // needed, since cancellation interrupts the stalled read.
  ASSERT_TRUE(h.Await(Terminal));
  const state::GUIUpdateDownloadStatus canceled = h.Status();
  EXPECT_EQ(canceled.State, "canceled");
  EXPECT_EQ(canceled.ErrorCode, "canceled");
  EXPECT_EQ(canceled.ErrorMessage, "The update download was canceled.");
  EXPECT_EQ(Listing(Dir()), (std::set<std::string>{"VeltoGUI-319.exe", "VeltoGUI-320.exe"}));
}

// An installer from another TLS server, openssl's s_server -WWW: an HTTP/1.0 reply without a
// Content-Length whose body ends when the server closes the connection. The size and the digest
// are what prove it whole.
TEST_F(DownloadTest, AReplyWithoutALengthFromOpenSSLsServer) {
  // 196,625 bytes: three blocks of 64 KiB and a tail of 17 bytes.
  constexpr int64_t kSize = 3 * 65536 + 17;
  const std::filesystem::path www = tmp_.path() / "www";
  std::filesystem::create_directories(www);
  const std::string cert = (tmp_.path() / "cert.pem").string();
  const std::string key = (tmp_.path() / "key.pem").string();
  // The URL names the server by address, so the certificate needs that address as an IP subject
  // alternative name. It is self-signed and serves below as the client's CA file.
  testing::CommandOutput(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>&1");
  {
    std::ofstream out(www / "VeltoGUI.exe", std::ios::binary);
    testing::ForEachInstallerPiece("peer", kSize, [&](std::string_view p) {
      out.write(p.data(), static_cast<std::streamsize>(p.size()));
    });
  }
  const std::filesystem::path log = tmp_.path() / "s_server.log";
  // -WWW serves files relative to the working directory, hence the cd. With exec the server takes
  // over the shell's process id, so the signal below reaches it. Port 0 lets the system pick a
  // free port. After one connection the server exits, so a second attempt would find nobody
  // listening.
  const pid_t server = testing::Spawn(
      {"sh", "-c",
       "cd '" + www.string() + "' && exec openssl s_server -WWW -accept 127.0.0.1:0 -cert '" +
           cert + "' -key '" + key + "' -naccept 1"},
      log);
  ASSERT_GT(server, 0);
  // Stops and collects the server however the test is left, failed assertions included. If it has
  // already exited, its id stays reserved until WaitExit, so the signal cannot hit another
  // process.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      testing::WaitExit(pid);
    }
  } reap{server};
  std::string port;
  // The server reports the port it was given in its ACCEPT line. The log is read from the start on
  // each try, until that line has appeared.
  ASSERT_TRUE(testing::Eventually([&] {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("ACCEPT ")) port = line.substr(line.rfind(':') + 1);
    }
    return !port.empty();
  }));

  FakeClock clock;
  Harness h(*backend_, clock, Dir());
  // Trusts this one certificate and no system roots. It has to be set before Start, as the job
  // asks for its client while running.
  h.client = http::Client({.trust = {.ca_file = cert, .system_roots = false}, .clock = &clock});
  h.Make();
  h.resolved = {.VersionCode = "2.0.0",
                .VersionNum = kNum,
                .FileName = "VeltoGUI-320.exe",
                .Artifact = {.URL = "https://127.0.0.1:" + port + "/VeltoGUI.exe",
                             .SHA256 = testing::InstallerSHA256("peer", kSize),
                             .SizeBytes = kSize}};
  ASSERT_TRUE(h.Start());
  const state::GUIUpdateDownloadStatus end = h.Pump();
  EXPECT_EQ(end.State, "ready") << end.ErrorCode << " " << end.ErrorMessage << "\n"
                                << JoinLines(h.Lines());
  EXPECT_EQ(end.BytesDownloaded, kSize);
  EXPECT_EQ(Listing(Dir()), std::set<std::string>{"VeltoGUI-320.exe"});
  EXPECT_EQ(testing::CommandOutput("sha256sum '" + (Dir() / "VeltoGUI-320.exe").string() + "'")
                .substr(0, 64),
            testing::InstallerSHA256("peer", kSize));
}

// These functions need no backend, clock or manager, so they are called directly.
TEST(DownloadRules, TimeOutValidationAndRedirects) {
  // The limit grows with the size, but not in proportion: fifty times the bytes of the 1 MiB case
  // raise it from 600 s to 1720 s.
  EXPECT_EQ(guiUpdateDownloadTimeout(50LL << 20), 1720s);
  EXPECT_EQ(guiUpdateDownloadTimeout(1LL << 20), 600s);
  EXPECT_EQ(guiUpdateDownloadTimeout(300LL << 20), 7200s);

  const std::string sha(64, 'A');
  struct Case {
    std::string name;
    GUIUpdateResolvedDownload d;
    std::string err;
  };
  // A valid record with blanks and upper-case digits left in. Each bad case changes one field of
  // it, so the error can come from that field alone.
  auto ok = [&] {
    return GUIUpdateResolvedDownload{
        .VersionCode = " 2.0 ",
        .VersionNum = 2,
        .FileName = "VeltoGUI-2.exe",
        .Artifact = {.URL = " https://dl.test/a.exe ", .SHA256 = " " + sha + " ", .SizeBytes = 1}};
  };
  std::vector<Case> cases;
  cases.push_back({"whole", ok(), ""});
  auto with = [&](std::string name, std::function<void(GUIUpdateResolvedDownload&)> f,
                  std::string err) {
    GUIUpdateResolvedDownload d = ok();
    f(d);
    cases.push_back({std::move(name), d, std::move(err)});
  };
  with(
      "no version", [](auto& d) { d.VersionCode = " "; }, "release version metadata is incomplete");
  with(
      "number 0", [](auto& d) { d.VersionNum = 0; }, "release version metadata is incomplete");
  // The name is joined to the cache folder, so "../x.exe" would land outside it and "." would name
  // the folder itself.
  with(
      "a path", [](auto& d) { d.FileName = "../x.exe"; }, "installer filename is invalid");
  with(
      "dot", [](auto& d) { d.FileName = "."; }, "installer filename is invalid");
  with(
      "http", [](auto& d) { d.Artifact.URL = "http://dl.test/a.exe"; },
      "installer URL must be HTTPS without credentials");
  with(
      "user", [](auto& d) { d.Artifact.URL = "https://u:p@dl.test/a.exe"; },
      "installer URL must be HTTPS without credentials");
  with(
      "size", [](auto& d) { d.Artifact.SizeBytes = 0; }, "installer size must be positive");
  with(
      "63", [&](auto& d) { d.Artifact.SHA256 = sha.substr(1); },
      "installer SHA-256 must contain 64 hexadecimal characters");
  with(
      "not hex", [&](auto& d) { d.Artifact.SHA256 = std::string(63, 'a') + "g"; },
      "installer SHA-256 must contain 64 hexadecimal characters");
  for (Case& c : cases) {
    // Validation takes a pointer because it also tidies the record in place.
    Status st = validateGUIUpdateResolvedDownload(&c.d);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err) << c.name;
  }
  GUIUpdateResolvedDownload d = ok();
  ASSERT_TRUE(validateGUIUpdateResolvedDownload(&d));
  // What went in was 64 capital letters between blanks: trimmed and lower-cased, it can be
  // compared with a computed digest as text.
  EXPECT_EQ(d.Artifact.SHA256, std::string(64, 'a'));
  EXPECT_EQ(d.Artifact.URL, "https://dl.test/a.exe");
  // A null record yields an error and is not dereferenced.
  EXPECT_EQ(validateGUIUpdateResolvedDownload(nullptr).error().Message(),
            "release metadata is missing");

  // The same boundary as in the table test: four redirects are followed and the fifth is refused,
  // even to a good URL.
  EXPECT_TRUE(guiUpdateRedirectPolicy("https://cdn.test/a", 4));
  EXPECT_EQ(guiUpdateRedirectPolicy("https://cdn.test/a", 5).error().Message(),
            "too many update download redirects");
  // Each URL breaks one rule: plain HTTP, a user name without a password, an empty host, and a
  // scheme other than HTTPS. The count of 1 is well within bounds, so the URL is what gets
  // refused.
  for (const char* bad : {"http://cdn.test/a", "https://u@cdn.test/a", "https:///a", "ftp://x/a"}) {
    EXPECT_EQ(guiUpdateRedirectPolicy(bad, 1).error().Message(),
              "update download redirect is not a credential-free HTTPS URL")
        << bad;
  }
}

}  // namespace
}  // namespace velto::update
