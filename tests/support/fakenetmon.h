// The shared fake network monitors (header-only).
//
//   FakeNetworkMonitor mon;                    // no capabilities
//   FakeManagedMonitor managed;                // ErrorReporter and Recoverer too
//   mon.PushSnapshot(primary);                 // answers of Snapshot, in order; the last repeats
//   mon.PushSnapshot(Fail(netmon::ErrStopped));
//   mon.SetSnapshot(primary);                  // drops the queued answers: the next one
//   mon.Fire();                                // signals a change to every subscriber
//
// Snapshot keeps the instant of every call on the clock it was given (when one is), so a test on
// the fake clock reads when the code took its snapshots.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "engine/interfaces/netmon.h"
#include "support/fakeruntime.h"

namespace velto::testing {

class FakeNetworkMonitor : public netmon::Monitor {
 public:
  explicit FakeNetworkMonitor(Clock* clock = nullptr) : clock_(clock) {}

  std::function<void()> Changed(std::function<void()> fn) override {
    log.Record("Changed");
    std::lock_guard lk(mu_);
    int id = next_++;
    subscribers_[id] = std::move(fn);
    return [this, id] {
      std::lock_guard lk(mu_);
      subscribers_.erase(id);
    };
  }
  Result<netmon::Primary> Snapshot(const Context&) override {
    log.Record("Snapshot");
    std::lock_guard lk(mu_);
    if (clock_) snapshot_times_.push_back(clock_->Monotonic());
    if (snapshots_.empty()) return Fail(netmon::ErrDefaultRouteUnavailable);
    Result<netmon::Primary> r = snapshots_.front();
    if (snapshots_.size() > 1) snapshots_.pop_front();
    return r;
  }
  Status Close() override {
    log.Record("Close");
    std::lock_guard lk(mu_);
    return close_error ? Status(Fail(close_error)) : Status{};
  }

  void PushSnapshot(Result<netmon::Primary> r) {
    std::lock_guard lk(mu_);
    snapshots_.push_back(std::move(r));
  }
  // Replaces every answer still queued: the next Snapshot gives r.
  void SetSnapshot(Result<netmon::Primary> r) {
    std::lock_guard lk(mu_);
    snapshots_.assign(1, std::move(r));
  }
  void Fire() {
    std::map<int, std::function<void()>> subs;
    {
      std::lock_guard lk(mu_);
      subs = subscribers_;
    }
    for (auto& [id, fn] : subs) fn();
  }
  size_t Subscribers() {
    std::lock_guard lk(mu_);
    return subscribers_.size();
  }
  std::vector<MonoTime> SnapshotTimes() {
    std::lock_guard lk(mu_);
    return snapshot_times_;
  }

  FakeCallLog log;
  Error close_error;  // set before Close

 protected:
  std::mutex mu_;

 private:
  Clock* clock_;
  int next_ = 0;
  std::map<int, std::function<void()>> subscribers_;
  std::deque<Result<netmon::Primary>> snapshots_;
  std::vector<MonoTime> snapshot_times_;
};

// The managed monitor's shape: its error state and its recovery are scripted.
class FakeManagedMonitor : public FakeNetworkMonitor,
                           public netmon::ErrorReporter,
                           public netmon::Recoverer {
 public:
  using FakeNetworkMonitor::FakeNetworkMonitor;

  Error Err() override {
    log.Record("Err");
    std::lock_guard lk(mu_);
    return err;
  }
  std::pair<bool, Error> Recover(const Context&) override {
    log.Record("Recover");
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      hook = on_recover;
    }
    if (hook) hook();  // e.g. the caller gives up while the monitor recovers
    std::lock_guard lk(mu_);
    if (!recover_error) err = Error();
    return {recovered, recover_error};
  }
  void SetErr(Error e) {
    std::lock_guard lk(mu_);
    err = std::move(e);
  }
  void SetRecover(bool repaired, Error e) {
    std::lock_guard lk(mu_);
    recovered = repaired;
    recover_error = std::move(e);
  }
  void OnRecover(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_recover = std::move(fn);
  }

 private:
  Error err;
  bool recovered = true;
  Error recover_error;
  std::function<void()> on_recover;
};

}  // namespace velto::testing
