// The kill-switch restore unit beside the service's: its text against the golden file, and
// systemd's own reading of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/servicemanager/systemd.h"
#include "support/test_support.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

TEST(KillSwitchRestoreUnit, MatchesGoldenFileAndSystemdReadsIt) {
  EXPECT_EQ(KillSwitchRestoreUnitName("veltod"), "veltod-killswitch");
  const std::string text = KillSwitchRestoreUnitText("veltod", "/var/lib/velto/killswitch.nft");
  const fs::path golden = fs::path(VELTO_SERVICEMANAGER_TESTDATA) / "veltod-killswitch.service";
  if (std::getenv("VELTO_UPDATE_GOLDEN") != nullptr) testing::WriteFile(golden, text);
  EXPECT_EQ(text, testing::ReadFile(golden));

  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testing::TempDir dir;
  fs::path unit = dir.path() / "veltod-killswitch.service";
  testing::WriteFile(unit, text);
  std::string out =
      testing::CommandOutput("systemd-analyze verify --man=no " + unit.string() + " 2>&1");
  // The batch does not exist here; anything else systemd says about the unit is a fault.
  EXPECT_EQ(out.find("veltod-killswitch.service:"), std::string::npos) << out;
}

}  // namespace
}  // namespace velto::platform
