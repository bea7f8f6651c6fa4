// Helper processes for tests: the test binary runs itself again in a named
// role. The child takes over in a static initialiser, before gtest's main, and ends with _exit, so
// it never runs the parent's tests and does not depend on what threads the parent had when it
// forked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::testing {

// Starts this binary as a child in `role` with the argument `arg`.
pid_t SpawnSelf(std::string_view role, std::string_view arg);
// Starts an arbitrary program (found on PATH); its standard output and error are appended to
// `log` when one is given, else they are this process's.
pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log = {});
// Starts argv with pipes on its standard input and output. Our ends are close-on-exec, so other
// children never hold them open. argv[0] is looked up on PATH when search_path.
struct PipedChild {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end
  int stdout_fd = -1;  // read end
};
// Its standard error is appended to `log` when one is given.
Result<PipedChild> SpawnPiped(const std::vector<std::string>& argv, bool search_path = true,
                              const std::filesystem::path& log = {});
// Waits for pid: its exit code, or minus the signal that ended it. A child still running after
// `timeout` is killed and reported as kHung, so a deadlock fails the test instead of hanging it.
inline constexpr int kHung = -1000;
int WaitExit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// In a child: the argument it was started with when its role is `role`. Also makes the child die
// with its parent.
std::optional<std::string> ChildArg(std::string_view role);
// A child's argument of several values: its lines.
std::vector<std::string> ChildArgLines(std::string_view arg);

// Polls until `p` exists; false after `timeout`.
bool WaitForPath(const std::filesystem::path& p,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Polls until a stream connection to the Unix socket at `p` is accepted; false after `timeout`.
// A socket file appears at bind(), before its owner listens: wg, connecting in between, takes
// the refused connection for a stale socket, removes the file and falls back to the kernel's
// interface ("Protocol not supported"). Waiting for a connection closes that window.
bool WaitForUnixListener(const std::filesystem::path& p,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velto::testing
