// The download manager: one job at a time, its state machine and the job's course from the
// release's re-check to the published installer.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "base/unicode.h"
#include "update/download.h"

namespace velto::update {
namespace {

using boost::asio::awaitable;

// Carries one installer download at a time from request to final status. Start records the job
// under mu_ and hands run to the host, which resolves the release, reuses a verified cached file
// or downloads a new one, and ends in finishReady or finishError. Other threads see progress only
// through status_, so it is read and written under mu_ once the manager is built. Cancel marks the
// state "canceling" before it ends the job's context, and both finishers look for that mark, so a
// canceled job cannot end as "ready" or "failed".
bool Active(std::string_view state) {
  return state == "checking" || state == "downloading" || state == "verifying" ||
         state == "canceling";
}

constexpr std::string_view kCanceledMessage = "The update download was canceled.";

}  // namespace

std::shared_ptr<GUIUpdateDownloadManager> NewGUIUpdateDownloadManager(
    GUIUpdateDownloadManagerOptions opts) {
  return std::make_shared<GUIUpdateDownloadManager>(std::move(opts));
}

// clock_ is bound from opts_.clock during initialization, so opts_ must stay declared before
// clock_ in the class.
GUIUpdateDownloadManager::GUIUpdateDownloadManager(GUIUpdateDownloadManagerOptions opts)
    : opts_(std::move(opts)), clock_(*opts_.clock) {
  if (opts_.RetryDelay <= Duration::zero()) opts_.RetryDelay = std::chrono::seconds(1);
  if (opts_.MaxAttempts <= 0) opts_.MaxAttempts = 3;
  opts_.UserAgent = unicode::TrimSpace(opts_.UserAgent);
  status_.State = "idle";
  // A relative folder is left untouched here and refused later by Start. Failures below are only
  // logged, because run repeats both steps and then reports them as "prepare_cache_failed".
  if (std::filesystem::path(opts_.OutputDir).is_absolute()) {
    // The type is written velto::Status because inside the class the plain name means the member
    // function Status().
    if (velto::Status st = prepareGUIUpdateDownloadDir(opts_.OutputDir); !st) {
      logf(Sprintf("gui update cache startup prepare failed: %v", st.error()));
    } else if (velto::Status rm = removeStaleGUIUpdatePartFiles(opts_.OutputDir); !rm) {
      logf(Sprintf("gui update cache startup cleanup failed: %v", rm.error()));
    }
  }
}

void GUIUpdateDownloadManager::logf(std::string_view line) const {
  if (opts_.host != nullptr) opts_.host->logf(line);
}

Result<state::GUIUpdateDownloadStatus> GUIUpdateDownloadManager::Start(
    const Context& ctx, std::string version_in, int64_t expected_version_num,
    state::GUIUpdateDownloadStatus* status_out) {
  // Takes mu_ through Status(), so it must not be called while the lock is held; the busy branch
  // below copies status_ directly for that reason.
  auto refuse = [&](Error err) -> Result<state::GUIUpdateDownloadStatus> {
    if (status_out != nullptr) *status_out = Status();
    return Fail(std::move(err));
  };
  const std::string version = unicode::TrimSpace(version_in);
  if (version.empty()) return refuse(Error::New("gui version is required"));
  if (expected_version_num <= 0) {
    return refuse(Error::New("expected GUI version number must be positive"));
  }
  if (opts_.host == nullptr) {
    return refuse(Error::New("gui update download manager is not configured"));
  }
  if (!std::filesystem::path(opts_.OutputDir).is_absolute()) {
    return refuse(Error::New("gui update output directory must be absolute"));
  }

  GUIUpdateDownloadRequest req{.CurrentVersion = version,
                               .ExpectedVersionNum = expected_version_num};
  Context job;
  CancelFunc cancel;
  state::GUIUpdateDownloadStatus started;
  {
    std::lock_guard lk(mu_);
    if (Active(status_.State)) {
      // "canceling" still counts as active, so repeating the request then returns the "canceling"
      // status and starts no new job. The version compared is the trimmed one: " 1.4.2 " matches a
      // running "1.4.2".
      if (request_.CurrentVersion == version &&
          request_.ExpectedVersionNum == expected_version_num) {
        return status_;
      }
      if (status_out != nullptr) *status_out = status_;
      return Fail(ErrGUIUpdateDownloadInProgress);
    }
    std::tie(job, cancel) = Context::WithCancel(ctx);
    request_ = req;
    cancel_ = cancel;
    started_ = true;
    const Time now = clock_.Now();
    // Assigning a whole new status resets every field not named here, so no error, path or byte
    // count of the previous job shows in this one.
    status_ = {.State = "checking", .CurrentVersion = version, .StartedAt = now, .UpdatedAt = now};
    started = status_;
  }
  const bool spawned = opts_.host->spawn(
      [self = shared_from_this(), job, cancel, req](Context task) -> awaitable<void> {
        // The job also ends with the task that carries it (the service closing).
        CancelRegistration closing = task.OnCancel([cancel] { cancel(); });
        co_await self->run(job, req);
        cancel();
      });
  // The state is already "checking" and no coroutine will ever finish it. Ending it here as
  // "canceled" lets a later Start through, and refuse then hands out that final status.
  if (!spawned) {
    cancel();
    finishError(job, ErrCanceled);
    return refuse(Error::New("gui update downloads are no longer accepted"));
  }
  return started;
}

state::GUIUpdateDownloadStatus GUIUpdateDownloadManager::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

state::GUIUpdateDownloadStatus GUIUpdateDownloadManager::Cancel() {
  state::GUIUpdateDownloadStatus copy;
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    if (started_ && Active(status_.State)) {
      status_.State = "canceling";
      status_.LocalPath.clear();
      status_.UpdatedAt = clock_.Now();
    }
    copy = status_;
    cancel = cancel_;
  }
  // Called with mu_ released, so code set off by the cancellation can take the lock. Before the
  // first job cancel_ has no function in it, and the state test keeps it from being called.
  if (Active(copy.State)) cancel();
  return copy;
}

void GUIUpdateDownloadManager::update(
    const std::function<void(state::GUIUpdateDownloadStatus&)>& change) {
  std::lock_guard lk(mu_);
  // The change runs with mu_ held and must not call Status, Cancel or anything else that locks it.
  change(status_);
  status_.UpdatedAt = clock_.Now();
}

awaitable<void> GUIUpdateDownloadManager::run(Context ctx, GUIUpdateDownloadRequest req) {
  Result<GUIUpdateResolvedDownload> resolved = Fail(Error::New("release metadata is missing"));
  {
    auto [rctx, rcancel] = Context::WithTimeout(ctx, opts_.ResolveTimeout, clock_);
    // The call and its by-value arguments stay outside the awaited expression.
    auto resolving = opts_.host->resolve(rctx, req);
    resolved = co_await std::move(resolving);
    rcancel();
  }
  if (!resolved) {
    // The job's context is passed, not the resolve one, so running out of ResolveTimeout shows as
    // "timeout" only when the error itself carries ErrDeadlineExceeded.
    finishError(ctx, resolved.error());
    co_return;
  }
  GUIUpdateResolvedDownload d = std::move(*resolved);
  if (velto::Status valid = validateGUIUpdateResolvedDownload(&d); !valid) {
    finishError(ctx, NewGUIUpdateDownloadJobError("invalid_integrity_metadata",
                                                  valid.error().Message(), false));
    co_return;
  }
  // The host may return a release even though the job was canceled meanwhile; this stops before
  // the folder is touched.
  if (ctx.Done()) {
    finishError(ctx, ctx.Err());
    co_return;
  }
  update([&](state::GUIUpdateDownloadStatus& s) {
    s.VersionCode = d.VersionCode;
    s.VersionNum = d.VersionNum;
    s.BytesTotal = d.Artifact.SizeBytes;
  });
  if (velto::Status st = prepareGUIUpdateDownloadDir(opts_.OutputDir); !st) {
    logf(Sprintf("gui update cache prepare failed: %v", st.error()));
    finishError(ctx, NewGUIUpdateDownloadJobError("prepare_cache_failed",
                                                  "Could not prepare the update cache.", false));
    co_return;
  }
  // Part files can be removed without harming a running download: only one job is active, and it
  // has not created its own yet.
  if (velto::Status st = removeStaleGUIUpdatePartFiles(opts_.OutputDir); !st) {
    logf(Sprintf("gui update cache cleanup failed: %v", st.error()));
    finishError(ctx, NewGUIUpdateDownloadJobError("prepare_cache_failed",
                                                  "Could not clean the update cache.", false));
    co_return;
  }

  const std::string final_path = (std::filesystem::path(opts_.OutputDir) / d.FileName).string();
  bool missing = false;
  velto::Status cached =
      verifyGUIUpdateFile(final_path, d.Artifact.SHA256, d.Artifact.SizeBytes, &missing);
  if (cached) {
    // Goes from "checking" straight to "ready", with the full size as bytes downloaded although
    // nothing was transferred. If a cancel wins, the verified file stays for the next job.
    if (velto::Status ready = finishReady(ctx, final_path, d); !ready)
      finishError(ctx, ready.error());
    co_return;
  }
  // A missing file is the ordinary case and is not logged. The name is cleared either way, so a
  // rejected installer does not remain there if the download fails.
  if (!missing) logf(Sprintf("gui update cached installer rejected: %v", cached.error()));
  (void)::unlink(final_path.c_str());

  // One limit spans all attempts and the delays between them; a retry does not restart it.
  auto [dctx, dcancel] =
      Context::WithTimeout(ctx, guiUpdateDownloadTimeout(d.Artifact.SizeBytes), clock_);
  CancelOnExit release{dcancel};
  velto::Status downloaded = co_await downloadWithRetry(dctx, final_path, d);
  if (!downloaded) {
    finishError(dctx, downloaded.error());
    co_return;
  }
  if (velto::Status ready = finishReady(dctx, final_path, d); !ready) {
    // The download has already been renamed into place when finishReady refuses, so the file is
    // taken away again. ENOENT means it is already gone.
    if (::unlink(final_path.c_str()) != 0 && errno != ENOENT) {
      logf(Sprintf("gui update uncommitted installer cleanup failed: %v",
                   Error::FromCode(std::error_code(errno, std::system_category()), final_path)));
    }
    finishError(dctx, ready.error());
  }
}

guiUpdateDownloadEnd guiUpdateDownloadErrorDetails(const Context& ctx, const Error& err) {
  const Error ctx_err = ctx.Err();
  // The context is asked as well as the error, and before the job error's own code: a
  // "network_error" returned after the overall limit ran out is reported as "timeout".
  // Cancellation comes first and wins over both.
  if (errors::Is(err, ErrCanceled) || errors::Is(ctx_err, ErrCanceled)) {
    return {"canceled", "canceled", std::string(kCanceledMessage)};
  }
  if (errors::Is(err, ErrDeadlineExceeded) || errors::Is(ctx_err, ErrDeadlineExceeded)) {
    return {"failed", "timeout", "The update download timed out."};
  }
  if (const auto* je = errors::As<GUIUpdateDownloadJobError>(err)) {
    std::string code = unicode::TrimSpace(je->Code);
    std::string message = unicode::TrimSpace(je->Message);
    return {"failed", code.empty() ? "download_failed" : code,
            message.empty() ? "Could not download the update." : message};
  }
  return {"failed", "download_failed", "Could not download the update."};
}

void GUIUpdateDownloadManager::finishError(const Context& ctx, const Error& err) {
  guiUpdateDownloadEnd end = guiUpdateDownloadErrorDetails(ctx, err);
  {
    std::lock_guard lk(mu_);
    // Covers an attempt that fails by itself just after Cancel: an HTTP error then still ends as
    // "canceled" and is not logged as a failure.
    if (status_.State == "canceling") end = {"canceled", "canceled", std::string(kCanceledMessage)};
    finishLocked(end.State, end.Code, end.Message);
  }
  if (end.State == "failed") logf(Sprintf("gui update download failed code=%s", end.Code));
}

// The caller holds mu_. Version and byte counts are kept, so a failed status still shows how far
// the job got.
void GUIUpdateDownloadManager::finishLocked(std::string state, std::string code,
                                            std::string message) {
  status_.State = std::move(state);
  status_.LocalPath.clear();
  status_.ErrorCode = std::move(code);
  status_.ErrorMessage = std::move(message);
  status_.UpdatedAt = clock_.Now();
}

velto::Status GUIUpdateDownloadManager::finishReady(const Context& ctx,
                                                    const std::string& final_path,
                                                    const GUIUpdateResolvedDownload& d) {
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock Cancel uses, which settles the race: a Cancel that came first is
    // honored here, and one that comes later finds "ready" and changes nothing.
    if (status_.State == "canceling") return Fail(ErrCanceled);
    if (ctx.Done()) return Fail(ctx.Err());
    status_.State = "ready";
    status_.VersionCode = unicode::TrimSpace(d.VersionCode);
    status_.VersionNum = d.VersionNum;
    status_.BytesDownloaded = d.Artifact.SizeBytes;
    status_.BytesTotal = d.Artifact.SizeBytes;
    status_.LocalPath = final_path;
    status_.ErrorCode.clear();
    status_.ErrorMessage.clear();
    status_.UpdatedAt = clock_.Now();
  }
  logf(Sprintf("gui update download ready version=%s version_num=%d bytes=%d",
               unicode::TrimSpace(d.VersionCode), d.VersionNum, d.Artifact.SizeBytes));
  return {};
}

}  // namespace velto::update
