// An App over a temporary store directory whose standard output and error are temporary files,
// for tests that run commands in-process.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "app/app.h"
#include "support/test_support.h"

namespace velto::app {

struct AppFixture {
  explicit AppFixture(bool is_tty = false);
  ~AppFixture();

  std::string Out();  // everything written to standard output so far
  std::string Err();

  testing::TempDir dir;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
  std::unique_ptr<App> app;
};

}  // namespace velto::app
