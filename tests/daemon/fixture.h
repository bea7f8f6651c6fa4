// Shared set-up of the service tests: a temporary root (0755, never "/"), a clock that moves
// exactly as far as the code waits, the emulated or systemd platform over that root, and
// helpers to script and read back the emulated machine.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "daemon/internal.h"
#include "platform/machine/emulated_machine.h"
#include "support/test_support.h"

namespace velto::daemon::testing {

namespace fs = std::filesystem;

// A clock for blocking waits on the test's own thread: each timer advances the time by its
// delay and fires at once, so a 10 s wait takes no real time and its length is exact.
class SteppingClock final : public Clock {
 public:
  Time Now() override;
  MonoTime Monotonic() override;
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override;
  Duration Elapsed() const { return elapsed_; }

 private:
  Duration elapsed_{0};
};

// A root directory for destructive steps; refuses "/" so no test can reach the machine's own
// files.
class TestRoot {
 public:
  TestRoot();
  const fs::path& path() const { return root_; }
  std::string operator/(const std::string& rel) const { return (root_ / rel).native(); }

 private:
  velto::testing::TempDir dir_;
  fs::path root_;
};

// A hash of every entry under dir: paths, types, modes, link targets and file bytes.
std::string TreeDigest(const fs::path& dir);

// Reads and writes the emulated machine file.
platform::emu::Machine ReadMachine(const fs::path& root);
void WriteMachine(const fs::path& root, const platform::emu::Machine& m);
// An installed veltod as the installer registers it, for binary B.
platform::emu::ServiceRecord InstalledVeltod(const ServicePlatform& p, const std::string& binary,
                                             uint32_t state);

// Replaces "$ROOT" in text with root.
std::string WithRoot(std::string text, const fs::path& root);
std::string Golden(const std::string& name);
std::string JoinLines(const std::vector<std::string>& lines);

// Makes an executable file with the given bytes, mode 0755.
void WriteExecutable(const fs::path& path, const std::string& bytes);

}  // namespace velto::daemon::testing
