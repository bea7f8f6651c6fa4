#include "platform/file/packet_snapshot.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velto::testing::TempDir;

const Error kInjectedSnapshotFailure = Error::Sentinel("injected");

std::vector<std::string> SnapshotDirNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> SnapshotBytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PacketSnapshotWriterTest, PublishesAPrivateFileThroughTheGivenRename) {
  TempDir dir;
  const fs::path target = dir / "network_snapshot_tun0.json";
  velto::testing::WriteFile(target, "old");
  mode_t old_mask = ::umask(0);
  std::vector<std::string> renames;
  Status s = writePacketSnapshotWithRename(
      target, SnapshotBytes(R"({"reverts":[]})"), [&](const fs::path& from, const fs::path& to) {
        renames.push_back(from.filename().string() + " -> " + to.filename().string());
        struct stat st;
        EXPECT_EQ(::stat(from.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "private before it is published";
        return platformRename(from, to);
      });
  ::umask(old_mask);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_THAT(renames[0], StartsWith(".network_snapshot_tun0.json.tmp-"));
  EXPECT_THAT(renames[0], ::testing::EndsWith(" -> network_snapshot_tun0.json"));
  EXPECT_EQ(velto::testing::ReadFile(target), R"({"reverts":[]})");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(SnapshotDirNames(dir.path()), ElementsAre("network_snapshot_tun0.json"));
}

TEST(PacketSnapshotWriterTest, EachFailingStepNamesItselfAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    std::string prefix;
  };
  const Case cases[] = {
      {"create", "create temp packet snapshot: open "},
      {"write", "write temp packet snapshot: write "},
      {"publish", "publish packet snapshot: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path target = dir / "network_snapshot_tun0.json";
    if (c.name == "create")
      target = dir / "missing" / "network_snapshot_tun0.json";
    else
      velto::testing::WriteFile(target, "old");
    bool renamed = false;
    auto rename = [&](const fs::path&, const fs::path&) -> Status {
      renamed = true;
      if (c.name == "publish") return Fail(kInjectedSnapshotFailure);
      return {};
    };
    Status s;
    {
      rlimit old_limit;
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      if (c.name == "write") {
        rlimit small = old_limit;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      s = writePacketSnapshotWithRename(target, std::vector<uint8_t>(1 << 16, 'x'), rename);
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      ::signal(SIGXFSZ, old_handler);
    }
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith(c.prefix));
    EXPECT_EQ(renamed, c.name == "publish");
    if (c.name == "publish") EXPECT_TRUE(errors::Is(s.error(), kInjectedSnapshotFailure));
    if (c.name != "create") {
      EXPECT_THAT(SnapshotDirNames(dir.path()), ElementsAre("network_snapshot_tun0.json"));
      EXPECT_EQ(velto::testing::ReadFile(target), "old");
    }
  }
}

TEST(PacketSnapshotWriterTest, AFailingDirectoryFlushAfterThePublishIsIgnored) {
  TempDir dir;
  fs::create_directory(dir / "work");
  fs::create_directory(dir / "elsewhere");
  const fs::path target = dir / "work" / "network_snapshot_tun0.json";
  // The rename publishes elsewhere and takes the directory away, so its flush cannot open it.
  Status s = writePacketSnapshotWithRename(
      target, SnapshotBytes("new"), [&](const fs::path& from, const fs::path&) -> Status {
        Status r = platformRename(from, dir / "elsewhere" / "x");
        fs::remove(dir / "work");
        return r;
      });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(velto::testing::ReadFile(dir / "elsewhere" / "x"), "new");
}

TEST(RetireSnapshotTest, RemovesMovesAsideOrReports) {
  TempDir dir;
  const fs::path file = dir / "network_snapshot_tun0.json";
  auto failRemove = [](const fs::path&) -> Status { return Fail(kInjectedSnapshotFailure); };
  auto failRename = [](const fs::path&, const fs::path&) -> Status { return Fail(kInjectedSnapshotFailure); };

  // Missing: done.
  EXPECT_TRUE(retirePacketSnapshot(file));

  velto::testing::WriteFile(file, "x");
  ASSERT_TRUE(retirePacketSnapshot(file));
  EXPECT_TRUE(SnapshotDirNames(dir.path()).empty());

  // Remove fails: moved aside under a hidden name no listing of snapshots matches.
  velto::testing::WriteFile(file, "x");
  ASSERT_TRUE(retireSnapshotWithOps(file, "completed", failRemove, platformRename));
  std::vector<std::string> names = SnapshotDirNames(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], StartsWith(".network_snapshot_tun0.json.completed-"));
  EXPECT_EQ(velto::testing::ReadFile(dir / names[0]), "x");
  fs::remove(dir / names[0]);

  // Both fail: an error with both causes, and the file stays.
  velto::testing::WriteFile(file, "x");
  Status both = retireSnapshotWithOps(file, "completed", failRemove, failRename);
  ASSERT_FALSE(both);
  EXPECT_TRUE(errors::Is(both.error(), kInjectedSnapshotFailure));
  EXPECT_THAT(both.error().Message(), HasSubstr("remove: injected; move aside: injected"));
  EXPECT_THAT(SnapshotDirNames(dir.path()), ElementsAre("network_snapshot_tun0.json"));
  fs::remove(file);

  // No regular file: a directory and a symbolic link are refused untouched.
  fs::create_directory(file);
  Status d = retirePacketSnapshot(file);
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrNotRegularFile));
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);
  velto::testing::WriteFile(dir / "target", "kept");
  fs::create_symlink(dir / "target", file);
  Status l = retirePacketSnapshot(file);
  ASSERT_FALSE(l);
  EXPECT_TRUE(errors::Is(l.error(), ErrNotRegularFile));
  EXPECT_TRUE(fs::is_symlink(file));
}

}  // namespace
}  // namespace velto::platform
