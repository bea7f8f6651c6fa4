/*
 * Stamps a line with local time and hands it to one process-wide destination, either the function
 * set through SetOutput or standard error. One mutex guards both the destination and the writing.
 */
#include "log/logx/logx.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace velto::logx {
namespace {

constexpr int32_t minLevel = 20;

// Built on first use, so logging also works from the initialisers of other static objects.
std::mutex& OutputMutex() {
  static std::mutex mu;
  return mu;
}

Output& CurrentOutput() {
  static Output out;
  return out;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // nowhere left to report a failing standard error
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool Enabled(int32_t level) { return minLevel <= level; }

void Print(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += text;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(OutputMutex());
  // The destination runs with the mutex held, so it must not call Print or SetOutput, or it would
  // deadlock.
  if (const Output& out = CurrentOutput()) {
    out(line);
  } else {
    WriteStderr(line);
  }
}

Output SetOutput(Output out) {
  std::lock_guard lock(OutputMutex());
  Output previous = std::move(CurrentOutput());
  CurrentOutput() = std::move(out);
  return previous;
}

}  // namespace velto::logx
