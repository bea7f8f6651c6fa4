// A stand-in for "velto daemon" that the start operation launches in the tests of the daemon's
// start, stop and restart. It does what VELTO_FAKE_DAEMON_MODE says, and shows its state in the
// directory VELTO_FAKE_DAEMON_DIR, where the test's status probe reads it:
//   "exit1"     prints a line and exits with code 1;
//   "silent"    prints a line and never answers;
//   "starting"  answers with the state "starting" for ever;
//   "late"      answers "running" once the test creates the file "go";
//   "idle"      does nothing (a test's own control socket answers for it).
// It writes its pid to "pid" (after its line), so the test can end it. Its state is the file
// "state". It also ends by itself once the directory is gone: a test that ended before the pid
// file was written (a cancelled start) cannot kill it, and a detached child would outlive the
// test run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("VELTO_FAKE_DAEMON_MODE");
  const char* dir = std::getenv("VELTO_FAKE_DAEMON_DIR");
  if (mode == nullptr || dir == nullptr || argc != 2 || std::string(argv[1]) != "daemon") {
    std::fprintf(stderr, "usage: VELTO_FAKE_DAEMON_MODE=... VELTO_FAKE_DAEMON_DIR=... %s daemon\n",
                 argv[0]);
    return 2;
  }
  std::string d = dir, m = mode;
  if (m == "exit1") {
    writeFile(d + "/pid", std::to_string(getpid()));
    std::printf("fatal: cannot listen\n");
    return 1;
  }
  // The line is in the start log before the pid file shows the child started.
  if (m == "silent") std::fprintf(stderr, "still warming up\n");
  writeFile(d + "/pid", std::to_string(getpid()));
  if (m == "starting") {
    writeFile(d + "/state", "starting");
  } else if (m == "late") {
    while (access((d + "/go").c_str(), F_OK) != 0) {
      if (access(d.c_str(), F_OK) != 0) return 0;
      usleep(2000);
    }
    writeFile(d + "/state", "running");
  }
  while (access(d.c_str(), F_OK) == 0) usleep(50000);
  return 0;
}
