// A control service over the shared fakes whose backend calls reach the test backend on loopback
// (header-only: only tests that link the control service include it). Every time-out of the
// service and of its backend client runs on the fixture's fake clock.
//
//   BackedServiceFixture b;
//   ASSERT_TRUE(b.Start()) ;                    // backend, environment, service
//   auto st = b.Login("alice@velto.test", "alice-password-1");
//   EXPECT_EQ(b.Requests("catalog").size(), 1u);
//   EXPECT_TRUE(b.WaitForLog("catalog refresh ok reason=login"));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiutil/settings.h"
#include "control/service/service.h"
#include "support/backend_env.h"
#include "support/io_loop.h"
#include "support/service_fixture.h"
#include "support/wait.h"
#include "support/scripted_seams.h"

namespace velto::testing {

inline constexpr std::string_view kAliceUser = "alice@velto.test";
inline constexpr std::string_view kAlicePassword = "alice-password-1";
inline constexpr std::string_view kBobUser = "bob@velto.test";
inline constexpr std::string_view kBobPassword = "bob-password-1";

class BackedServiceFixture {
 public:
  // `adjust` changes the store's paths before the store is made.
  explicit BackedServiceFixture(std::function<void(config::Paths&)> adjust = nullptr)
      : f(std::move(adjust)) {}

  // The backend and its environment; the service is started by Start.
  Status StartBackend(std::string script = {}) {
    auto b = TestBackend::Start({.https_listeners = 2,
                                 .script = std::move(script),
                                 .seal_key_hex = std::string(apiutil::kNodeDataKeyHex)});
    if (!b) return std::unexpected(b.error());
    backend = std::move(*b);
    env = std::make_unique<BackendClientEnv>(*backend, f.clock, limits);
    env->builtin.primary = {backend->BaseURL(0), backend->BaseURL(1)};
    env->directory_disabled = true;
    return {};
  }
  // The backend client's attempt and budget limits (set before StartBackend). Short by default;
  // an attempt ends after 3 s and the next base URL is tried, so a test that moves the clock past
  // that in one step while a request hangs races the retry against what it waits for, and sets
  // attempts that outlast the step instead.
  apiutil::APIBaseURLFallbackConfig limits = {std::chrono::seconds(3), std::chrono::seconds(8)};
  // The options Start uses; a test may change them first.
  control::ServiceOptions Options() {
    control::ServiceOptions o = f.Options();
    o.backendEnv = env.get();
    o.purchaseWebHost = "shop.velto.test";
    velto::testing::Scripted(o).startNodePing = [this](const std::vector<state::Node>& nodes,
                                   const std::string& reason) {
      pings.Record(reason + " nodes=" + std::to_string(nodes.size()));
    };
    return o;
  }
  Status Start(std::string script = {}) {
    if (Status s = StartBackend(std::move(script)); !s) return s;
    return f.Start(Options());
  }

  control::Service& svc() { return *f.svc; }
  // The service's close, awaited by the test's thread.
  Status Close() { return f.Close(); }

  Result<state::DaemonStatus> Login(std::string_view user = kAliceUser,
                                    std::string_view password = kAlicePassword) {
    return AwaitOnLoop(svc().account().Login(Context::Background(), std::string(user),
                                             std::string(password), false));
  }

  std::vector<BackendRequest> Requests(std::string_view route) {
    auto r = backend->Requests(route);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<BackendRequest>{};
  }

  std::vector<std::string> LogLines() { return f.LogLines(); }
  int CountLog(std::string_view line) { return f.CountLog(line); }
  bool WaitForLog(std::string_view line, int count = 1) { return f.WaitForLog(line, count); }

  // The backend and its environment outlive the service (declared first, destroyed last).
  std::unique_ptr<TestBackend> backend;
  std::unique_ptr<BackendClientEnv> env;
  FakeCallLog pings;  // "reason nodes=N" per node latency run
  ServiceFixture f;
};

}  // namespace velto::testing
