/*
 * Checks how a packet snapshot is published and how it is later retired, with single steps
 * replaced by fakes. Publishing writes a temporary file beside the target and hands it to a rename
 * callback, which lets a test look at the file just before it becomes visible, or make that step
 * fail. Retiring tries to remove the file and otherwise moves it to another name; both operations
 * are passed in, so each table row can break a chosen step and check which name is left. Real
 * write failures come from lowering the process's file-size limit around the call.
 */
#include "platform/file/packet_snapshot.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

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

// A sentinel has an identity that errors::Is can find inside a wrapped or joined error, so the
// tests can tell that this very failure was passed on.
const Error kInjectedSnapshotFailure = Error::Sentinel("injected");

std::vector<std::string> SnapshotDirNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The braces select the iterator-pair constructor: "new" becomes three bytes, with no terminator.
std::vector<uint8_t> SnapshotBytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PacketSnapshotWriterTest, PublishesAPrivateFileThroughTheGivenRename) {
  TempDir dir;
  const fs::path target = dir / "network_snapshot_tun0.json";
  velto::testing::WriteFile(target, "old");
  // With an empty umask nothing is masked off, so the 0600 seen below can come from the writer's
  // own mode alone. The old mask is put back before the first ASSERT that could leave the test.
  mode_t old_mask = ::umask(0);
  std::vector<std::string> renames;
  Status s = writePacketSnapshotWithRename(
      target, SnapshotBytes(R"({"reverts":[]})"), [&](const fs::path& from, const fs::path& to) {
        renames.push_back(from.filename().string() + " -> " + to.filename().string());
        struct stat st;
        // EXPECT and not ASSERT, because ASSERT returns void and this lambda returns a Status.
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
  // The published file is the renamed temporary one, so it brings its own mode and takes nothing
  // over from the file it replaced.
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(SnapshotDirNames(dir.path()), ElementsAre("network_snapshot_tun0.json"));
}

// Each row stops the writer at one step: a missing directory stops the creation, the size limit
// stops the write, and the fake rename stops the publication.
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
    // Records whether the rename was reached at all; a failed creation or write must return before
    // it.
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
      // Ignoring SIGXFSZ turns the size limit into an EFBIG error from write instead of a signal
      // that ends the process.
      auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      if (c.name == "write") {
        rlimit small = old_limit;
        // Of the 65536 bytes the first 4096 fit, so the failure leaves a partly written temporary
        // file to clean up.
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
    // In the create row the directory does not exist and no old file was planted, so there is
    // nothing to compare.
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
        // Moving the temporary file out leaves the work directory empty, which is what allows the
        // plain remove on the next line to succeed.
        Status r = platformRename(from, dir / "elsewhere" / "x");
        fs::remove(dir / "work");
        return r;
      });
  // The content is already in place when the flush fails, so reporting an error would wrongly
  // suggest that nothing was published.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(velto::testing::ReadFile(dir / "elsewhere" / "x"), "new");
}

// The generic category makes errno values such as EBUSY comparable with std::errc, and the text
// has the same "remove <path>" form as the platform's own removal error.
Error SnapshotOSError(int code, const fs::path& p) {
  return Error::FromCode(std::error_code(code, std::generic_category()), "remove " + p.native());
}

// Every way a retirement goes, against the steps it is made of: the removal first, then the
// move onto a placeholder, then the placeholder's removal.
TEST(RetireSnapshotTest, RemovesOrMovesAsideOrReportsBothCauses) {
  struct Case {
    std::string where;
    std::string plant;         // "file", "missing", "empty dir", "full dir", "symlink"
    int remove_error;          // 0: the platform's removal; else this code for the path
    bool placeholder_removal;  // the fake's removal of the placeholder succeeds
    bool rename_fails;
    std::string suffix;
    bool ok;
    std::string left;  // the entry left in the folder besides "target": "" or a name prefix
    bool warned;
  };
  // Take the busy row: removing the file fails with EBUSY, the move succeeds, and removing the new
  // name works, so nothing is left. In the two EACCES rows that last removal fails as well, yet
  // the result is still success, with the file kept under a dot name and one warning. The full
  // directory is not moved at all and keeps its name.
  const Case cases[] = {
      {"a file is removed", "file", 0, true, false, "completed", true, "", false},
      {"a missing path is done", "missing", 0, true, false, "completed", true, "", false},
      {"an empty directory is removed", "empty dir", 0, true, false, "completed", true, "", false},
      {"a link is removed, its target kept", "symlink", 0, true, false, "completed", true, "",
       false},
      {"a busy file is moved aside, then removed", "file", EBUSY, true, false, "completed", true,
       "", false},
      {"a file that cannot be removed stays aside", "file", EACCES, false, false, "completed", true,
       ".network_snapshot_tun0.json.completed-", true},
      {"the handed-over word", "file", EACCES, false, false, "transferred", true,
       ".network_snapshot_tun0.json.transferred-", true},
      {"neither removed nor moved", "file", EBUSY, true, true, "completed", false,
       "network_snapshot_tun0.json", false},
      {"a full directory", "full dir", 0, true, false, "completed", false,
       "network_snapshot_tun0.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir dir;
    const fs::path file = dir / "network_snapshot_tun0.json";
    velto::testing::WriteFile(dir / "target", "kept");
    if (c.plant == "file") velto::testing::WriteFile(file, "x");
    if (c.plant == "empty dir") fs::create_directory(file);
    if (c.plant == "full dir") {
      fs::create_directory(file);
      velto::testing::WriteFile(file / "inside", "x");
    }
    if (c.plant == "symlink") fs::create_symlink(dir / "target", file);
    std::vector<std::string> removals;
    auto remove = [&](const fs::path& p) -> Status {
      removals.push_back(p.filename().string());
      // The placeholder's name is not known in advance, so the fake tells the two removals apart
      // by whether the path is the snapshot itself.
      if (c.remove_error != 0 && p == file) return Fail(SnapshotOSError(c.remove_error, p));
      if (p != file && !c.placeholder_removal) return Fail(SnapshotOSError(EACCES, p));
      return platformRemove(p);
    };
    auto rename = [&](const fs::path& from, const fs::path& to) -> Status {
      if (c.rename_fails) return Fail(kInjectedSnapshotFailure);
      return platformRename(from, to);
    };
    std::vector<std::string> warnings;
    Status s = retireSnapshotWithOps(file, c.suffix, remove, rename,
                                     [&](std::string_view w) { warnings.emplace_back(w); });
    ASSERT_EQ(bool(s), c.ok) << (s ? "" : s.error().Message());
    std::vector<std::string> names = SnapshotDirNames(dir.path());
    // The target is planted in every row and would otherwise appear in each listing. Its content
    // is checked below, which shows that removing the link did not follow it.
    std::erase(names, "target");
    if (c.left.empty()) {
      EXPECT_TRUE(names.empty()) << names.front();
    } else {
      // Exactly one entry also proves that a failed rename leaves no placeholder beside the
      // snapshot.
      ASSERT_EQ(names.size(), 1u);
      EXPECT_THAT(names[0], StartsWith(c.left));
    }
    EXPECT_EQ(velto::testing::ReadFile(dir / "target"), "kept");
    if (c.warned) {
      // The wording is the same for both suffixes, so the "transferred" row expects "completed"
      // here too.
      EXPECT_THAT(warnings, ElementsAre("restored packet snapshot removed from recovery scans; "
                                        "completed file cleanup deferred"));
      EXPECT_EQ(velto::testing::ReadFile(dir / names[0]), "x");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    if (c.remove_error == EBUSY && c.ok) {
      // The placeholder's name was removed after the move.
      ASSERT_EQ(removals.size(), 2u);
      EXPECT_THAT(removals[1], StartsWith(".network_snapshot_tun0.json.completed-"));
    }
  }
}

// A failed retirement joins the removal's failure with what stopped the move: two lines, either
// cause found through the error.
TEST(RetireSnapshotTest, TheCompoundErrorCarriesBothCauses) {
  TempDir dir;
  const fs::path file = dir / "network_snapshot_tun0.json";
  fs::create_directory(file);
  velto::testing::WriteFile(file / "inside", "x");
  // This entry point runs the real operations: the removal fails because the directory is not
  // empty, and the move is then refused because the path is not a regular file.
  Status full = retirePacketSnapshot(file);
  ASSERT_FALSE(full);
  EXPECT_EQ(errors::CodeOf(full.error()), std::make_error_code(std::errc::directory_not_empty));
  EXPECT_TRUE(errors::Is(full.error(), ErrRestoredSnapshotNotRegular));
  EXPECT_EQ(full.error().Message(), "remove " + file.native() + ": directory not empty" +
                                        "\nrestored packet snapshot is not a regular file");

  fs::remove_all(file);
  velto::testing::WriteFile(file, "x");
  const Error busy = SnapshotOSError(EBUSY, file);
  // Both steps fail here, and the removal's error must come first in the joined message.
  Status both = retireSnapshotWithOps(
      file, "completed", [&](const fs::path&) -> Status { return Fail(busy); },
      [](const fs::path&, const fs::path&) -> Status { return Fail(kInjectedSnapshotFailure); });
  ASSERT_FALSE(both);
  EXPECT_TRUE(errors::Is(both.error(), busy));
  EXPECT_TRUE(errors::Is(both.error(), kInjectedSnapshotFailure));
  EXPECT_EQ(both.error().Message(), busy.Message() + "\ninjected");
  // The removal callback refuses every path, yet the snapshot is the sole entry, so a failed move
  // must not depend on that callback to leave the folder tidy.
  EXPECT_THAT(SnapshotDirNames(dir.path()), ElementsAre("network_snapshot_tun0.json"));
}

}  // namespace
}  // namespace velto::platform
