/*
 * Launches a Python helper as a child process and learns from its standard output which ports it
 * serves. The constructor turns the options into a command line, spawns it with a pipe as stdout,
 * then blocks until the port line, and with echo on a second line, has arrived. The destructor
 * kills and reaps that child, so its lifetime is the object's.
 */
#include "support/testnode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "cipher/config.h"
#include "support/test_support.h"

extern char** environ;

namespace velto::testing {

namespace {

// Reads one line from fd within the deadline.
bool ReadLine(int fd, std::string* line, std::chrono::steady_clock::time_point deadline) {
  line->clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so 0.4 ms left already counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // One byte per read, because a larger read could swallow the start of the next line, which the
    // caller fetches with a separate call.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

}  // namespace

TestNode::TestNode(const TestNodeOptions& o) {
  std::vector<std::string> argv = o.wrap;
  const std::string label =
      o.subkey_label.empty() ? std::string(cipher::kSubkeyLabel) : o.subkey_label;
  argv.insert(argv.end(),
              {"/usr/bin/python3", (SourceDir() / "tests/support/testnode/testnode.py").string(),
               "--port", std::to_string(o.port), "--secret-key", o.secret_key_hex, "--method",
               o.method, "--subkey-label", label});
  if (!o.ephemeral) argv.push_back("--no-ephemeral");
  if (o.echo) argv.push_back("--echo");
  for (const std::string& f : o.faults) argv.insert(argv.end(), {"--fault", f});
  if (!o.script_path.empty()) argv.insert(argv.end(), {"--script", o.script_path});
  if (!o.events_path.empty()) argv.insert(argv.end(), {"--events", o.events_path});
  if (!o.udp_password.empty()) argv.insert(argv.end(), {"--udp-password", o.udp_password});
  if (!o.host.empty()) argv.insert(argv.end(), {"--host", o.host});

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::vector<char*> args;
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn returns.
  for (std::string& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, a child that dies early gives end of file at once instead
  // of a 30 s wait.
  close(pipefd[1]);
  // posix_spawnp returns the error number itself, hence rc rather than errno.
  if (rc != 0) {
    close(pipefd[0]);
    throw std::runtime_error(std::string("spawn test node: ") + std::strerror(rc));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string line;
  bool ok = ReadLine(pipefd[0], &line, deadline);
  if (ok) port_ = std::stoi(line);
  if (ok && o.echo) {
    ok = ReadLine(pipefd[0], &line, deadline);
    if (ok) echo_port_ = std::stoi(line);
  }
  close(pipefd[0]);
  if (!ok || port_ <= 0) {
    // A throwing constructor never reaches the destructor, so the child is ended and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("test node did not report its port");
  }
}

TestNode::~TestNode() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// A path that cannot be opened gives an empty list; a last line without its newline is still
// returned.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace velto::testing
