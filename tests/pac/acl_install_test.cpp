// The install of the embedded ACL assets: the tree as embedded, its modes, a second run, the
// default directory and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "embeddata/embeddata.h"
#include "pac/service.h"
#include "support/swap_hook.h"
#include "support/test_support.h"

namespace velto::pac {
namespace {

namespace fs = std::filesystem;

// A failed stat gives 0, which matches none of the modes expected below. The mask keeps the
// setuid, setgid and sticky bits, so a stray one also fails the comparison.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ACLAssetsInstall, WritesTheEmbeddedTreeWithOpenModesAndTheSameFilesAgain) {
  velto::testing::TempDir tmp;
  const fs::path dir = tmp / "opt/VeltoCLI/acl-assets";
  const mode_t old_umask = ::umask(077);  // modes are set exactly, whatever the umask
  // The trailing slash must not change the target. Under the umask above, a file merely created
  // with 0644 would end up as 0600.
  ASSERT_TRUE(InstallACLAssets(dir.native() + "/"));
  ::umask(old_umask);

  // With no embedded files the loops below would check nothing and pass.
  ASSERT_FALSE(embeddata::Files().empty());
  std::vector<std::string> want, got;
  for (const embeddata::File& f : embeddata::Files()) {
    want.push_back(std::string(f.path));
    EXPECT_EQ(velto::testing::ReadFile(dir / f.path), f.data) << f.path;
    EXPECT_EQ(ModeOf(dir / f.path), 0644) << f.path;
    // Climbs from the file's folder up to and including dir. For pac/template-global.pac that is
    // pac and then dir itself; the folders above dir are not checked.
    for (fs::path p = (dir / f.path).parent_path(); p != dir.parent_path(); p = p.parent_path()) {
      EXPECT_EQ(ModeOf(p), 0755) << p;
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) got.push_back(fs::relative(e.path(), dir).native());
  }
  // Directory iteration has no fixed order, so the found paths are sorted. The embedded list is
  // compared as it stands and therefore has to be in sorted order already.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (const char* name :
       {"gfwlist/gfwlist.seed.txt", "pac/template-global.pac", "pac/template-gfwlist.pac"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }

  // A second run replaces every file with the same content; an edited file comes back.
  velto::testing::WriteFile(dir / "pac/template-global.pac", "edited");
  ::chmod(dir.c_str(), 0700);
  ASSERT_TRUE(InstallACLAssets(dir.native()));
  // The mode of a folder that already exists is set again too, not only that of a new one.
  EXPECT_EQ(ModeOf(dir), 0755);
  for (const embeddata::File& f : embeddata::Files()) {
    EXPECT_EQ(velto::testing::ReadFile(dir / f.path), f.data) << f.path;
  }
  size_t files = 0;
  // Each bool adds 0 or 1, so this counts regular files. A leftover beside the real ones would
  // make it exceed the embedded count.
  for (const auto& e : fs::recursive_directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, want.size()) << "no temporary file is left";
}

TEST(ACLAssetsInstall, ABlankDirectoryMeansTheDefaultAndARelativeOneIsRefused) {
  velto::testing::TempDir tmp;
  const fs::path def = tmp / "beside-the-binary/acl-assets";
  // The lambda refers to def, which is declared earlier and so outlives the hook.
  velto::testing::SwapHook swap(config::defaultACLAssetsDirFunc,
                                std::function<std::string()>([&] { return def.native(); }));
  ASSERT_TRUE(InstallACLAssets("  "));
  EXPECT_TRUE(fs::exists(def / "pac/template-global.pac"));

  const fs::path cwd = fs::current_path();
  // A relative path wrongly accepted would now land inside tmp, where the check below can see it.
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test.
  fs::current_path(tmp.path());
  Status st = InstallACLAssets("relative/acl-assets");
  fs::current_path(cwd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "acl assets dir must be absolute: relative/acl-assets");
  EXPECT_FALSE(fs::exists(tmp / "relative"));

  // A file where a folder must go ends the walk with the wrapped cause.
  const fs::path blocked = tmp / "blocked";
  fs::create_directories(blocked);
  // The gfwlist folder is installed before pac, so the failure comes midway. Files already written
  // stay in place; nothing is rolled back.
  velto::testing::WriteFile(blocked / "pac", "not a folder");
  st = InstallACLAssets(blocked.native());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("install embedded acl assets: "))
      << st.error().Message();
  EXPECT_TRUE(fs::exists(blocked / "gfwlist/gfwlist.seed.txt")) << "written before the failure";
}

}  // namespace
}  // namespace velto::pac
