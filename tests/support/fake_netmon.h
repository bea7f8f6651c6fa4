// The shared fake network monitor (header-only): Fire() signals a change to every subscriber.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "engine/interfaces/netmon.h"
#include "support/fake_packet.h"

namespace velto::testing {

class FakeNetworkMonitor : public netmon::Monitor {
 public:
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
  Status Close() override {
    log.Record("Close");
    return {};
  }
  void Fire() {
    std::map<int, std::function<void()>> subs;
    {
      std::lock_guard lk(mu_);
      subs = subscribers_;
    }
    for (auto& [id, fn] : subs) fn();
  }

  FakeCallLog log;

 private:
  std::mutex mu_;
  int next_ = 0;
  std::map<int, std::function<void()>> subscribers_;
};

}  // namespace velto::testing
