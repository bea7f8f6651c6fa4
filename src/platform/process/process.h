// Processes found by the path of their executable image, and short-lived helper tools.
//
// A process is held through a pidfd opened before its image is read, so the process that is
// signalled or waited for is always the one whose image matched, even if its id is reused in
// between. Images come from /proc/<pid>/exe; an image whose file was replaced or removed since
// the process started reads "<path> (deleted)" and still belongs to that path.
//
// All functions are synchronous and keep no state between calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velto::platform {

// An open pidfd; closed when the last copy of its shared handle goes.
class ProcessHandle {
 public:
  explicit ProcessHandle(int fd) : fd_(fd) {}
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ProcessMatch {
  uint32_t pid = 0;
  std::string image;  // as the kernel reports it, " (deleted)" included
  std::shared_ptr<ProcessHandle> handle;
};

// The processes other than the caller whose image is exactly `path` (lexically cleaned) or
// `path` + " (deleted)", in /proc order. Processes that end or cannot be read while the list is
// taken are skipped. The context is checked before each entry. proc_dir is "/proc" outside tests.
Result<std::vector<ProcessMatch>> ProcessesByImagePath(const Context& ctx, std::string_view path,
                                                       std::string_view proc_dir = "/proc");

// Sends SIGKILL through the handle. A process that has already ended is success.
Status KillProcess(const ProcessHandle& handle);

// Waits up to `timeout` for the process to end: true when it did, false on time-out.
Result<bool> WaitProcessExit(const ProcessHandle& handle, std::chrono::milliseconds timeout);

// The result of one tool run: the combined standard output and error, and how it ended.
struct ToolOutput {
  std::string output;
  int exit_code = 0;  // meaningful when err is empty or says the tool failed
  Error err;          // cannot start, killed, or a non-zero exit
};

// Runs argv (argv[0] looked up in search_path, ":"-separated, when it has no "/"), waits for it
// and collects its standard output and error together. A cancelled context kills the tool.
// A non-zero exit gives err "exit status N".
ToolOutput RunTool(const Context& ctx, const std::vector<std::string>& argv,
                   std::string_view search_path);

// The hook by which the service layers run their command-line tools.
using ToolRunner = std::function<ToolOutput(const Context&, const std::vector<std::string>&)>;

// A runner bound to RunTool with the given search path.
ToolRunner SystemToolRunner(std::string search_path);

// The path of the running executable (readlink of /proc/self/exe).
Result<std::string> CurrentExecutable();

}  // namespace velto::platform
