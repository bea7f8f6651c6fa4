/*
 * Checks the import of the desktop client's INI settings into the state store, from parsing the
 * file to what a later load returns. Most tests give ImportQT a file and a store in a temporary
 * directory, then compare the returned state or the stored one. Values that cannot be used are
 * skipped one by one, while a bad catalog or an unsuitable file fails the whole import and leaves
 * the store as it was. The last test covers the parser and the byte-array decoder alone.
 */
#include "desktopimport/desktopimport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sentinels.h"
#include "platform/file/atomic_file.h"
#include "state/remembered_password.h"
#include "support/temp_store.h"
#include "support/test_support.h"

namespace velto::desktopimport {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

using velto::testing::StorePathsIn;

fs::path Fixture() { return velto::testing::SourceDir() / "tests/state/testdata/VeltoRelease.ini"; }

TEST(ImportQTTest, FixtureLandsExactlyTheListedKeys) {
  TempDir dir;
  state::Store store(StorePathsIn(dir.path()), SystemClock::Default());
  // The expectation starts from the state before the import and is then edited field by field, so
  // a change to some other field shows up as a difference in the JSON below.
  state::PersistentState expected = store.Load().value();

  Result<QTImport> got = ImportQT(store, Fixture().string());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Result.Path, Fixture().string());
  EXPECT_EQ(got->Result.ImportedDomains, 2);
  EXPECT_EQ(got->Result.ImportedNodes, 2);
  EXPECT_TRUE(got->Result.ImportedRememberedPassword);

  expected.Language = "zh-Hans";
  expected.LanguageSource = "explicit";
  expected.LastUsername = "alice@example.com";
  expected.APIDomains = {"https://api1.example.com", "https://api2.example.com"};
  expected.APIBaseURL = "https://api1.example.com";
  expected.SelectedNodeID = "1024";
  // The file's single SOCKS5 port applies to every listener.
  for (state::Listener& l : expected.ProxyListeners) l.Address = "127.0.0.1:1081";
  // Nodes, tabs and credentials are copied from the result, so the full comparison cannot vouch
  // for them; nodes and credentials get checks of their own further down.
  expected.Catalog.Nodes = got->State.Catalog.Nodes;
  expected.Catalog.Tabs = got->State.Catalog.Tabs;
  expected.Catalog.Stale = true;
  expected.RememberMe = true;
  expected.AuthState = "cached";
  // The credentials are dereferenced below, so the test has to stop here if there are none.
  ASSERT_TRUE(got->State.SavedCredentials);
  expected.SavedCredentials = got->State.SavedCredentials;
  EXPECT_EQ(json::MarshalIndent(got->State, "", " "), json::MarshalIndent(expected, "", " "));

  ASSERT_EQ(got->State.Catalog.Nodes.size(), 2u);
  EXPECT_EQ(got->State.Catalog.Nodes[0].Host, "us1.example.net");
  EXPECT_EQ(got->State.SavedCredentials->Username, "alice@example.com");
  EXPECT_EQ(state::LoadRememberedPassword(got->State.SavedCredentials, store.Paths()).value(),
            "s3cret pw");
  // And it is what a later load sees.
  EXPECT_EQ(store.Load().value().SelectedNodeID, "1024");
}

TEST(ImportQTTest, SkipsWhatCannotBeUsedAndFailsWholeOnABadCatalog) {
  TempDir dir;
  state::Store store(StorePathsIn(dir.path()), SystemClock::Default());
  // Ports outside 1 to 65535 and text that is no number leave the default 1080, while "+1082" is
  // read as 1082. A password is taken over only with a user name, RememberMe set to true and a
  // value that is not empty. A cache entry that is not base64 is skipped too.
  struct Case {
    std::string ini;
    std::string socks;  // expected listener address of both listeners
    bool password;
  } cases[] = {
      {"[PROXY]\nSOCKS5=70000\n", "127.0.0.1:1080", false},
      {"[PROXY]\nSOCKS5=0\n", "127.0.0.1:1080", false},
      {"[PROXY]\nSOCKS5=abc\n", "127.0.0.1:1080", false},
      {"[PROXY]\nSOCKS5=+1082\n", "127.0.0.1:1082", false},
      // No user name: the password is not taken over.
      {"[GeneralSetting]\nRememberMe=true\nUserPWD=@ByteArray(cHc=)\n", "127.0.0.1:1080", false},
      {"[GeneralSetting]\nUserName=bob\nRememberMe=true\nUserPWD=\n", "127.0.0.1:1080", false},
      {"[GeneralSetting]\nUserName=bob\nRememberMe=false\nUserPWD=cHc=\n", "127.0.0.1:1080", false},
      {"[Cache]\nCacheChannelOriginal=@ByteArray(not base64!)\n", "127.0.0.1:1080", false},
  };
  for (const Case& c : cases) {
    TempDir fresh;  // each case starts from the default state
    state::Store case_store(StorePathsIn(fresh.path()), SystemClock::Default());
    const fs::path ini = fresh / "case.ini";
    velto::testing::WriteFile(ini, c.ini);
    Result<QTImport> got = ImportQT(case_store, ini.string());
    // An unusable value is no error: the import as a whole must still succeed.
    ASSERT_TRUE(got) << c.ini << got.error().Message();
    for (const state::Listener& l : got->State.ProxyListeners)
      EXPECT_EQ(l.Address, c.socks) << c.ini;
    EXPECT_EQ(got->Result.ImportedRememberedPassword, c.password) << c.ini;
    EXPECT_EQ(got->State.AuthState.str(), "logged_out") << c.ini;
    EXPECT_EQ(got->Result.ImportedNodes, 0) << c.ini;
  }

  // Valid base64 that is no catalog payload stops the import before anything is saved.
  const state::PersistentState before = store.Load().value();
  // The outer store was not used by the cases above, so it still holds the default state.
  const fs::path ini = dir / "bad.ini";
  velto::testing::WriteFile(ini,
                            "[GeneralSetting]\nUserName=carol\n[Cache]\n"
                            "CacheChannelOriginal=@ByteArray(eyJkYXRhIjp7fX0=)\n");
  EXPECT_FALSE(ImportQT(store, ini.string()));
  // The file gives a valid user name ahead of the bad catalog; finding the old name here shows
  // that nothing was saved halfway.
  EXPECT_EQ(store.Load().value().LastUsername, before.LastUsername);
}

TEST(ImportQTTest, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  state::Store store(StorePathsIn(dir.path()), SystemClock::Default());
  const fs::path link = dir / "link.ini";
  // The target imports without trouble in the first test, so a refusal here is due to the link
  // itself.
  fs::create_symlink(Fixture(), link);
  const fs::path big = dir / "big.ini";
  velto::testing::WriteFile(big, "[GeneralSetting]\nUserName=" + std::string(17 << 20, 'a') + "\n");
  const fs::path fifo = dir / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A link to a real settings file, a file past the limit, a directory, a FIFO with no writer
  // (a blocking open would hang) and an endless device.
  for (const fs::path& p : {link, big, dir.path(), fifo, fs::path("/dev/zero")}) {
    Result<QTImport> got = ImportQT(store, p.string());
    ASSERT_FALSE(got) << p;
    // The oversized file is a regular one, so it may fail with another error; the others must
    // carry the sentinel.
    EXPECT_TRUE(p == big || errors::Is(got.error(), platform::ErrNotRegularFile))
        << p << ": " << got.error().Message();
  }
  EXPECT_TRUE(store.Load().value().LastUsername.empty()) << "nothing was imported";
}

TEST(ImportQTTest, MissingFileNamesThePathAndTheSentinels) {
  TempDir dir;
  state::Store store(StorePathsIn(dir.path()), SystemClock::Default());
  const std::string missing = (dir / "nope.ini").string();
  Result<QTImport> got = ImportQT(store, missing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(got.error(), ErrDesktopConfigNotFound));
  EXPECT_TRUE(got.error().Message().ends_with(missing)) << got.error().Message();

  const char* old_home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  // An empty argument asks for the default place under HOME, which has no such file here. The
  // assertions wait until HOME is restored, so a failing one cannot leave it changed for later
  // tests.
  Result<std::string> path = ResolveQTConfigPath("");
  ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Message().ends_with((dir / ".config/Velto/VeltoRelease.ini").string()))
      << path.error().Message();
}

TEST(ParseINITest, SectionsKeysAndByteArrays) {
  // Keys ahead of the first header go to the section with the empty name, and a line splits at its
  // first equals sign, so "k = v = w" gives "v = w". "[ A ]" continues section A, while "[a]" is a
  // section of its own. Quotes stay in the value, and a line without an equals sign is skipped.
  Result<INISections> ini =
      parseINI("top=1\r\n[A]\nk = v = w\n; c\n# c\n[ A ]\nk2=\"q\"\n[a]\nk=lower\nnot a pair\n");
  ASSERT_TRUE(ini);
  EXPECT_EQ((*ini)[""]["top"], "1");
  EXPECT_EQ((*ini)["A"]["k"], "v = w");
  EXPECT_EQ((*ini)["A"]["k2"], "\"q\"");
  EXPECT_EQ((*ini)["a"]["k"], "lower");

  // A single line of 8 MiB is too long and makes the parser fail instead of cutting it short.
  EXPECT_FALSE(parseINI(std::string(8 * 1024 * 1024, 'x') + "\n"));
  // The wrapper and the quotes are optional. Bad base64 gives an empty string, so a caller cannot
  // tell it from an empty value.
  EXPECT_EQ(decodeQTByteArray(" \"@ByteArray(aGk=)\" "), "hi");
  EXPECT_EQ(decodeQTByteArray("aGk="), "hi");
  EXPECT_EQ(decodeQTByteArray("aGk"), "");  // padding is required
  EXPECT_EQ(decodeQTByteArray("@ByteArray()"), "");
}

}  // namespace
}  // namespace velto::desktopimport
