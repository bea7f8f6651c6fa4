// What a test of a backend client starts from: a test backend started with the test's options, a
// backend environment that reaches it (BackendClientEnv), a state store in a fresh folder and the
// one-thread loop the calls run on. Header-only, for the tests that link the backend client.
//
//   class AccountTest : public testing::BackendFixture {
//    protected:
//     AccountTest() : BackendFixture({.https_listeners = 2}) {}
//   };
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "state/store.h"
#include "support/backend_env.h"
#include "support/temp_store.h"
#include "support/test_support.h"
#include "support/testbackend.h"

namespace velto::testing {

class BackendFixture : public ::testing::Test {
 protected:
  explicit BackendFixture(TestBackendOptions options) : options_(std::move(options)) {}

  void SetUp() override {
    auto b = TestBackend::Start(options_);
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = std::move(*b);
    env_ = std::make_unique<BackendClientEnv>(*backend_);
    store_ = std::make_unique<state::Store>(StorePathsIn(dir_.path()), SystemClock::Default());
  }

  // The requests the backend has seen on `route` (every route when empty).
  std::vector<BackendRequest> Log(std::string_view route = {}) {
    auto r = backend_->Requests(route);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<BackendRequest>{};
  }
  size_t Count(std::string_view route) { return Log(route).size(); }

  TestBackendOptions options_;
  TempDir dir_;
  std::unique_ptr<TestBackend> backend_;
  std::unique_ptr<BackendClientEnv> env_;
  std::unique_ptr<state::Store> store_;
  CoLoop loop_;
};

}  // namespace velto::testing
