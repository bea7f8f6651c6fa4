// The desktop program's installer, downloaded on the GUI's behalf into the daemon's cache folder
// and published there only once its size and SHA-256 match the release record. One job at a
// time; its status is what the control API answers.
//
//   auto m = update::NewGUIUpdateDownloadManager({.OutputDir = dir, .host = &host, ...});
//   Result<state::GUIUpdateDownloadStatus> s = m->Start(bg, "1.4.2+317", 320);  // "checking"
//   m->Status();  // ... "downloading", "verifying", then "ready" with local_path
//
// Each job re-checks the release (the host's resolve), takes a verified installer already in the
// folder without downloading, else downloads it over the route the host's selectEgress names,
// retrying what may pass (at most MaxAttempts), with a no-progress watchdog and an overall limit
// that grows with the size. The file is written as a temporary ".part-" file of mode 0600, hashed
// as it arrives, checked, set to 0644 (the user's program must read it) and renamed into place.
// Nothing the download brings is ever run here.
//
// Threads: Start, Status and Cancel are safe from any thread; the job is a coroutine the host's
// spawn starts (on a strand), ending with the context Start was given, with spawn's own context or
// at Cancel, whichever first. The manager outlives its job (the job holds it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "state/results.h"

namespace velto::update {

inline const Error ErrGUIUpdateDownloadInProgress =
    Error::Sentinel("gui update download already in progress");
inline const Error ErrGUIUpdateEgressTransitioning =
    Error::Sentinel("gui update egress is transitioning");
inline const Error ErrGUIUpdateDownloadNoProgress =
    Error::Sentinel("gui update download made no progress");

// A job's failure as the status shows it: a code, the user's text and whether another attempt
// may help (only the retry loop asks). Its error text is the message.
struct GUIUpdateDownloadJobError {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  std::string Error() const { return Message; }
};
// Both texts trimmed.
Error NewGUIUpdateDownloadJobError(std::string_view code, std::string_view message, bool retryable);

struct GUIUpdateDownloadRequest {
  std::string CurrentVersion;      // the GUI's version
  int64_t ExpectedVersionNum = 0;  // the release number the GUI offered
};

struct GUIUpdateResolvedDownload {
  std::string VersionCode;
  int64_t VersionNum = 0;
  std::string FileName;  // a bare file name in the output folder
  state::UpdateArtifact Artifact;
};

// The route of one attempt: "tunnel" or "scoped", and its client.
struct GUIUpdateDownloadEgress {
  std::string Name;
  std::optional<http::Client> Client;
};

// What a job needs from the one who runs the manager: the release, the route, the log and where the
// job runs. The service implements it over its update checks and task group; tests over their
// backend and loop. It must outlive the manager's jobs.
class GUIUpdateDownloadHost {
 public:
  virtual ~GUIUpdateDownloadHost() = default;
  // Which file to fetch: the release re-checked for the request.
  virtual boost::asio::awaitable<Result<GUIUpdateResolvedDownload>> resolve(
      Context ctx, GUIUpdateDownloadRequest req) = 0;
  // The route of one attempt; ErrGUIUpdateEgressTransitioning makes the job wait a retry delay
  // without counting an attempt.
  virtual Result<GUIUpdateDownloadEgress> selectEgress() = 0;
  // Progress and failure lines; none by default.
  virtual void logf(std::string_view line) { (void)line; }
  // Starts the job as a coroutine on a strand, with a context that ends when the job must (the
  // service's task group); false when nothing can start any more.
  virtual bool spawn(std::function<boost::asio::awaitable<void>(Context)> job) = 0;
};

struct GUIUpdateDownloadManagerOptions {
  std::string OutputDir;  // absolute; the daemon's "updates" in its configuration folder
  std::string UserAgent;  // trimmed; none sent when empty
  GUIUpdateDownloadHost* host = nullptr;  // required
  Duration RetryDelay{};   // not above 0: 1 s
  int MaxAttempts = 0;     // not above 0: 3
  Clock* clock = nullptr;  // required: every wait, limit and time stamp
  // The limits; tests shorten none of them, they run on the clock.
  Duration ResolveTimeout = std::chrono::seconds(30);
  Duration ResponseHeaderTimeout = std::chrono::seconds(30);
  Duration NoProgressTimeout = std::chrono::seconds(60);
};

class GUIUpdateDownloadManager : public std::enable_shared_from_this<GUIUpdateDownloadManager> {
 public:
  explicit GUIUpdateDownloadManager(GUIUpdateDownloadManagerOptions opts);
  GUIUpdateDownloadManager(const GUIUpdateDownloadManager&) = delete;
  GUIUpdateDownloadManager& operator=(const GUIUpdateDownloadManager&) = delete;

  // Starts a job for the release: its status ("checking"). While a job runs, the same request
  // gets its status and another one ErrGUIUpdateDownloadInProgress. Every failure comes with
  // the current status in `status_out` when given.
  Result<state::GUIUpdateDownloadStatus> Start(
      const Context& ctx, std::string version, int64_t expected_version_num,
      state::GUIUpdateDownloadStatus* status_out = nullptr);
  state::GUIUpdateDownloadStatus Status() const;
  // An active job goes to "canceling" at once and ends "canceled"; any other state is kept.
  state::GUIUpdateDownloadStatus Cancel();

 private:
  boost::asio::awaitable<void> run(Context ctx, GUIUpdateDownloadRequest req);
  boost::asio::awaitable<velto::Status> downloadWithRetry(const Context& ctx,
                                                          const std::string& final_path,
                                                          const GUIUpdateResolvedDownload& d);
  boost::asio::awaitable<velto::Status> downloadOnce(const Context& ctx, const std::string& egress,
                                                     http::Client client,
                                                     const std::string& final_path,
                                                     std::function<void()> progress,
                                                     const state::UpdateArtifact& a);
  velto::Status finishReady(const Context& ctx, const std::string& final_path,
                            const GUIUpdateResolvedDownload& d);
  void finishError(const Context& ctx, const Error& err);
  void finishLocked(std::string state, std::string code, std::string message);
  void update(const std::function<void(state::GUIUpdateDownloadStatus&)>& change);
  void logf(std::string_view line) const;

  GUIUpdateDownloadManagerOptions opts_;
  Clock& clock_;
  mutable std::mutex mu_;
  GUIUpdateDownloadRequest request_;
  state::GUIUpdateDownloadStatus status_;
  CancelFunc cancel_;  // the current (or last) job's
  bool started_ = false;
};

std::shared_ptr<GUIUpdateDownloadManager> NewGUIUpdateDownloadManager(
    GUIUpdateDownloadManagerOptions opts);

// ---- the pieces, for tests and the fuzz target ----

// (state, code, message) of a job's end.
struct guiUpdateDownloadEnd {
  std::string State, Code, Message;
};
guiUpdateDownloadEnd guiUpdateDownloadErrorDetails(const Context& ctx, const Error& err);
// Trims the texts, lower-cases the digest, and refuses an incomplete or unsafe record.
velto::Status validateGUIUpdateResolvedDownload(GUIUpdateResolvedDownload* d);
// Whether a URL is https with a host and no user information.
bool credentialFreeHTTPSURL(std::string_view url);
// The redirect rule of a download: at most 4 redirects, each to a credential-free https URL.
velto::Status guiUpdateRedirectPolicy(std::string_view next_url, int requests_so_far);
// The overall limit of a download of size bytes: size / 32 KiB + 120 s, within 600 s..7,200 s.
Duration guiUpdateDownloadTimeout(int64_t size_bytes);
// Creates the folder (and its parents) of mode 0755 owned by this process's user: nobody else
// can write into it, every user can read it.
velto::Status prepareGUIUpdateDownloadDir(const std::string& dir);
// Removes every file in dir whose name holds ".part-".
velto::Status removeStaleGUIUpdatePartFiles(const std::string& dir);
// Whether the file at path has the size and SHA-256 (any case); `missing` tells a file that is
// not there from one that is rejected.
velto::Status verifyGUIUpdateFile(const std::string& path, std::string_view sha256, int64_t size,
                                  bool* missing = nullptr);

}  // namespace velto::update
