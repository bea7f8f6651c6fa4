// The shared fake fake-IP owner (header-only): records the pools it was made with and every call.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "engine/interfaces/fakeip_owner.h"
#include "support/fakeruntime.h"

namespace velto::testing {

class FakeFakeIPOwner : public fakeip::Owner {
 public:
  explicit FakeFakeIPOwner(fakeip::PoolOptions opts = {}) : pools(std::move(opts)) {}
  Status ConfigurePersistence(const std::string& dir, const fakeip::AccountScope& scope,
                              bool known) override {
    log.Record("ConfigurePersistence");
    std::lock_guard lk(mu);
    persistence_dir = dir;
    this->scope = scope;
    scope_known = known;
    return {};
  }
  bool UpdateAccountScope(const fakeip::AccountScope& scope, bool known, bool retire) override {
    log.Record(retire ? "UpdateAccountScope retire" : "UpdateAccountScope");
    std::lock_guard lk(mu);
    this->scope = scope;
    scope_known = known;
    return retire && retires;
  }
  Status Close() override {
    log.Record("Close");
    if (on_close) on_close();
    return {};
  }

  std::mutex mu;
  fakeip::PoolOptions pools;
  std::string persistence_dir;
  fakeip::AccountScope scope;
  bool scope_known = false;
  bool retires = false;  // what UpdateAccountScope answers with the retire flag
  std::function<void()> on_close;
  FakeCallLog log;
};

}  // namespace velto::testing
