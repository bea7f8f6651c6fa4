#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/fixture.h"
#include "support/scripted_platform.h"

namespace velto::daemon::testing {
namespace {

TEST(InstallPathsTest, PathRules) {
  TestRoot root;
  SteppingClock clock;
  auto p = velto::testing::NewScriptedPlatform<emulatedServicePlatform>(root.path(), clock);
  EXPECT_EQ(*windowsServiceBinaryPath(*p, ""), root / "opt/VeltoCLI/velto");
  const std::string cwd = fs::current_path().native();
  EXPECT_EQ(*windowsServiceBinaryPath(*p, "sub/../velto"), cwd + "/velto") << "made absolute";
  EXPECT_EQ(*windowsServiceBinaryPath(*p, "/opt/My Apps/velto"), "/opt/My Apps/velto");
  EXPECT_EQ(windowsServiceCommandLine(*p, "/opt/My Apps/velto"),
            "\"/opt/My Apps/velto\" run --service --supervisor windows");
  EXPECT_EQ(windowsServiceBinaryPath(*p, "/opt/a\rb").error().Message(),
            "binary path must not contain quotes or newlines: /opt/a\rb");
  EXPECT_EQ(windowsServiceSourcePath(*p, root.path().native()).error().Message(),
            "source binary is a directory: " + root.path().native());
  p->on.currentExecutable = [] { return Result<std::string>(Fail(errors::New("no /proc"))); };
  EXPECT_EQ(windowsServiceSourcePath(*p, "").error().Message(),
            "resolve current executable: no /proc");
  // A source reached through a link installs the file itself.
  WriteExecutable(root / "real-velto", "x");
  fs::create_symlink(root / "real-velto", root / "link-velto");
  EXPECT_EQ(*windowsServiceSourcePath(*p, root / "link-velto"), root / "real-velto");
}

TEST(InstallPathsTest, PathComparisons) {
  struct Row {
    std::string a, b;
    bool windows, linux;
  };
  const std::vector<Row> rows = {
      {"C:\\Program Files\\VeltoCLI\\", "c:\\program files\\veltocli", true, false},
      {"C:/Program Files/VeltoCLI/./velto.exe", "C:\\Program Files\\VeltoCLI\\velto.exe", true,
       false},
      {"/opt/VeltoCLI/x/../velto", "/opt/VeltoCLI/velto", true, true},
      {"/opt/VeltoCLI/velto/.", "/opt/VeltoCLI/velto", true, true},
      {"/opt/VeltoCLI/velto", "/opt/veltocli/velto", true, false},
      {"/opt/VeltoCLI/velto", "/opt/VeltoCLI/velto2", false, false},
  };
  SteppingClock clock;
  auto sd = NewSystemdServicePlatform("/nonexistent-root", clock);
  for (const auto& r : rows) {
    EXPECT_EQ(sameWindowsPath(r.a, r.b), r.windows) << r.a << " vs " << r.b;
    EXPECT_EQ(sameServicePath(*sd, r.a, r.b), r.linux) << r.a << " vs " << r.b;
  }
}

}  // namespace
}  // namespace velto::daemon::testing
