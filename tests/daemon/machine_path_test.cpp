#include <gtest/gtest.h>

#include "daemon/fixture.h"

namespace velto::daemon::testing {
namespace {

using platform::RegistryValue;
using platform::emu::kRegExpandSZ;
using platform::emu::kRegSZ;

TEST(MachinePathTest, PureEdits) {
  struct Row {
    std::string path, dir, with, without;
    bool with_changed, without_changed;
  };
  const std::vector<Row> rows = {
      {"C:\\Windows;C:\\Tools;", "C:\\VeltoCLI", "C:\\Windows;C:\\Tools;C:\\VeltoCLI",
       "C:\\Windows;C:\\Tools;", true, false},
      {"", "C:\\VeltoCLI", "C:\\VeltoCLI", "", true, false},
      {"  ", "C:\\VeltoCLI", "C:\\VeltoCLI", "  ", true, false},
      {"C:\\Windows;c:\\veltocli\\", "C:\\VeltoCLI", "C:\\Windows;c:\\veltocli\\", "C:\\Windows",
       false, true},
      {"C:\\Windows;\"C:\\VeltoCLI\";x", "C:\\VeltoCLI", "C:\\Windows;\"C:\\VeltoCLI\";x",
       "C:\\Windows;x", false, true},
      {"C:\\VeltoCLI; a ;;C:\\VeltoCLI\\.", "C:\\VeltoCLI", "C:\\VeltoCLI; a ;;C:\\VeltoCLI\\.",
       " a ;", false, true},
      {"C:\\Windows", " ", "C:\\Windows", "C:\\Windows", false, false},
  };
  for (const auto& r : rows) {
    auto [with, wc] = windowsPathWithDir(r.path, r.dir);
    auto [without, woc] = windowsPathWithoutDir(r.path, r.dir);
    EXPECT_EQ(with, r.with) << r.path;
    EXPECT_EQ(wc, r.with_changed) << r.path;
    EXPECT_EQ(without, r.without) << r.path;
    EXPECT_EQ(woc, r.without_changed) << r.path;
  }
}

TEST(MachinePathTest, RegistryEdits) {
  struct Case {
    std::string where;
    std::optional<RegistryValue> before;
    bool admin;
    bool remove;
    std::optional<RegistryValue> after;
    uint32_t broadcasts;
    std::string want_err;
  };
  const std::string D = "/opt/VeltoCLI";
  const std::vector<Case> cases = {
      {"add keeps REG_EXPAND_SZ", RegistryValue{"%SystemRoot%;C:\\Tools", kRegExpandSZ}, true,
       false, RegistryValue{"%SystemRoot%;C:\\Tools;" + D, kRegExpandSZ}, 1, ""},
      {"remove keeps REG_EXPAND_SZ", RegistryValue{"%SystemRoot%;" + D, kRegExpandSZ}, true, true,
       RegistryValue{"%SystemRoot%", kRegExpandSZ}, 1, ""},
      {"add to a missing value", std::nullopt, true, false, RegistryValue{D, kRegSZ}, 1, ""},
      {"present in another form: no write, no broadcast",
       RegistryValue{"\"/OPT/veltocli/\"", kRegSZ}, true, false,
       RegistryValue{"\"/OPT/veltocli/\"", kRegSZ}, 0, ""},
      {"remove from a missing value", std::nullopt, true, true, std::nullopt, 0, ""},
      {"not an administrator", RegistryValue{"C:\\Tools", kRegSZ}, false, false,
       RegistryValue{"C:\\Tools", kRegSZ}, 0,
       "update machine PATH requires Administrator: access is denied (Windows error 5)"},
      {"a value that is no string", RegistryValue{"x", 4}, true, false, RegistryValue{"x", 4}, 0,
       "read machine PATH: registry value Path has type 4, not a string"},
  };
  for (const auto& c : cases) {
    TestRoot root;
    SteppingClock clock;
    auto p = NewEmulatedServicePlatform(root.path(), clock);
    auto m = ReadMachine(root.path());
    m.path = c.before;
    m.admin = c.admin;
    WriteMachine(root.path(), m);
    auto st = c.remove ? p->removeWindowsInstallDirFromMachinePath(D)
                       : p->ensureWindowsInstallDirInMachinePath(D);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st) << c.where << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.where;
      EXPECT_EQ(st.error().Message(), c.want_err) << c.where;
    }
    m = ReadMachine(root.path());
    EXPECT_EQ(m.path, c.after) << c.where;
    EXPECT_EQ(m.environment_broadcasts, c.broadcasts) << c.where;
  }
}

TEST(MachinePathTest, AFailedBroadcastIsNotReported) {
  TestRoot root;
  SteppingClock clock;
  auto p = NewEmulatedServicePlatform(root.path(), clock);
  auto m = ReadMachine(root.path());
  m.faults.push_back({"Broadcast", 1460});
  WriteMachine(root.path(), m);
  EXPECT_TRUE(p->ensureWindowsInstallDirInMachinePath("/opt/VeltoCLI"));
  EXPECT_EQ(ReadMachine(root.path()).path->text, "/opt/VeltoCLI");
}

}  // namespace
}  // namespace velto::daemon::testing
