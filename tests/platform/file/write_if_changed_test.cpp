#include "platform/file/write_if_changed.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using velto::testing::TempDir;

struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(WriteFileIfChanged, EqualFileUntouchedAndChangedOneReplaced) {
  TempDir dir;
  const fs::path target = dir / "lib/blob.bin";  // the directory is made
  const std::string blob("\x01\x02\x00\xff payload", 12);
  ASSERT_TRUE(WriteFileIfChanged(target, blob, 0644));
  EXPECT_EQ(velto::testing::ReadFile(target), blob);
  EXPECT_EQ(StatOf(target).st_mode & 07777, 0644u);

  // Equal bytes: no write at all (same inode, same modification time), mode left as it is.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  struct stat before = StatOf(target);
  ASSERT_TRUE(WriteFileIfChanged(target, blob, 0644));
  struct stat same = StatOf(target);
  EXPECT_EQ(same.st_ino, before.st_ino);
  EXPECT_EQ(same.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(same.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(same.st_mode & 07777, 0600u);

  // One byte different: a new file renamed over the old one, with the mode asked for, and no
  // temporary file left.
  std::string changed = blob;
  changed[5] ^= 1;
  ASSERT_TRUE(WriteFileIfChanged(target, changed, 0644));
  struct stat after = StatOf(target);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(velto::testing::ReadFile(target), changed);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileIfChanged, Errors) {
  TempDir dir;
  velto::testing::WriteFile(dir / "plain", "x");
  // A dangling link: the target reads as missing, but its directory cannot be made.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string where;
    fs::path target;
    std::string prefix;
  } cases[] = {
      {"directory cannot be made", dir / "dangling/blob.bin", "mkdir target directory: "},
      {"read fails", dir.path(), "read existing file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Status st = WriteFileIfChanged(c.target, "blob", 0644);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.prefix));
  }
  EXPECT_EQ(velto::testing::ReadFile(dir / "plain"), "x");
}

}  // namespace
}  // namespace velto::platform
