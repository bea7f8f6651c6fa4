// One job's attempts: the retry loop over the chosen route, the no-progress watchdog, and one
// streamed download into a temporary file that is hashed as it arrives and published only once
// its size and digest are right.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "update/download.h"

namespace velto::update {
namespace {

using boost::asio::awaitable;

Error JobError(std::string_view code, std::string_view message, bool retryable = false) {
  return NewGUIUpdateDownloadJobError(code, message, retryable);
}

Error Interrupted() {
  return JobError("network_error", "The update download was interrupted.", true);
}
Error SizeMismatch() {
  return JobError("size_mismatch", "The update package size does not match the release metadata.");
}

// Ends an attempt that made no progress for a while. Touch counts as progress; the one timer
// re-arms itself for what is left of the time-out rather than once per piece of data.
class progressWatchdog : public std::enable_shared_from_this<progressWatchdog> {
 public:
  progressWatchdog(Clock& clock, Duration timeout, std::function<void()> expire)
      : clock_(clock), timeout_(timeout), expire_(std::move(expire)) {}

  void Start() {
    std::lock_guard lk(mu_);
    last_ = clock_.Monotonic();
    armLocked(last_ + timeout_);
  }
  void Touch() {
    std::lock_guard lk(mu_);
    if (!stopped_) last_ = clock_.Monotonic();
  }
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    timer_.Stop();
  }

 private:
  void armLocked(MonoTime at) {
    timer_ = clock_.AtFunc(at, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fire();
    });
  }
  void fire() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      const MonoTime due = last_ + timeout_;
      if (clock_.Monotonic() < due) {
        armLocked(due);
        return;
      }
      stopped_ = true;
    }
    expire_();
  }

  Clock& clock_;
  const Duration timeout_;
  const std::function<void()> expire_;
  std::mutex mu_;
  TimerHandle timer_;
  MonoTime last_{};
  bool stopped_ = false;
};

// The temporary file of one attempt: closed and removed on every way out unless published.
struct partFile {
  std::string path;
  int fd = -1;
  bool published = false;
  ~partFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !published) (void)::unlink(path.c_str());
  }
};

// Creates "<name>.part-<random>" in dir, mode 0600, never over an existing file.
velto::Status CreatePartFile(const std::string& dir, const std::string& name, partFile* f) {
  for (int i = 0; i < 16; ++i) {
    uint8_t suffix[8];
    if (RAND_bytes(suffix, sizeof suffix) != 1) return Fail(Error::New("no random suffix"));
    std::string path =
        (std::filesystem::path(dir) / (name + ".part-" + hex::Encode(suffix))).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      f->path = std::move(path);
      f->fd = fd;
      return {};
    }
    if (errno != EEXIST) break;
  }
  return Fail(Error::New("create part file"));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

awaitable<velto::Status> GUIUpdateDownloadManager::downloadWithRetry(
    const Context& ctx, const std::string& final_path, const GUIUpdateResolvedDownload& d) {
  int failed = 0;
  for (;;) {
    if (ctx.Done()) co_return Fail(ctx.Err());
    Result<GUIUpdateDownloadEgress> egress = opts_.host->selectEgress();
    if (!egress && errors::Is(egress.error(), ErrGUIUpdateEgressTransitioning)) {
      // A connect or disconnect is changing the route: wait for it without counting.
      velto::Status waited = co_await SleepFor(ctx, clock_, opts_.RetryDelay);
      if (!waited) co_return waited;
      continue;
    }
    if (!egress || !egress->Client || unicode::TrimSpace(egress->Name).empty()) {
      co_return Fail(
          JobError("egress_unavailable", "No safe update download route is available.", true));
    }
    const std::string name = unicode::TrimSpace(egress->Name);

    auto [attempt, cancel_attempt] = Context::WithCancelCause(ctx);
    auto watchdog = std::make_shared<progressWatchdog>(
        clock_, opts_.NoProgressTimeout,
        [cancel_attempt] { cancel_attempt(ErrGUIUpdateDownloadNoProgress); });
    watchdog->Start();
    // Named, not temporaries of the awaited call: g++ frees such temporaries twice.
    http::Client client = *egress->Client;
    std::function<void()> touch = [watchdog] { watchdog->Touch(); };
    auto once = downloadOnce(attempt, name, client, final_path, touch, d.Artifact);
    velto::Status st = co_await std::move(once);
    watchdog->Stop();
    if (errors::Is(Cause(attempt), ErrGUIUpdateDownloadNoProgress)) {
      st = Fail(
          JobError("no_progress_timeout", "The update download stopped making progress.", true));
    }
    cancel_attempt(ErrCanceled);
    if (st) co_return st;
    const auto* je = errors::As<GUIUpdateDownloadJobError>(st.error());
    if (je == nullptr || !je->Retryable) co_return st;
    if (++failed >= opts_.MaxAttempts) co_return st;
    logf(Sprintf("gui update download attempt failed egress=%s attempt=%d: %v", name, failed,
                 st.error()));
    velto::Status waited = co_await SleepFor(ctx, clock_, opts_.RetryDelay);
    if (!waited) co_return waited;
  }
}

awaitable<velto::Status> GUIUpdateDownloadManager::downloadOnce(
    const Context& ctx, const std::string& egress, http::Client client,
    const std::string& final_path, std::function<void()> progress, const state::UpdateArtifact& a) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  update([&](state::GUIUpdateDownloadStatus& s) {
    if (s.State != "canceling") s.State = "downloading";
    s.BytesDownloaded = 0;
    s.Egress = egress;
  });

  Result<http::Request> req = http::NewRequest("GET", a.URL);
  if (!req) {
    co_return Fail(JobError("request_failed", "Could not create the update download request."));
  }
  if (!opts_.UserAgent.empty()) req->header.Set("User-Agent", opts_.UserAgent);
  req->check_redirect = guiUpdateRedirectPolicy;
  req->response_header_timeout = opts_.ResponseHeaderTimeout;

  const int64_t size = a.SizeBytes;
  const std::string name = std::filesystem::path(final_path).filename().string();
  partFile part;
  Error refused;  // what the head or the body's handling refused, when it did
  int64_t copied = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);

  req->on_head = [&](const http::Response& head) -> velto::Status {
    if (head.status_code != 200) {
      const bool retry =
          head.status_code == 408 || head.status_code == 429 || head.status_code >= 500;
      refused = JobError("http_error",
                         Sprintf("The update server returned HTTP %d.", head.status_code), retry);
      return Fail(refused);
    }
    // A declared length that is not the release's fails before any file is made.
    if (head.content_length >= 0 && head.content_length != size) {
      refused = SizeMismatch();
      return Fail(refused);
    }
    if (!CreatePartFile(opts_.OutputDir, name, &part)) {
      refused = JobError("create_file_failed", "Could not create the update package file.");
      return Fail(refused);
    }
    if (::fchmod(part.fd, 0600) != 0) {
      refused = JobError("file_permission_failed", "Could not secure the update package file.");
      return Fail(refused);
    }
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      refused = JobError("create_file_failed", "Could not create the update package file.");
      return Fail(refused);
    }
    return {};
  };
  req->body_sink = [&](std::string_view piece) -> velto::Status {
    if (part.fd < 0) {
      refused = JobError("create_file_failed", "Could not create the update package file.");
      return Fail(refused);
    }
    // Read at most one byte past the size: enough to tell a longer body.
    const int64_t room = size + 1 - copied;
    const std::string_view take = piece.substr(
        0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(piece.size()))));
    if (!WriteAll(part.fd, take)) {
      refused = Interrupted();
      return Fail(refused);
    }
    EVP_DigestUpdate(md.get(), take.data(), take.size());
    copied += static_cast<int64_t>(take.size());
    progress();
    const int64_t now = copied;
    update([now](state::GUIUpdateDownloadStatus& s) { s.BytesDownloaded = now; });
    if (copied > size) {
      refused = SizeMismatch();
      return Fail(refused);
    }
    return {};
  };

  Result<http::Response> resp = co_await client.Do(ctx, std::move(*req));
  if (!resp) {
    if (refused) co_return Fail(refused);
    if (ctx.Done()) co_return Fail(ctx.Err());
    co_return Fail(Interrupted());
  }
  if (part.fd < 0) co_return Fail(Interrupted());
  if (copied != size) co_return Fail(SizeMismatch());
  if (ctx.Done()) co_return Fail(ctx.Err());
  update([copied](state::GUIUpdateDownloadStatus& s) {
    if (s.State != "canceling") s.State = "verifying";
    s.BytesDownloaded = copied;
  });

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const std::string got = hex::Encode(std::span<const uint8_t>(digest, len));
  std::string want = unicode::TrimSpace(a.SHA256);
  std::transform(want.begin(), want.end(), want.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (got != want) {
    co_return Fail(JobError("checksum_mismatch",
                            "The update package checksum does not match the release metadata."));
  }
  if (ctx.Done()) co_return Fail(ctx.Err());

  if (::fsync(part.fd) != 0) {
    co_return Fail(JobError("file_sync_failed", "Could not finish writing the update package."));
  }
  // Checked, it becomes readable by everyone: the user's program runs it, the daemon never does.
  if (::fchmod(part.fd, 0644) != 0) {
    co_return Fail(JobError("file_permission_failed", "Could not secure the update package file."));
  }
  const int fd = part.fd;
  part.fd = -1;
  if (::close(fd) != 0) {
    co_return Fail(JobError("file_close_failed", "Could not finish writing the update package."));
  }
  if (ctx.Done()) co_return Fail(ctx.Err());

  (void)::unlink(final_path.c_str());
  if (::rename(part.path.c_str(), final_path.c_str()) != 0) {
    co_return Fail(
        JobError("file_replace_failed", "Could not publish the verified update package."));
  }
  part.published = true;
  if (ctx.Done()) {
    (void)::unlink(final_path.c_str());
    co_return Fail(ctx.Err());
  }
  co_return velto::Status{};
}

}  // namespace velto::update
