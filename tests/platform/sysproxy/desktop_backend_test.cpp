// The desktop's proxy settings as the store's backend, on GIO's keyfile backend in a temporary
// home, read back and changed by the `gsettings` program as an independent client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "platform/sysproxy/sysproxy.h"
#include "platform/sysproxy/utf16.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::platform::sysproxy {
namespace {


// GIO reads its backend and the user's folders once per process, so the keyfile home is set
// before any test (and before GIO) runs: by a global environment, which runs only when tests
// run (not for the listing) and removes the home after the last.
class KeyfileHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    home_.emplace();
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    ::setenv("HOME", home_->path().c_str(), 1);
  }
  void TearDown() override { home_.reset(); }
  bool Set() const { return home_.has_value(); }

 private:
  std::optional<velto::testing::TempDir> home_;
};
KeyfileHome* const kHome =
    static_cast<KeyfileHome*>(::testing::AddGlobalTestEnvironment(new KeyfileHome));

std::string gsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<velto::testing::PipedChild> c = velto::testing::SpawnPiped(argv);
  EXPECT_TRUE(c);
  ::close(c->stdin_fd);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(c->stdout_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(c->stdout_fd);
  EXPECT_EQ(velto::testing::WaitExit(c->pid), 0) << args[0];
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DesktopSettings, WritesReadBackByGSettingsAndTheUsersChangesSignal) {
  ASSERT_TRUE(kHome->Set());
  UserProxyStore store;
  ASSERT_TRUE(store.UseBackend(NewDesktopBackend()));
  ASSERT_EQ(store.BackendName(), "desktop");
  std::atomic<int> signals{0};
  store.Watch([&] { ++signals; });
  ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
  Result<IEProxyConfig> fresh = store.ReadIEProxyConfig();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->AutoConfigURL);
  EXPECT_FALSE(fresh->Proxy);

  // A PAC: mode auto with its URL.
  const std::vector<PerConnOption> pac = {
      {.Option = kPerConnFlags, .Flags = kProxyTypeDirect | kProxyTypeAutoProxyURL},
      {.Option = kPerConnAutoconfigURL, .Value = toUTF16("http://127.0.0.1:7001/pac?v=3")},
      {.Option = kPerConnProxyServer},
      {.Option = kPerConnProxyBypass}};
  ASSERT_TRUE(store.SetOption(kInternetOptionPerConnectionOption, &pac));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'auto'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "autoconfig-url"}),
            "'http://127.0.0.1:7001/pac?v=3'");
  Result<IEProxyConfig> mine = store.ReadIEProxyConfig();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->AutoConfigURL, toUTF16("http://127.0.0.1:7001/pac?v=3"));

  // A global proxy: manual with the HTTP proxy alone and the local names bypassed.
  const std::vector<PerConnOption> global = {
      {.Option = kPerConnFlags, .Flags = kProxyTypeDirect | kProxyTypeProxy},
      {.Option = kPerConnProxyServer, .Value = toUTF16("http=[::1]:1080")},
      {.Option = kPerConnProxyBypass, .Value = toUTF16("<local>")},
      {.Option = kPerConnAutoconfigURL}};
  ASSERT_TRUE(store.SetOption(kInternetOptionPerConnectionOption, &global));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'::1'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), "1080");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "host"}), "''");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}),
            "['localhost', '127.0.0.0/8', '::1']");
  Result<IEProxyConfig> g = store.ReadIEProxyConfig();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Proxy, toUTF16("http=[::1]:1080"));
  EXPECT_EQ(signals.load(), 0) << "the store's own writes do not signal";

  // The user's change in another program reaches the watchers, and the read follows it.
  gsettings({"set", "org.gnome.system.proxy", "mode", "none"});
  ASSERT_TRUE(velto::testing::Eventually([&] { return signals.load() >= 1; }));
  Result<IEProxyConfig> theirs = store.ReadIEProxyConfig();
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->Proxy);

  // Off: mode none only; the user's other keys stay.
  const std::vector<PerConnOption> off = {{.Option = kPerConnFlags, .Flags = kProxyTypeDirect}};
  ASSERT_TRUE(store.SetOption(kInternetOptionPerConnectionOption, &off));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'::1'");
  ASSERT_TRUE(store.UseBackend(nullptr));
}

}  // namespace
}  // namespace velto::platform::sysproxy
