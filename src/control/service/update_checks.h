// The daemon's release checks: the two checks the control API asks for (the daemon's own release,
// persisted, and the desktop program's, only returned) and the automatic schedule (a start-up
// check 30 s after start and an hourly tick, each only when the stored check is a day old, never
// two at once, each cut at 20 s).
//
//   updateChecks u(clock, parent, checker);
//   u.StartupUpdateCheck(bg);  u.RunUpdateCheckLoop(bg);  // at start; both return at once
//   Result<state::UpdateStatus> s = co_await u.CheckUpdate(ctx);
//
// Owns: the single-flight flag of the automatic checks (an atomic; no lock). The checks
// themselves share only the store, whose locked update serialises their writes.
// Callbacks (Parent): the backend environment, the store and the daemon's version; the state's
// reload and the stored check time (the parent takes the service's state lock for it, so no
// caller holds that lock); a backend call awaited on the pool; a counted coroutine of the
// service's task group; the log.
//
// Threads: CheckUpdate and CheckGUIUpdate are coroutines on the pool (a request's); the
// schedule's waits and checks are coroutines on the pool in the service's task group, ending
// with the context they were started with or at Cancel (the service's close), whichever first.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apiutil/backend_env.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/packet.h"
#include "state/results.h"
#include "control/service/service_options.h"
#include "update/download.h"
#include "update/update.h"

namespace velto::state {
class Store;
}

namespace velto::control {

// The route of an installer download for the running runtime: "tunnel" for a packet runtime
// ("veltovpn", "wireguard") whose controller reports the tunnel connected with primary routes or
// no active network configuration, "scoped" for any other runtime or none, else
// update::ErrGUIUpdateEgressTransitioning (also without a controller status for a packet runtime).
Result<std::string> guiUpdateDownloadRoute(std::string_view protocol,
                                           const std::optional<packet::Status>& packet);

// The release check the service runs; the daemon's is update::CheckWithOptions, a test scripts
// its own.
class releaseChecker {
 public:
  virtual ~releaseChecker() = default;
  virtual boost::asio::awaitable<Result<state::UpdateStatus>> Check(Context ctx,
                                                                    const apiutil::BackendEnv& env,
                                                                    state::Store* store,
                                                                    update::CheckOptions opts) = 0;
};
std::shared_ptr<releaseChecker> backendReleaseChecker();

class updateChecks {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual const apiutil::BackendEnv& updateBackendEnv() = 0;
    virtual state::Store* updateStore() = 0;
    virtual std::string updateDaemonVersion() = 0;
    // Reloads the service's state from the store, best effort; the awaited form reads the store
    // on the pool's blocking side.
    virtual void reloadUpdateState() = 0;
    virtual boost::asio::awaitable<void> reloadUpdateStateAsync() = 0;
    // The stored check's time, read under the service's state read lock.
    virtual Time lastUpdateCheckAt() = 0;
    // Runs the check on the pool as one of the service's backend calls; ErrCanceled once the
    // service closes.
    virtual boost::asio::awaitable<Result<state::UpdateStatus>> awaitUpdateCheck(
        boost::asio::awaitable<Result<state::UpdateStatus>> check) = 0;
    // Starts body(task context) as a counted coroutine of the service's task group; false
    // (nothing started) once the service closes.
    virtual bool spawnUpdateTask(std::function<boost::asio::awaitable<void>(Context)> body) = 0;
    virtual void logUpdate(std::string_view level, std::string_view message) = 0;
    // The route of one installer download attempt (guiUpdateDownloadRoute decides it from the
    // running runtime); update::ErrGUIUpdateEgressTransitioning while a connect, disconnect or
    // mode change runs or a packet runtime is not settled.
    virtual Result<update::GUIUpdateDownloadEgress> selectGUIUpdateDownloadEgress() = 0;
  };

  static constexpr Duration kStartupDelay = std::chrono::seconds(30);
  static constexpr Duration kLoopPeriod = std::chrono::hours(1);
  static constexpr Duration kDueAfter = std::chrono::hours(24);
  static constexpr Duration kAutomaticLimit = std::chrono::seconds(20);

  updateChecks(Clock& clock, Parent& parent, std::shared_ptr<releaseChecker> checker);
  updateChecks(const updateChecks&) = delete;
  updateChecks& operator=(const updateChecks&) = delete;

  // The daemon's own release, persisted, the answering base URL remembered; logged at "INFO".
  boost::asio::awaitable<Result<state::UpdateStatus>> CheckUpdate(Context ctx);
  // The desktop program's release for its version, not persisted; logged at "INFO".
  boost::asio::awaitable<Result<state::UpdateStatus>> CheckGUIUpdate(Context ctx,
                                                                     std::string gui_version);
  boost::asio::awaitable<Result<state::UpdateStatus>> checkGUIUpdate(Context ctx,
                                                                     std::string gui_version);

  // When a check is due now: one 30 s after this call (or none when ctx ends first). Returns at
  // once.
  void StartupUpdateCheck(const Context& ctx);
  // An hourly tick (the first an hour from now) that starts a due check beside itself, until ctx
  // ends. Returns at once.
  void RunUpdateCheckLoop(const Context& ctx);
  // No stored check, or the stored one at least 24 h old.
  bool automaticUpdateCheckDue(Time now);
  // Whether an automatic check runs now.
  bool automaticUpdateCheckRunning() const { return running_.load(); }
  // At close: ends the schedule's waits and checks and the installer download's job (the service
  // then waits for its task group).
  void Cancel() { cancel_(); }

  // The desktop installer's download manager over the cache folder dir, its job a task of the
  // service's group; it replaces the one made before. What downloads() then answers.
  std::shared_ptr<updateDownloadManager> enableDownloads(std::string dir, std::string user_agent);
  std::shared_ptr<updateDownloadManager> downloads() const { return downloads_; }
  // The download's release, re-checked for the GUI's request: the release it offered, with an
  // artifact the download can verify, as "VeltoGUI-<number>.exe".
  boost::asio::awaitable<Result<update::GUIUpdateResolvedDownload>> resolveGUIUpdateDownload(
      Context ctx, update::GUIUpdateDownloadRequest req);

 private:
  boost::asio::awaitable<void> startupCheck(Context ctx);
  boost::asio::awaitable<void> loop(Context ctx);
  // Starts the check (in a task of its own, or awaited) when one is due; whether it started.
  boost::asio::awaitable<bool> runAutomaticUpdateCheckIfDue(Context ctx, std::string reason,
                                                            bool background);
  boost::asio::awaitable<void> runAutomaticUpdateCheck(Context ctx, std::string reason);
  // Starts body(ctx) as a task that also ends with ctx.
  bool spawnWith(const Context& ctx, std::function<boost::asio::awaitable<void>(Context)> body);

  // The download manager's host: the release re-check, the parent's route and log, and the job as
  // a task of the service's group that also ends at Cancel.
  class downloadHost final : public update::GUIUpdateDownloadHost {
   public:
    explicit downloadHost(updateChecks& owner) : owner_(owner) {}
    boost::asio::awaitable<Result<update::GUIUpdateResolvedDownload>> resolve(
        Context ctx, update::GUIUpdateDownloadRequest req) override;
    Result<update::GUIUpdateDownloadEgress> selectEgress() override;
    void logf(std::string_view line) override;
    bool spawn(std::function<boost::asio::awaitable<void>(Context)> job) override;

   private:
    updateChecks& owner_;
  };

  Clock& clock_;
  Parent& parent_;
  downloadHost download_host_{*this};  // before downloads_: it outlives the manager
  std::shared_ptr<updateDownloadManager> downloads_;
  const std::shared_ptr<releaseChecker> checker_;
  std::atomic<bool> running_{false};
  // The parent of every task's context; ended by Cancel.
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace velto::control
