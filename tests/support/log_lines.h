// The log lines a test hands to the code under test, kept in order and safe to add from any
// thread: through Func, a LogFunc, each line "LEVEL message"; through LineFunc, whole lines as
// they are (the process's standard log). A test waits for a line with WaitFor, never for a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_func.h"

namespace velto::testing {

class LogLines {
 public:
  LogFunc Func() {
    return [this](std::string_view level, std::string_view message) {
      Add(std::string(level) + " " + std::string(message));
    };
  }
  std::function<void(std::string_view line)> LineFunc() {
    return [this](std::string_view line) { Add(std::string(line)); };
  }

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Every line, each ended by a line feed: for a failure's message.
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }
  // Whether a line is `line` exactly.
  bool HasLine(std::string_view line) {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // How many lines begin with `prefix`.
  size_t CountPrefix(std::string_view prefix) {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool HasPrefix(std::string_view prefix) { return CountPrefix(prefix) > 0; }
  // How many lines contain `part`.
  size_t Count(std::string_view part) {
    std::lock_guard lk(mu_);
    return countLocked(part);
  }
  // Waits until a line contains `part`; false when none does within `limit`.
  bool WaitFor(std::string_view part, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(part) > 0; });
  }

 private:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  size_t countLocked(std::string_view part) {
    size_t n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace velto::testing
