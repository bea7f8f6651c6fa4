// The user's settings file as the store's backend: read back by another process's rewrite,
// watched through inotify, a missing file the zero state, the store's own writes silent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/machine/winerror.h"
#include "platform/sysproxy/sysproxy.h"
#include "platform/sysproxy/utf16.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::platform::sysproxy {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFile, AnotherProcessRewritesItAndTheWatcherFires) {
  velto::testing::TempDir d;
  const fs::path file = d.path() / "VeltoCLI" / "proxy-settings.json";
  UserProxyStore store;
  ASSERT_TRUE(store.UseBackend(NewFileBackend(file)));
  EXPECT_EQ(store.BackendName(), "file");
  std::atomic<int> signals{0};
  store.Watch([&] { ++signals; });

  // No file: a user without settings.
  Result<IEProxyConfig> none = store.ReadIEProxyConfig();
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsWinErr(none.error(), kErrorFileNotFound)) << none.error().Message();

  // The store's own write: mode 0600, read back, no signal.
  const std::vector<PerConnOption> pac = {
      {.Option = kPerConnFlags, .Flags = kProxyTypeDirect | kProxyTypeAutoProxyURL},
      {.Option = kPerConnAutoconfigURL, .Value = toUTF16("http://127.0.0.1:7001/pac")}};
  ASSERT_TRUE(store.SetOption(kInternetOptionPerConnectionOption, &pac));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Result<IEProxyConfig> mine = store.ReadIEProxyConfig();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->AutoConfigURL, toUTF16("http://127.0.0.1:7001/pac"));

  // Another process replaces the file as an editor would: the watcher fires, the read follows.
  const std::string script =
      "import json,os,sys\n"
      "p=sys.argv[1]\n"
      "json.dump({'flags':3,'proxy_server':'10.0.0.9:3128','proxy_bypass':'<local>',"
      "'auto_config_url':''},open(p+'.new','w'))\n"
      "os.replace(p+'.new',p)\n";
  ASSERT_EQ(velto::testing::WaitExit(
                velto::testing::Spawn({"/usr/bin/python3", "-c", script, file.native()})),
            0);
  ASSERT_TRUE(velto::testing::Eventually([&] { return signals.load() >= 1; }));
  EXPECT_EQ(signals.load(), 1) << "the store's own write did not signal";
  Result<IEProxyConfig> theirs = store.ReadIEProxyConfig();
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->AutoConfigURL);
  EXPECT_EQ(theirs->Proxy, toUTF16("10.0.0.9:3128"));

  // Removed: the zero state again, and a change to report.
  fs::remove(file);
  ASSERT_TRUE(velto::testing::Eventually([&] { return signals.load() >= 2; }));
  EXPECT_FALSE(store.ReadIEProxyConfig());

  // A file that does not decode is a read error, not the zero state.
  velto::testing::WriteFile(file, "{not json");
  Result<IEProxyConfig> bad = store.ReadIEProxyConfig();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("decode "), std::string::npos) << bad.error().Message();
  ASSERT_TRUE(store.UseBackend(nullptr));
  EXPECT_EQ(store.BackendName(), "memory");
}

}  // namespace
}  // namespace velto::platform::sysproxy
