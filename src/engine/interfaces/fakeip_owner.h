// The daemon-wide fake-IP state (pools, leases and the persistent lease cache) as the control
// service and the packet runtime drive it.
//
// Ownership and threads: the control service creates one owner through its factory at
// construction and closes it in its close sequence, after the runtime; ConfigurePersistence runs
// once, at the end of construction, before any runtime attached; UpdateAccountScope runs under the
// runtime command lock. The packet runtime attaches one runtime at a time through AttachRuntime
// and holds the view it gets (split/fakeip_store.h) until its DNS part closes. Every call is safe
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::split {
class FakeIPStore;
}

namespace velto::fakeip {

struct PoolOptions {
  std::string IPv4Pool;  // "198.18.0.0/16"
  std::string IPv6Pool;  // "fd00::/96"
  std::vector<std::string> ReservedPools;
  // Sizes and lifetimes: zero means the owner's defaults.
  int64_t Capacity = 0;
  int64_t LeaseSeconds = 0;
};

// The account a generation of the lease cache belongs to: pseudonymous keys (64 lower-case hex
// characters each), never the raw device or account identifiers.
struct FakeIPAccountScope {
  std::string Device;  // empty: no device identifier (such a scope never matches)
  std::string ID;
  std::string Number;
  bool Anonymous = false;  // nobody signed in

  friend bool operator==(const FakeIPAccountScope&, const FakeIPAccountScope&) = default;
};

// Where and for whom the lease cache is kept; given once.
struct FakeIPPersistenceConfig {
  std::string Directory;  // ".../fake-ip"
  FakeIPAccountScope Account;
  bool PreviouslyUsed = false;  // the installation connected before: clients may hold addresses
  std::function<void(std::string_view level, std::string_view message)> Log;  // may be absent
};

class Owner {
 public:
  virtual ~Owner() = default;
  // Keeps the configuration; nothing touches the disk until the first attachment. A second call,
  // or a call after a runtime attached, is a programming error that ends the process.
  virtual void ConfigurePersistence(const FakeIPPersistenceConfig& cfg) = 0;
  // Applies the account scope; with retire the store moves to a new scope and the attached
  // runtime's view stops being active. True when a runtime was attached and retire was set.
  virtual bool UpdateAccountScope(const FakeIPAccountScope& scope, bool retire) = 0;
  // A view of the shared state for one runtime. Fails while another runtime is attached ("fake-IP
  // owner already has an active runtime") and after Close (ErrClosedConnection).
  virtual Result<std::shared_ptr<split::FakeIPStore>> AttachRuntime(bool enabled, bool ipv6) = 0;
  // For good: every lease is dropped and every view becomes inactive.
  virtual void Close() = 0;
};

}  // namespace velto::fakeip
