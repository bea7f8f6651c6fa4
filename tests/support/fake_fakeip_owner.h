// The shared fake fake-IP owner (header-only): records the pools it was made with and every call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "engine/interfaces/fakeip_owner.h"
#include "support/fakeruntime.h"

namespace velto::testing {

class FakeFakeIPOwner : public fakeip::Owner {
 public:
  explicit FakeFakeIPOwner(fakeip::PoolOptions opts = {}) : pools(std::move(opts)) {}
  void ConfigurePersistence(const fakeip::FakeIPPersistenceConfig& cfg) override {
    log.Record("ConfigurePersistence");
    std::lock_guard lk(mu);
    persistence = cfg;
    scope = cfg.Account;
  }
  bool UpdateAccountScope(const fakeip::FakeIPAccountScope& scope, bool retire) override {
    log.Record(retire ? "UpdateAccountScope retire" : "UpdateAccountScope");
    std::lock_guard lk(mu);
    this->scope = scope;
    return retire && retires;
  }
  Result<std::shared_ptr<split::FakeIPStore>> AttachRuntime(bool, bool) override {
    log.Record("AttachRuntime");
    return std::unexpected(Error::New("fake fake-IP owner holds no store"));
  }
  void Close() override {
    log.Record("Close");
    if (on_close) on_close();
  }

  std::mutex mu;
  fakeip::PoolOptions pools;
  std::optional<fakeip::FakeIPPersistenceConfig> persistence;
  fakeip::FakeIPAccountScope scope;
  bool retires = false;  // what UpdateAccountScope answers with the retire flag
  std::function<void()> on_close;
  FakeCallLog log;
};

}  // namespace velto::testing
