// A stand-in for resolvectl (resolved does not run here), header-only: a shell script that
// appends its arguments to a calls file, one line a run, prints the scripted output of its
// subcommand, and fails while a "fail" file exists.
//
//   ResolvectlStandIn r(dir);
//   r.SetOutput("dns", "Link 7 (Velto): 10.0.0.1\n");   // what "resolvectl dns ..." prints
//   ... run the code under test with r.Path() ...
//   r.TakeCalls();  // "dns Velto 10.0.0.1\ndomain Velto ~.\n", and the log starts again
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/file/atomic_file.h"
#include "support/test_support.h"

namespace velto::testing {

class ResolvectlStandIn {
 public:
  explicit ResolvectlStandIn(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "bin");
    const std::string d = dir_.string();
    const std::string script =
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + d + "/calls'\n" + "out='" + d + "/out.'\"$1\"\n" +
        "if [ -e \"$out\" ]; then cat \"$out\"; fi\n" + "if [ -e '" + d +
        "/fail' ]; then echo 'Failed to set DNS configuration' >&2; " + "exit 1; fi\n";
    EXPECT_TRUE(platform::WriteFileAtomic(Path(), script, {.mode = 0755}));
  }

  std::filesystem::path Path() const { return dir_ / "bin" / "resolvectl"; }
  void SetOutput(const std::string& subcommand, const std::string& text) {
    EXPECT_TRUE(platform::WriteFileAtomic(dir_ / ("out." + subcommand), text));
  }
  void SetFailing(bool failing) {
    if (failing) {
      EXPECT_TRUE(platform::WriteFileAtomic(dir_ / "fail", ""));
    } else {
      std::filesystem::remove(dir_ / "fail");
    }
  }
  std::string TakeCalls() { return TakeCallsIn(dir_); }
  // The calls of the stand-in made in dir.
  static std::string TakeCallsIn(const std::filesystem::path& dir) {
    std::string out = platform::ReadFile(dir / "calls").value_or("");
    std::filesystem::remove(dir / "calls");
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace velto::testing
