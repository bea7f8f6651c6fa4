// The shared fake DNS guard (header-only): scripted Apply and Clear errors and a call log.
#pragma once

#include <mutex>
#include <string>

#include "engine/interfaces/dns_guard.h"
#include "support/fakeruntime.h"

namespace velto::testing {

// Keeps one flag under mu that Apply raises, Clear drops and Active reads; Apply and Clear log
// themselves before they look at their scripted error, so failed calls are logged too.
class FakeDNSGuard : public dnsguard::Guard {
 public:
  Status Apply(const Context&, const std::string& tunnel_link,
               const std::string& ipv6_mode) override {
    log.Record("Apply " + tunnel_link + " " + ipv6_mode);
    std::lock_guard lk(mu);
    // A failed Apply leaves the flag as it was: a guard already active stays active.
    if (apply_error) return Fail(apply_error);
    active = true;
    return {};
  }
  Status Clear(const Context&) override {
    log.Record("Clear");
    std::lock_guard lk(mu);
    // Dropped before the error check, so even a failing Clear leaves Active() false.
    active = false;
    if (clear_error) return Fail(clear_error);
    return {};
  }
  bool Active() override {
    std::lock_guard lk(mu);
    return active;
  }

  std::mutex mu;
  bool active = false;
  // Not used up by a call: every Apply fails until this is emptied.
  Error apply_error;
  Error clear_error;
  FakeCallLog log;
};

}  // namespace velto::testing
