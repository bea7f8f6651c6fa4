// The release checks the control API asks for and the automatic schedule.
#include "control/service/update_checks.h"

#include <tuple>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"

namespace velto::control {
namespace {

using boost::asio::awaitable;

// Keeps no state of its own: environment, store and options come with each call, so one instance
// can serve manual, GUI and automatic checks alike.
class backendChecker final : public releaseChecker {
 public:
  awaitable<Result<state::UpdateStatus>> Check(Context ctx, const apiutil::BackendEnv& env,
                                               state::Store* store,
                                               update::CheckOptions opts) override {
    co_return co_await update::CheckWithOptions(std::move(ctx), env, store, std::move(opts));
  }
};

// The update layer's manager behind the service's interface.
class downloadManagerFront final : public updateDownloadManager {
 public:
  explicit downloadManagerFront(std::shared_ptr<update::GUIUpdateDownloadManager> m)
      : m_(std::move(m)) {}
  Result<state::GUIUpdateDownloadStatus> Start(const Context& ctx, std::string version,
                                               int64_t expected_version_num) override {
    return m_->Start(ctx, std::move(version), expected_version_num);
  }
  state::GUIUpdateDownloadStatus Status() override { return m_->Status(); }
  state::GUIUpdateDownloadStatus Cancel() override { return m_->Cancel(); }

 private:
  std::shared_ptr<update::GUIUpdateDownloadManager> m_;
};

// Jobs count as not retryable unless the call says otherwise; in this file only a failed release
// check passes true.
Error JobError(std::string_view code, std::string_view message, bool retryable = false) {
  return update::NewGUIUpdateDownloadJobError(code, message, retryable);
}

}  // namespace

// Picks the download's route from the protocol and the packet status. Protocols other than the two
// packet ones are "scoped" whatever the status says. For those two, the answer is "tunnel" or the
// transitioning error, so a download is refused while the tunnel's routing is unsettled.
Result<std::string> guiUpdateDownloadRoute(std::string_view protocol,
                                           const std::optional<packet::Status>& packet) {
  if (protocol != "veltovpn" && protocol != "wireguard") return std::string("scoped");
  if (!packet || packet->TunnelState != "connected") {
    return Fail(update::ErrGUIUpdateEgressTransitioning);
  }
  const auto& nc = packet->NetworkConfig;
  // A connected tunnel without a network config, or with an inactive one, still counts as
  // "tunnel". Only an active config with no primary routes falls through to the error:
  // "wireguard", connected, active and zero routes is refused, while one route gives "tunnel".
  if (!nc || !nc->Active || !nc->PrimaryRoutes.empty()) return std::string("tunnel");
  return Fail(update::ErrGUIUpdateEgressTransitioning);
}

std::shared_ptr<updateDownloadManager> updateChecks::enableDownloads(std::string dir,
                                                                     std::string user_agent) {
  // The manager gets plain pointers to this object's download host and clock, so both must stay
  // valid for as long as it can use them.
  update::GUIUpdateDownloadManagerOptions o{
      .OutputDir = std::move(dir),
      .UserAgent = std::move(user_agent),
      .host = &download_host_,
      .clock = &clock_,
  };
  downloads_ =
      std::make_shared<downloadManagerFront>(update::NewGUIUpdateDownloadManager(std::move(o)));
  return downloads_;
}

awaitable<Result<update::GUIUpdateResolvedDownload>> updateChecks::downloadHost::resolve(
    Context ctx, update::GUIUpdateDownloadRequest req) {
  return owner_.resolveGUIUpdateDownload(std::move(ctx), std::move(req));
}

Result<update::GUIUpdateDownloadEgress> updateChecks::downloadHost::selectEgress() {
  return owner_.parent_.selectGUIUpdateDownloadEgress();
}

void updateChecks::downloadHost::logf(std::string_view line) {
  owner_.parent_.logUpdate("INFO", line);
}

// The job ends with the service's close (Cancel) as well as with its own context.
bool updateChecks::downloadHost::spawn(std::function<awaitable<void>(Context)> job) {
  // The background context adds no cancellation of its own; spawnWith ties the job to this
  // object's context and to the task group instead.
  return owner_.spawnWith(Context::Background(), std::move(job));
}

// Checks the release again just before a download and turns it into a file to fetch. The tests run
// in order, and the first that fails decides the job's error code. It calls the inner
// checkGUIUpdate, so this check does not pass through the parent's awaitUpdateCheck as the public
// one does.
awaitable<Result<update::GUIUpdateResolvedDownload>> updateChecks::resolveGUIUpdateDownload(
    Context ctx, update::GUIUpdateDownloadRequest req) {
  Result<state::UpdateStatus> s = co_await checkGUIUpdate(std::move(ctx), req.CurrentVersion);
  if (!s) {
    parent_.logUpdate("DEBUG", Sprintf("gui update release recheck failed: %v", s.error()));
    co_return Fail(
        JobError("release_check_failed", "Could not check the latest GUI release.", true));
  }
  if (!s->UpdateAvailable) {
    co_return Fail(JobError("no_update_available", "Velto GUI is already up to date."));
  }
  // The download must be the release the request named. If it expected number 120 and the check
  // now finds 121, the job ends with release_changed rather than fetching something else.
  if (s->Latest.VersionNum != req.ExpectedVersionNum) {
    co_return Fail(
        JobError("release_changed", "The available GUI release changed. Check for updates again."));
  }
  const std::optional<state::UpdateArtifact>& a = s->Latest.Download.RecommendedArtifact;
  // Hash and size must both be present, since the artifact is handed on with them; a blank hash or
  // a size of zero or less stops the job here.
  if (!a || unicode::TrimSpace(a->SHA256).empty() || a->SizeBytes <= 0) {
    co_return Fail(JobError("integrity_metadata_unavailable",
                            "Verified in-app download is not available for this release."));
  }
  // The hash belongs to the artifact's URL, so the recommended link must be the same one apart
  // from surrounding blanks.
  if (unicode::TrimSpace(a->URL) != unicode::TrimSpace(s->Latest.Download.Recommended)) {
    co_return Fail(JobError("invalid_integrity_metadata",
                            "The release download URL does not match its integrity metadata."));
  }
  // The file name is built from the version number, not taken from the URL: number 121 gives
  // VeltoGUI-121.exe.
  co_return update::GUIUpdateResolvedDownload{
      .VersionCode = s->Latest.VersionCode,
      .VersionNum = s->Latest.VersionNum,
      .FileName = Sprintf("VeltoGUI-%d.exe", s->Latest.VersionNum),
      .Artifact = *a,
  };
}

std::shared_ptr<releaseChecker> backendReleaseChecker() {
  return std::make_shared<backendChecker>();
}

// A null checker selects the backend one, so checker_ is set in either case. The context made here
// is the one that spawnWith links every task to.
updateChecks::updateChecks(Clock& clock, Parent& parent, std::shared_ptr<releaseChecker> checker)
    : clock_(clock),
      parent_(parent),
      checker_(checker ? std::move(checker) : backendReleaseChecker()) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

// The state is reloaded only after a successful check, and before the result is logged and
// returned; a failed check returns its error and leaves the loaded state alone.
awaitable<Result<state::UpdateStatus>> updateChecks::CheckUpdate(Context ctx) {
  update::CheckOptions opts{.current_version = parent_.updateDaemonVersion(),
                            .remember_answering_base_url = true};
  Result<state::UpdateStatus> s = co_await parent_.awaitUpdateCheck(
      checker_->Check(ctx, parent_.updateBackendEnv(), parent_.updateStore(), std::move(opts)));
  if (!s) co_return Fail(s.error());
  co_await parent_.reloadUpdateStateAsync();
  parent_.logUpdate(
      "INFO", Sprintf("update check ok platform=%s latest=%s version_num=%d force=%t", s->Platform,
                      s->Latest.VersionCode, s->Latest.VersionNum, s->Latest.IsForceUpgrade));
  co_return s;
}

awaitable<Result<state::UpdateStatus>> updateChecks::CheckGUIUpdate(Context ctx,
                                                                    std::string gui_version) {
  co_return co_await parent_.awaitUpdateCheck(checkGUIUpdate(ctx, std::move(gui_version)));
}

// Shared by the public GUI check and the download's recheck. A blank version is invalid input, and
// a system without a GUI platform name is reported as not implemented; both end before the checker
// is called.
awaitable<Result<state::UpdateStatus>> updateChecks::checkGUIUpdate(Context ctx,
                                                                    std::string gui_version) {
  const std::string version = unicode::TrimSpace(gui_version);
  if (version.empty()) {
    co_return Fail(errors::Errorf("%w: gui version is required", ErrInvalidInput));
  }
  const std::string platform = update::GUIPlatformForGOOS(update::RunningGOOS());
  if (platform.empty()) {
    co_return Fail(errors::Errorf("%w: gui update check is not supported on %s",
                                  ErrControlRouteNotImplemented, update::RunningGOOS()));
  }
  // The GUI's version and platform replace the daemon's, and do_not_persist keeps this answer out
  // of the store, where it would stand beside the daemon's own check.
  update::CheckOptions opts{
      .current_version = version, .platform = platform, .do_not_persist = true};
  Result<state::UpdateStatus> s = co_await checker_->Check(
      std::move(ctx), parent_.updateBackendEnv(), parent_.updateStore(), std::move(opts));
  if (!s) co_return Fail(s.error());
  parent_.logUpdate("INFO", Sprintf("gui update check ok platform=%s latest=%s version_num=%d",
                                    s->Platform, s->Latest.VersionCode, s->Latest.VersionNum));
  co_return s;
}

// Reloads first, so that a check recorded in the store since the last look counts. With no
// recorded check it is due at once. A gap of exactly kDueAfter is due; a recorded time later than
// now gives a negative gap and is not.
bool updateChecks::automaticUpdateCheckDue(Time now) {
  parent_.reloadUpdateState();
  const Time last = parent_.lastUpdateCheckAt();
  if (last.IsZero()) return true;
  return now.Sub(last) >= kDueAfter;
}

// Runs the body as a parent task under a context that three sources can end. The lambda is itself
// a coroutine and reads its captures through the closure, so spawnUpdateTask must keep the closure
// until the task has finished. The result is the parent's own: false means the body was not
// accepted.
bool updateChecks::spawnWith(const Context& outer, std::function<awaitable<void>(Context)> body) {
  return parent_.spawnUpdateTask(
      [outer, mine = ctx_, body = std::move(body)](Context task) -> awaitable<void> {
        // Ends with the task group, at Cancel or with the caller's context.
        auto [ctx, cancel] = Context::WithCancel(task);
        // Both registrations are locals of the coroutine, so they stay in force while the body is
        // suspended and go when it ends.
        CancelRegistration reg = outer.OnCancel([cancel] { cancel(); });
        CancelRegistration closing = mine.OnCancel([cancel] { cancel(); });
        co_await body(ctx);
        cancel();
      });
}

// Tests whether a check is due before spawning, to avoid a pointless task;
// runAutomaticUpdateCheckIfDue tests again after the delay, because another check may have been
// recorded meanwhile.
void updateChecks::StartupUpdateCheck(const Context& ctx) {
  if (!automaticUpdateCheckDue(clock_.Now())) return;
  (void)spawnWith(ctx, [this](Context c) { return startupCheck(std::move(c)); });
}

awaitable<void> updateChecks::startupCheck(Context ctx) {
  Status slept = co_await SleepFor(ctx, clock_, kStartupDelay);
  if (!slept) co_return;
  (void)co_await runAutomaticUpdateCheckIfDue(ctx, "startup", /*background=*/false);
}

void updateChecks::RunUpdateCheckLoop(const Context& ctx) {
  (void)spawnWith(ctx, [this](Context c) { return loop(std::move(c)); });
}

awaitable<void> updateChecks::loop(Context ctx) {
  // A ticker: each tick is due a period after the one before, whatever the checks took.
  MonoTime next = clock_.Monotonic() + kLoopPeriod;
  for (;;) {
    Status slept = co_await SleepFor(ctx, clock_, next - clock_.Monotonic());
    if (!slept) co_return;
    // Moves on from the planned tick, not from the present time, so delays don't add up. With a
    // period of 60 minutes, say, a tick that wakes at minute 61 sets the next to 120 and waits 59.
    next += kLoopPeriod;
    (void)co_await runAutomaticUpdateCheckIfDue(ctx, "periodic", /*background=*/true);
  }
}

// True means that a check was started or awaited, not that it succeeded: the foreground path
// returns true even if the check failed or gave way to a running one. In the background it returns
// whether the task was accepted.
awaitable<bool> updateChecks::runAutomaticUpdateCheckIfDue(Context ctx, std::string reason,
                                                           bool background) {
  if (!automaticUpdateCheckDue(clock_.Now())) co_return false;
  if (background) {
    co_return spawnWith(
        ctx, [this, reason](Context c) { return runAutomaticUpdateCheck(std::move(c), reason); });
  }
  co_await runAutomaticUpdateCheck(std::move(ctx), std::move(reason));
  co_return true;
}

awaitable<void> updateChecks::runAutomaticUpdateCheck(Context ctx, std::string reason) {
  // The running check covers this one.
  bool idle = false;
  // Exactly one automatic check can move the flag from false to true. The guard is declared after
  // this test, so a call that gives way never clears the flag of the one that holds it; the holder
  // clears it on every way out.
  if (!running_.compare_exchange_strong(idle, true)) co_return;
  struct clearFlag {
    std::atomic<bool>& flag;
    ~clearFlag() { flag.store(false); }
  } clear{running_};
  const std::string why = unicode::TrimSpace(reason);
  auto [limited, cancel] = Context::WithTimeout(ctx, kAutomaticLimit, clock_);
  update::CheckOptions opts{.current_version = parent_.updateDaemonVersion()};
  Result<state::UpdateStatus> s = co_await checker_->Check(limited, parent_.updateBackendEnv(),
                                                           parent_.updateStore(), std::move(opts));
  // Must be read before cancel(), which would end the context itself and make a finished check
  // look cut short.
  const Error limit_err = limited.Err();
  cancel();
  if (!s) {
    // Cut short: the context's own error says why, whatever the check made of it.
    const Error err = limit_err ? limit_err : s.error();
    parent_.logUpdate("DEBUG", Sprintf("automatic update check failed reason=%s: %v", why, err));
    co_return;
  }
  // Brings in what the check stored, so that the parent's state matches it before success is
  // logged.
  parent_.reloadUpdateState();
  parent_.logUpdate(
      "INFO", Sprintf("automatic update check ok reason=%s platform=%s latest=%s version_num=%d "
                      "force=%t",
                      why, s->Platform, s->Latest.VersionCode, s->Latest.VersionNum,
                      s->Latest.IsForceUpgrade));
}

}  // namespace velto::control
