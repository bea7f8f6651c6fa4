// Shared set-up of the service tests: the machines under a root of support/service_machine.h,
// and helpers to script and read back the emulated machine.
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
#include "support/service_machine.h"
#include "support/test_support.h"

namespace velto::daemon::testing {

namespace fs = std::filesystem;

using velto::testing::SteppingClock;
using velto::testing::SystemdMachine;
using velto::testing::TestRoot;
using velto::testing::TreeDigest;
using velto::testing::WriteExecutable;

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

}  // namespace velto::daemon::testing
