// Starting, stopping and restarting the daemon from the command line. A daemon is up or down
// only as the caller's status probe says: running when the probe succeeds with daemon_state
// "running", gone when it fails. With the system service installed Start starts the service;
// otherwise it launches this executable as "velto daemon", detached in a session of its own,
// reading /dev/null and writing its early output into a start log that Start deletes.
//
//   daemon::InstalledService service = daemon::MachineService(clock);
//   daemon::LifecycleWaits waits{.clock = clock};
//   Result<state::DaemonStatus> st = daemon::Start(ctx, service, exe, probe, waits);
//   Status stopped = daemon::Stop(ctx, service, /*through_service=*/false, shutdown, probe, waits);
//
// Every wait polls on the caller's clock, by default every 50 ms for at most 5 s (LifecycleWaits).
// A cancelled context is not a stopped daemon: the waits return the context's error instead of
// reading the failed probe as "gone".
//
// Threads: everything runs on the caller's thread and blocks it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "state/daemon_status.h"

namespace velto::daemon {

// Asks the daemon for its status; an error means no daemon answers.
using DaemonProbe = std::function<Result<state::DaemonStatus>(const Context&)>;
// Asks the running daemon to end.
using ShutdownRequest = std::function<Status(const Context&)>;

// How long the lifecycle waits for the daemon, and on which clock; tests shorten the waits.
struct LifecycleWaits {
  Clock& clock;
  Duration start = std::chrono::seconds(5);
  Duration stop = std::chrono::seconds(5);
  Duration poll = std::chrono::milliseconds(50);
  // Told the pid of each foreground daemon a start launches (a direct child of this process).
  std::function<void(pid_t)> spawned;
};

// The system service as the lifecycle drives it: MachineService binds this machine's; tests put
// stand-ins in its fields.
struct InstalledService {
  // Whether the service can be opened for status queries (its unit file exists): the command
  // line then treats the installed service as the daemon.
  std::function<bool()> installed;
  // Starts veltod, waits until it runs, then starts the per-user agent.
  std::function<Status(const Context&)> start;
  // Stops veltod and waits until it has stopped.
  std::function<Status(const Context&)> stop;
};
// The systemd unit veltod.service under "/", its waits on `clock` (which must outlive the copies).
InstalledService MachineService(Clock& clock);

Result<state::DaemonStatus> Start(const Context& ctx, const InstalledService& service,
                                  std::string_view exe, const DaemonProbe& probe,
                                  const LifecycleWaits& waits);
Status Stop(const Context& ctx, const InstalledService& service, bool through_service,
            const ShutdownRequest& shutdown, const DaemonProbe& probe, const LifecycleWaits& waits);
Result<state::DaemonStatus> Restart(const Context& ctx, const InstalledService& service,
                                    std::string_view exe, bool through_service,
                                    const ShutdownRequest& shutdown, const DaemonProbe& probe,
                                    const LifecycleWaits& waits);
Status stopManagedDaemon(const Context& ctx, const InstalledService& service, bool through_service,
                         const ShutdownRequest& shutdown);

// "daemon exited before ready", with the exit error wrapped and the trimmed output after it.
Error formatChildExitError(const Error& exit_err, std::string_view output);
// The service manager's restart command for a supervised lifecycle, else empty.
std::string RestartHint(std::string_view lifecycle);

// ---- the detached child ----

// A started foreground daemon and its start log (already unlinked on success of Close).
struct detachedChild {
  pid_t pid = -1;
  int log_fd = -1;
  std::string log_path;
};
// posix_spawn of {exe, "daemon"} in a new session: standard input /dev/null, standard output
// and error a fresh "velto-daemon-start-XXXXXX.log" (0600) in $TMPDIR, no other descriptor.
Result<detachedChild> spawnDetachedDaemon(std::string_view exe);
// The child's exit error when it has ended ("exit status 1", "signal: killed"; none for 0),
// without waiting; nullopt while it runs.
std::optional<Error> childExited(pid_t pid);
// The whole start log as it is now.
std::string readStartLog(const detachedChild& c);
// Closes and deletes the start log (a failed delete is ignored).
void closeStartLog(detachedChild& c);

}  // namespace velto::daemon
