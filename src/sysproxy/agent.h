// The per-user system-proxy agent: the process that applies the daemon's desired system proxy in
// one user's login session. It checks that it runs as an interactive user, holds the user's
// instance lock, listens for nudges on its socket, fetches the desire from the daemon's control
// API, drives a system-proxy scheduler that writes the user's settings under the writer lock, and
// reports to the daemon every 30 s and after each nudge.
//
//   platform::sysproxy::UserProxyStore settings;   // the process's one, made at its entry
//   Status st = RunSystemProxyUserAgent(ctx, {.Paths = paths, .Version = v, .Log = log,
//                                             .clock = &clock, .store = &settings});
//
// Besides the control API the agent and the daemon share two things: the nudge socket
// "velto-user-agent-<uid>" in the user's runtime folder (one line "reconcile_now [reason]\n",
// read only from this user or root), and two lock files in the user's cache folder's
// "VeltoCLI": "system-proxy-agent.lock" (one agent per user) and "system-proxy.lock" (one writer
// of the user's settings at a time, the command line's and the daemon's repairs included). The
// locks lock byte 0 of the file for the open file, which POSIX record locks of other programs
// see; they are released when the holder ends.
//
// Threads: RunSystemProxyUserAgent blocks until ctx ends. The desired source and the reporter
// may be called from any thread; the pipe hands reasons to one reader.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/api/records.h"
#include "platform/file/file_lock.h"
#include "state/daemon_status.h"
#include "sysproxy/scheduler.h"

namespace velto {
class WorkerGroup;
}
namespace velto::control::client {
class Client;
}
namespace velto::platform::sysproxy {
class UserProxyStore;
}

namespace velto::sysproxy {

// ---- identity ----

struct windowsUserAgentIdentity {
  std::string SID;         // the uid as text
  std::string Username;    // the account name; empty when it cannot be looked up
  std::string RuntimeDir;  // the login session's runtime folder ($XDG_RUNTIME_DIR)
};

// What the identity check reads of a process; userAgentProcessOfThisProcess gives this one's.
struct userAgentProcess {
  uid_t uid = 0;
  std::string runtimeDir;                     // $XDG_RUNTIME_DIR, "" when unset
  std::string loginDefs = "/etc/login.defs";  // UID_MIN, 1000 when unset or unreadable
};
userAgentProcess userAgentProcessOfThisProcess();

// Refuses uid 0 ("system proxy user-agent must run as an interactive user, got LocalSystem"),
// system accounts below UID_MIN ("system proxy user-agent must run as an interactive user, got
// %s" with the account name, else the uid), and a process outside a login session: a runtime
// folder that is not set, not a folder this uid owns, or not mode 0700 ("system proxy user-agent
// must run in an interactive logon session"). Touches no file.
Result<windowsUserAgentIdentity> validateUserAgentIdentity(const userAgentProcess& p);
Result<windowsUserAgentIdentity> validateWindowsUserAgentToken();

// ---- the nudge socket ----

// "velto-user-agent-" and the SID.
std::string userAgentPipeName(std::string_view sid);
// The folder under which the users' runtime folders lie, as the daemon's entry hands it down.
inline constexpr std::string_view kUserRuntimeRoot = "/run/user";
// The socket of a user's agent: in this process's runtime folder for its own SID, else in
// runtime_root/<sid>.
std::string userAgentPipePath(std::string_view runtime_root, std::string_view sid);

// The reason a nudge's bytes carry: the word after "reconcile_now" ("agent-pipe" when there is
// none); nothing when the first word is another.
std::optional<std::string> parseUserAgentNudge(std::string_view line);

class windowsSystemProxyUserAgentPipe {
 public:
  static constexpr size_t kQueue = 16;
  static constexpr size_t kLineBytes = 128;

  ~windowsSystemProxyUserAgentPipe();
  // Stops accepting, waits for the connections under way, and ends the reason queue.
  void Close();
  // The next reason, waiting for one; none once the pipe has closed and the queue is empty.
  std::optional<std::string> Next();
  // For tests: reasons waiting, and connections handled to their end (refused ones included).
  size_t Queued();
  uint64_t Handled();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<windowsSystemProxyUserAgentPipe>>
  startWindowsSystemProxyUserAgentPipe(const Context& ctx, std::string path, uid_t owner,
                                       LogFunc log);
  windowsSystemProxyUserAgentPipe() = default;
  void accept();
  void handle(int fd);

  std::string path_;
  uid_t owner_ = 0;
  LogFunc log_;
  int listen_ = -1;
  struct stopEvent;  // an eventfd that wakes the accept task, shared with the cancel callback
  std::shared_ptr<stopEvent> stop_;
  struct listenerHolder;
  std::unique_ptr<listenerHolder> listener_;
  std::unique_ptr<WorkerGroup> group_;
  CancelRegistration onCancel_;
  std::once_flag closeOnce_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> reasons_;
  bool closed_ = false;
  uint64_t handled_ = 0;
};

// Listens at path (mode 0600) and reads nudges from `owner` and root only; the listener closes
// when ctx ends. Errors: "listen user-agent pipe: %w".
Result<std::unique_ptr<windowsSystemProxyUserAgentPipe>> startWindowsSystemProxyUserAgentPipe(
    const Context& ctx, std::string path, uid_t owner, LogFunc log);

// Connects within 2 s (on top of ctx) and, when the listener is the user `sid` or root (its
// SO_PEERCRED), writes "reconcile_now", a blank and the trimmed reason when there is one, and
// "\n". The connect's or the write's error is returned; a listener of another uid gets nothing:
// "<path> is served by uid N, not by uid M or root".
Status nudgeWindowsSystemProxyUserAgent(const Context& ctx, const std::string& path,
                                        std::string_view sid, std::string_view reason);
// The daemon's nudge of a user's agent, by SID.
using userAgentNudgeFunc =
    std::function<Status(const Context&, const std::string& sid, const std::string& reason)>;
// The real nudge: nudgeWindowsSystemProxyUserAgent on the agent's socket under runtime_root.
userAgentNudgeFunc pipeUserAgentNudge(std::string runtime_root);

// ---- the lock files ----

class windowsSystemProxyFileLock {
 public:
  explicit windowsSystemProxyFileLock(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Held while the guard lives (Unlock releases it earlier). Errors: "open system proxy lock %s:
  // %w", "acquire system proxy lock %s: %w" (a lock held elsewhere: its code is EAGAIN), or,
  // while waiting, ctx's error.
  Result<platform::FileLock> TryLock() const;
  // Waits in 100 ms steps on clock while another holds the lock.
  Result<platform::FileLock> Lock(const Context& ctx, Clock& clock) const;
  // fn under the lock; the lock's error when it cannot be taken.
  Status WithLock(const Context& ctx, Clock& clock,
                  const std::function<Status(const Context&)>& fn) const;

 private:
  Result<platform::FileLock> take(const Context* ctx, Clock* clock) const;
  std::filesystem::path path_;
};

struct windowsSystemProxyUserAgentLocks {
  windowsSystemProxyFileLock instance;
  windowsSystemProxyFileLock writer;
};

// $XDG_CACHE_HOME (else ~/.cache) and "VeltoCLI", made when missing. Errors: "resolve user cache
// dir: %w", "create user-agent state dir: %w".
Result<std::filesystem::path> userAgentStateDir();
// The two locks in dir, or in userAgentStateDir() when dir is empty.
Result<windowsSystemProxyUserAgentLocks> newWindowsSystemProxyUserAgentLocks(
    const std::filesystem::path& dir = {});
bool isLockHeldElsewhere(const Error& err);

// Runs fn while holding the calling user's writer lock (in userAgentStateDir()), waiting for it
// on clock; a missing fn returns at once.
Status withSystemProxyUserAgentWriterLock(const Context& ctx, Clock& clock,
                                          const std::function<Status(const Context&)>& fn);

// ---- the desired source and the reporter ----

using desiredFetchFunc =
    std::function<Result<control::api::SystemProxyDesiredResponse>(const Context&)>;

// The agent's cached view of the daemon's desire: fetched at most every 60 s after a success,
// after 1, 2, 4 ... 60 s after failures, at once after ForceRefresh.
class windowsUserAgentDesiredSource {
 public:
  windowsUserAgentDesiredSource(Clock& clock, desiredFetchFunc fetch)
      : clock_(clock), fetch_(std::move(fetch)) {}
  Result<systemProxySchedulerDesiredState> Desired(const Context& ctx);
  bool ShouldPoll();
  void ForceRefresh();
  VeltoProxyOwnershipHints Hints();
  // ("error", "unknown") after a failed fetch, ("running", the request's text) for a managed
  // desire, else ("idle", "off").
  std::pair<std::string, std::string> Status();
  Duration NextDelay();  // for tests

 private:
  Clock& clock_;
  desiredFetchFunc fetch_;
  std::mutex mu_;
  Duration nextDelay_ = std::chrono::seconds(1);
  std::optional<MonoTime> nextTry_;
  Error lastErr_;
  systemProxySchedulerDesiredState desired_;
  VeltoProxyOwnershipHints hints_;
};

using reportPostFunc =
    std::function<velto::Status(const Context&, const state::SystemProxyAgentStatus&)>;

class windowsSystemProxyUserAgentReporter {
 public:
  struct config {
    Clock* clock = nullptr;
    reportPostFunc post;  // none: nothing is sent
    windowsUserAgentIdentity identity;
    std::function<systemProxySchedulerStatus()> schedulerStatus;  // the scheduler's Status
    windowsUserAgentDesiredSource* source = nullptr;
    // The user's settings, read for the report's "actual"; none: "unknown".
    platform::sysproxy::UserProxyStore* store = nullptr;
    LogFunc log;
    std::string logPath;
    std::string logError;
  };
  explicit windowsSystemProxyUserAgentReporter(config cfg) : cfg_(std::move(cfg)) {}
  state::SystemProxyAgentStatus Status(const Context& ctx);
  velto::Status Report(const Context& ctx);
  // A report every 30 s on the clock, the first 30 s after the call, until ctx ends.
  void Run(const Context& ctx);

 private:
  config cfg_;
};

// ---- the agent ----

// What the agent reaches beyond the user's settings: who it runs as, which settings backend it
// uses, and the daemon it asks for the desire and reports to. This class's own identify and
// settings choice are this process's and the session's backend; controlAPIUserAgentPeer asks the
// daemon over the control API. A test derives from either.
class systemProxyUserAgentPeer {
 public:
  virtual ~systemProxyUserAgentPeer() = default;
  // This process's user, refused for a service account (validateWindowsUserAgentToken).
  virtual Result<windowsUserAgentIdentity> identify();
  // The settings the user's programs read (the desktop's, else the user's settings file), put
  // under `settings`; the backend's name. releaseSettings gives it back when the agent ends.
  virtual Result<std::string> chooseSettings(platform::sysproxy::UserProxyStore& settings);
  virtual void releaseSettings(platform::sysproxy::UserProxyStore& settings);
  virtual Result<control::api::SystemProxyDesiredResponse> fetchDesired(const Context& ctx) = 0;
  virtual velto::Status postReport(const Context& ctx, const state::SystemProxyAgentStatus& r) = 0;
};

// The peer over the daemon's control API at paths.
class controlAPIUserAgentPeer : public systemProxyUserAgentPeer {
 public:
  controlAPIUserAgentPeer(const config::Paths& paths, Clock& clock);
  ~controlAPIUserAgentPeer() override;
  Result<control::api::SystemProxyDesiredResponse> fetchDesired(const Context& ctx) override;
  velto::Status postReport(const Context& ctx, const state::SystemProxyAgentStatus& r) override;

 private:
  std::unique_ptr<control::client::Client> client_;
};

struct SystemProxyUserAgentOptions {
  config::Paths Paths;
  std::string Version;
  LogFunc Log;  // none: discarded
  std::string LogPath;
  std::string LogError;
  Clock* clock = nullptr;  // required
  // Required: the user's settings the agent reads, writes and watches (the process's one store,
  // made at its entry; a test's own), given the session's backend while the agent runs.
  platform::sysproxy::UserProxyStore* store = nullptr;
  // Set by tests only: the lock folder (default userAgentStateDir()) and the peer (default:
  // controlAPIUserAgentPeer over Paths).
  std::filesystem::path stateDir;
  std::shared_ptr<systemProxyUserAgentPeer> peer;
};

// Returns when ctx ends, or at once when another agent of this user runs (after nudging it with
// "second-instance"); an error when the agent cannot start.
Status RunSystemProxyUserAgent(const Context& ctx, SystemProxyUserAgentOptions opts);

}  // namespace velto::sysproxy
