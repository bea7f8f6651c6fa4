// The GUI tests' stand-in for the recovery helper's runner (header-only): each run records its
// program, arguments, standard input and elevate flag, answers the next scripted exit code (the
// last repeating; 0 when none) and, while held, blocks until released or until its request's
// stop is asked; a stopped run answers -1, as the spawn runner's process ended by SIGTERM.
//
//   FakeElevationRunner runner;
//   runner.Answer({13, 0});   // the plain run refused, the elevated one done
//   ControlWorkerEnvironment env{.elevation = &runner};
//   ...
//   ASSERT_TRUE(runner.WaitCalls(2));
//   EXPECT_TRUE(runner.Calls()[1].elevate);
//
// Threads: runs come on launcher threads; everything may be called from any thread. The runner
// must outlive the worker it serves (whose end stops and joins every run).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "gui/worker/elevation.h"

namespace velto::testing {

class FakeElevationRunner : public gui::ElevationRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    std::string standardInput;
    bool elevate = false;
    bool stopped = false;  // ended by its stop while held
  };

  void Answer(std::vector<int> codes) {
    std::lock_guard lock(mu_);
    codes_ = std::move(codes);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  int run(const gui::RecoveryProcessRequest& request) const override {
    std::unique_lock lock(mu_);
    const size_t index = calls_.size();
    calls_.push_back({request.program, request.arguments, request.standardInput, request.elevate});
    cv_.notify_all();
    const bool released = cv_.wait(lock, request.stop, [&] { return !held_; });
    calls_[index].stopped = !released;
    ++returned_;
    cv_.notify_all();
    if (!released) return -1;
    if (codes_.empty()) return 0;
    return codes_[std::min(index, codes_.size() - 1)];
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitCalls(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_.size() >= n; });
  }
  size_t Returned() const {
    std::lock_guard lock(mu_);
    return returned_;
  }
  bool WaitReturned(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return returned_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<int> codes_;
  bool held_ = false;
  mutable std::vector<Call> calls_;
  mutable size_t returned_ = 0;
};

}  // namespace velto::testing
