/*
 * Stops a test build at one step named in the environment and reports over a descriptor that it
 * got there. The setting is parsed once and kept for the life of the process; in other builds both
 * functions are empty stubs.
 */
#include "base/test_point.h"

#if VELTO_TEST_POINTS

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>


namespace velto {

namespace {

struct armedPoint {
  std::string name;
  int fd = -1;
};

const armedPoint& armed() {
  static const armedPoint point = [] {
    armedPoint p;
    const char* at = std::getenv("VELTO_TEST_PAUSE_AT");
    const char* fd = std::getenv("VELTO_TEST_PAUSE_FD");
    if (at == nullptr || fd == nullptr || *at == '\0') return p;
    char* end = nullptr;
    long n = std::strtol(fd, &end, 10);
    // Any malformed number, such as "7x", leaves fd at -1, which means nothing is armed.
    if (end == fd || *end != '\0' || n < 0 || n > 1 << 20) return p;
    p.name = at;
    p.fd = static_cast<int>(n);
    return p;
  }();
  return point;
}

}  // namespace

void TestPoint(std::string_view name) {
  const armedPoint& p = armed();
  if (p.fd < 0 || name != p.name) return;
  static std::mutex mu;  // one pause at a time
  std::lock_guard lk(mu);
  std::string line = std::string(name) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(p.fd, line.data() + off, line.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nobody listens: go on
    off += static_cast<size_t>(w);
  }
  char byte = 0;
  for (;;) {
    ssize_t r = ::read(p.fd, &byte, 1);
    // Only an interrupted read is retried. A byte, end of file or an error each end the pause, so
    // a vanished peer does not hold the process.
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

std::string ArmedTestPoint() { return armed().fd < 0 ? std::string() : armed().name; }

}  // namespace velto

#else

namespace velto {

void TestPoint(std::string_view) {}
std::string ArmedTestPoint() { return {}; }

}  // namespace velto

#endif
