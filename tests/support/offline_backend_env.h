// A backend environment that reaches nothing (header-only: only tests that link the backend
// client include it): no base URLs, no directory refresh, names that resolve only to the
// loopback and dials only there. For daemons in tests that sign in nowhere, so that their
// background work never sends a byte off the machine.
#pragma once

#include <memory>

#include "apiutil/backend_env.h"
#include "support/backend_env.h"

namespace velto::testing {

struct OfflineBackendEnv : apiutil::BackendEnv {
  explicit OfflineBackendEnv(Clock& clock)
      : apiutil::BackendEnv{.clock = clock,
                            .resolver = std::make_shared<TestNameResolver>(),
                            .dialer = std::make_shared<LoopbackOnlyDialer>(),
                            .trust = {.system_roots = false},
                            .directory_disabled = true} {}
};

}  // namespace velto::testing
