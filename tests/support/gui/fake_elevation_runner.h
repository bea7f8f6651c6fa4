// The GUI tests' stand-in for the recovery helper's runner (header-only): each run records its
// program, arguments, standard input and elevate flag, answers the next scripted exit code (the
// last repeating; 0 when none) and, while held, blocks until released.
//
//   FakeElevationRunner runner;
//   runner.Answer({13, 0});   // the plain run refused, the elevated one done
//   ControlWorkerEnvironment env{.elevation = &runner};
//   ...
//   ASSERT_TRUE(runner.WaitCalls(2));
//   EXPECT_TRUE(runner.Calls()[1].elevate);
//
// Threads: runs come on launcher threads; everything may be called from any thread. The runner
// must outlive every run: a test that leaves one held releases it and waits for WaitReturned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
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
    cv_.wait(lock, [&] { return !held_; });
    ++returned_;
    cv_.notify_all();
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
  bool WaitReturned(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return returned_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> codes_;
  bool held_ = false;
  mutable std::vector<Call> calls_;
  mutable size_t returned_ = 0;
};

}  // namespace velto::testing
