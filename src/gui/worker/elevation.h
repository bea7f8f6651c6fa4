// How the service recovery runs its helper: as the user (the shell reading the helper's text on
// its standard input) or through pkexec (only the installed, root-owned helper, never text of
// ours: polkit's action for that one file asks an administrator). One run is one process,
// waited for to its end on a launcher thread of its own, so that the worker can stop waiting
// and leave the helper to finish alone.
//
//   RecoveryProcessRequest r{.program = "/usr/bin/pkexec", .arguments = {helper, "0", ...},
//                            .elevate = true};
//   std::future<uint32_t> f = r.result.get_future();
//   std::thread(runRecoveryProcess, std::move(r), std::cref(runner)).detach();
//
// Threads: a runner is called on launcher threads, several at once, and must outlive every run
// it was given; it touches no Qt object. Everything else here is pure.
#pragma once

#include <cstdint>
#include <future>
#include <string>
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
};

// Runs a request's process to its end.
class ElevationRunner {
 public:
  virtual ~ElevationRunner() = default;
  // The process's exit code (0 to 255); a negative value when it could not be started or ended
  // by a signal.
  virtual int run(const RecoveryProcessRequest& request) const = 0;
};

// posix_spawn and waitpid, the environment passed on (pkexec clears it for the helper).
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

// The launcher thread's body: runs the request and fulfils its promise with the result code.
void runRecoveryProcess(RecoveryProcessRequest request, const ElevationRunner& runner);

}  // namespace velto::gui
