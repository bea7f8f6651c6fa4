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

// One attempt's temporary file "<name>.part-<random>" (mode 0600, never over an existing file),
// fed by the reply as it arrives and hashed as it is written; closed and removed on every way out
// unless published. What it refused is kept, since the HTTP client reports it only as the cause
// of its own error.
class partDownload {
 public:
  partDownload(std::string dir, std::string name, int64_t size)
      : dir_(std::move(dir)), name_(std::move(name)), size_(size) {}
  partDownload(const partDownload&) = delete;
  partDownload& operator=(const partDownload&) = delete;
  ~partDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !published_) (void)::unlink(path_.c_str());
  }

  const Error& refused() const { return refused_; }
  int64_t copied() const { return copied_; }

  // The reply's head: a refusal, a declared length that is not the release's (before any file
  // is made), else the file made and the hash begun.
  velto::Status head(const http::Response& h) {
    if (h.status_code != 200) {
      const bool retry = h.status_code == 408 || h.status_code == 429 || h.status_code >= 500;
      return refuse(
          JobError("http_error", Sprintf("The update server returned HTTP %d.", h.status_code),
                   retry));
    }
    if (h.content_length >= 0 && h.content_length != size_) return refuse(SizeMismatch());
    if (!create()) {
      return refuse(JobError("create_file_failed", "Could not create the update package file."));
    }
    if (::fchmod(fd_, 0600) != 0) {
      return refuse(
          JobError("file_permission_failed", "Could not secure the update package file."));
    }
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
      return refuse(JobError("create_file_failed", "Could not create the update package file."));
    }
    return {};
  }

  // A piece of the body, written and hashed; at most one byte past the size is taken, enough to
  // tell a longer body (which oversize() then refuses).
  velto::Status write(std::string_view piece) {
    if (fd_ < 0) {
      return refuse(JobError("create_file_failed", "Could not create the update package file."));
    }
    const int64_t room = size_ + 1 - copied_;
    const std::string_view take = piece.substr(
        0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(piece.size()))));
    if (!WriteAll(fd_, take)) return refuse(Interrupted());
    EVP_DigestUpdate(md_.get(), take.data(), take.size());
    copied_ += static_cast<int64_t>(take.size());
    return {};
  }
  velto::Status oversize() { return copied_ > size_ ? refuse(SizeMismatch()) : velto::Status{}; }

  // Once the reply has ended: all of it came, and no more.
  velto::Status complete() const {
    if (fd_ < 0) return Fail(Interrupted());
    if (copied_ != size_) return Fail(SizeMismatch());
    return {};
  }
  // The digest against the release's (any case).
  velto::Status verify(std::string_view sha256) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), digest, &len);
    const std::string got = hex::Encode(std::span<const uint8_t>(digest, len));
    std::string want = unicode::TrimSpace(sha256);
    std::transform(want.begin(), want.end(), want.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (got != want) {
      return Fail(JobError("checksum_mismatch",
                           "The update package checksum does not match the release metadata."));
    }
    return {};
  }

  // The checked file on disk, readable by everyone (the user's program runs it, the daemon never
  // does), and closed.
  velto::Status seal() {
    if (::fsync(fd_) != 0) {
      return Fail(JobError("file_sync_failed", "Could not finish writing the update package."));
    }
    if (::fchmod(fd_, 0644) != 0) {
      return Fail(JobError("file_permission_failed", "Could not secure the update package file."));
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return Fail(JobError("file_close_failed", "Could not finish writing the update package."));
    }
    return {};
  }

  // Renamed over whatever was at final_path.
  velto::Status publish(const std::string& final_path) {
    (void)::unlink(final_path.c_str());
    if (::rename(path_.c_str(), final_path.c_str()) != 0) {
      return Fail(
          JobError("file_replace_failed", "Could not publish the verified update package."));
    }
    published_ = true;
    return {};
  }

 private:
  velto::Status refuse(Error e) {
    refused_ = e;
    return Fail(std::move(e));
  }
  bool create() {
    for (int i = 0; i < 16; ++i) {
      uint8_t suffix[8];
      if (RAND_bytes(suffix, sizeof suffix) != 1) return false;
      std::string path =
          (std::filesystem::path(dir_) / (name_ + ".part-" + hex::Encode(suffix))).string();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        path_ = std::move(path);
        fd_ = fd;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  const std::string dir_, name_;
  const int64_t size_;
  std::string path_;
  int fd_ = -1;
  bool published_ = false;
  int64_t copied_ = 0;
  Error refused_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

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

  partDownload part(opts_.OutputDir, std::filesystem::path(final_path).filename().string(),
                    a.SizeBytes);
  req->on_head = [&part](const http::Response& head) { return part.head(head); };
  req->body_sink = [&](std::string_view piece) -> velto::Status {
    if (velto::Status st = part.write(piece); !st) return st;
    progress();
    update([now = part.copied()](state::GUIUpdateDownloadStatus& s) { s.BytesDownloaded = now; });
    return part.oversize();
  };
  Result<http::Response> resp = co_await client.Do(ctx, std::move(*req));
  if (!resp) {
    if (part.refused()) co_return Fail(part.refused());
    if (ctx.Done()) co_return Fail(ctx.Err());
    co_return Fail(Interrupted());
  }
  if (velto::Status st = part.complete(); !st) co_return st;
  if (ctx.Done()) co_return Fail(ctx.Err());
  update([copied = part.copied()](state::GUIUpdateDownloadStatus& s) {
    if (s.State != "canceling") s.State = "verifying";
    s.BytesDownloaded = copied;
  });
  if (velto::Status st = part.verify(a.SHA256); !st) co_return st;
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (velto::Status st = part.seal(); !st) co_return st;
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (velto::Status st = part.publish(final_path); !st) co_return st;
  if (ctx.Done()) {
    (void)::unlink(final_path.c_str());
    co_return Fail(ctx.Err());
  }
  co_return velto::Status{};
}

}  // namespace velto::update
