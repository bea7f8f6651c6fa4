// How the service recovery runs its helper: as the user (the shell reading the helper's text on
// its standard input) or through pkexec (only the installed, root-owned helper, never text of
// ours: polkit's action for that one file asks an administrator). One run is one process,
// waited for to its end on a launcher thread that its owner's RecoveryLaunchers keeps, so that
// the worker can stop waiting while the helper finishes.
//
//   RecoveryLaunchers launchers(runner);   // a member of the worker, after the runner's pointer
//   RecoveryProcessRequest r{.program = "/usr/bin/pkexec", .arguments = {helper, "0", ...},
//                            .elevate = true};
//   std::future<uint32_t> f = r.result.get_future();
//   if (!launchers.start(std::move(r))) ...;   // no thread
//
// Every launcher is joined: one whose run has ended when the next run starts, the rest when the
// launchers are destroyed, which first asks each run to stop. The spawn runner answers a stop
// with SIGTERM to its process and still waits for it, so that the owner's end is bounded: pkexec
// waiting on an administrator's dialog ends with it; a helper running as root cannot be
// signalled by the user and goes on, and the helper ignores the signal from the moment it asks
// systemd for the stop, so the start that follows is never lost. Either of the last two is
// bounded by systemd's stop of the service.
//
// Threads: a runner is called on launcher threads, several at once, and must outlive the
// launchers it serves; it touches no Qt object. Everything else here is pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velto::gui {

// The recovery's result codes (Win32 numbers, as the GUI's service states expect), and the
// private ones of the helper.
inline constexpr uint32_t kRecoveryDone = 0;
inline constexpr uint32_t kRecoveryAccessDenied = 5;
inline constexpr uint32_t kRecoveryNoThread = 8;
inline constexpr uint32_t kRecoveryNoProcessId = 13;
inline constexpr uint32_t kRecoveryNothingToDo = 1056;
inline constexpr uint32_t kRecoveryNotActive = 1062;
inline constexpr uint32_t kRecoveryCanceled = 1223;
inline constexpr uint32_t kRecoveryHelperFailed = 60001;
// systemctl's exit code n comes back as this plus n, apart from every other code.
inline constexpr uint32_t kRecoverySystemctlBase = 61000;

// One run of the helper, owned by its launcher thread.
struct RecoveryProcessRequest {
  std::string program;                 // an absolute path, run without a search
  std::vector<std::string> arguments;  // after the program's name
  std::string standardInput;           // written to the process, then closed; empty: /dev/null
  bool elevate = false;
  std::promise<uint32_t> result;
  // Asked when the run's owner goes away (the launcher sets it): the process is to end.
  std::stop_token stop;
};

// Runs a request's process to its end.
class ElevationRunner {
 public:
  virtual ~ElevationRunner() = default;
  // The process's exit code (0 to 255); a negative value when it could not be started or ended
  // by a signal.
  virtual int run(const RecoveryProcessRequest& request) const = 0;
};

// posix_spawn and waitpid, the environment passed on (pkexec clears it for the helper). A stop
// sends the process SIGTERM (nothing is started once it has been asked) and the run still waits
// for the process to end.
class SpawnElevationRunner : public ElevationRunner {
 public:
  int run(const RecoveryProcessRequest& request) const override;
};
const ElevationRunner& spawnElevationRunner();

// The helper's exit code as a result code: 0 done, 10 nothing to do (1056), 11 not active
// (1062), 12 owner gone (1223), 13 access denied (5), 30 + n systemctl failed with n. Through
// pkexec also 126 (the administrator's dialog dismissed: 1223) and 127 (not authorised: 5).
// Anything else is the helper's failure (60001).
uint32_t recoveryResultFromExit(int exitCode, bool elevated);

// The launcher threads of one owner's runs, each owned and joined (see above). The runner must
// outlive this; start and the destructor may be called from any thread.
class RecoveryLaunchers {
 public:
  explicit RecoveryLaunchers(const ElevationRunner& runner) : runner_(runner) {}
  // Asks every run still going to stop, then joins its thread.
  ~RecoveryLaunchers();
  RecoveryLaunchers(const RecoveryLaunchers&) = delete;
  RecoveryLaunchers& operator=(const RecoveryLaunchers&) = delete;

  // Runs the request on a thread of its own, which fulfils its promise with the result code;
  // false when no thread could be started. Joins the launchers whose runs have ended first.
  bool start(RecoveryProcessRequest request);

 private:
  struct Launcher {
    std::atomic<bool> ended{false};
    std::jthread thread;
  };

  const ElevationRunner& runner_;
  std::mutex mu_;
  std::list<Launcher> launchers_;  // a list: a launcher stays put while its thread runs
};

}  // namespace velto::gui
