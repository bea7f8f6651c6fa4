// The daemon-wide fake-IP state (pools and the persistent lease cache) as the control service
// drives it.
//
// Ownership and threads: the control service creates one owner through its factory at
// construction and closes it in its close sequence; ConfigurePersistence runs once, at the end of
// construction; UpdateAccountScope runs under the runtime command lock. Calls never overlap.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velto::fakeip {

struct PoolOptions {
  std::string IPv4Pool;  // "198.18.0.0/16"
  std::string IPv6Pool;  // "fd00::/96"
  std::vector<std::string> ReservedPools;
  // Sizes and lifetimes: zero means the owner's defaults.
  int64_t Capacity = 0;
  int64_t LeaseSeconds = 0;
};

// The account a lease cache belongs to.
struct AccountScope {
  std::string DeviceID;
  std::string UserNumber;
  std::string PersistenceKey;
};

class Owner {
 public:
  virtual ~Owner() = default;
  // Keeps the lease cache in `dir` for the scope (known false: no account).
  virtual Status ConfigurePersistence(const std::string& dir, const AccountScope& scope,
                                      bool known) = 0;
  // Applies the scope; with retire it also detaches the active runtime's scope. True when a
  // runtime's scope was retired.
  virtual bool UpdateAccountScope(const AccountScope& scope, bool known, bool retire) = 0;
  virtual Status Close() = 0;
};

}  // namespace velto::fakeip
