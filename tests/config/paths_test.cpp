/*
 * Checks how the environment, the process role and the file system decide the program's paths: a
 * user's XDG layout, the fixed service layout, the locations derived from both and the directories
 * made from them. Tests that depend on variables hold a ScopedEnv, while tests that replace a
 * function variable of the library save it first and assign it back at the end. Both kinds of
 * state belong to the whole process, so these tests cannot share a process with others running at
 * the same time. What EnsurePaths creates lies under a TempDir; the layout tests only compare
 * text.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "support/test_support.h"

namespace velto::config {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

// Sets (or, with nullopt, unsets) variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Applies the entries in order, saving each old value just before the change. A name may appear
  // once per list: a second entry would save the value the first had set, and the original would
  // be lost.
  explicit ScopedEnv(
      std::initializer_list<std::pair<const std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old text is copied into a string before Set runs, because setenv may change the
      // storage that getenv points into.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  // Scopes may nest: the inner one is destroyed first and puts back what the outer one had set,
  // then the outer one restores the original values.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // nullopt marks a variable that was absent, so it is unset again instead of being left behind as
  // an empty one.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(PathsTest, UserLayoutFollowsXDG) {
  // The slash at the end of /xdg/cache/ must not double in the results: the runtime directory is
  // /xdg/cache/VeltoCLI.
  ScopedEnv env({{"HOME", "/home/anna"},
                 {"XDG_CONFIG_HOME", "/xdg/config"},
                 {"XDG_CACHE_HOME", "/xdg/cache/"}});
  Paths p = ResolvePaths().value();
  EXPECT_EQ(p.ConfigDir, "/xdg/config/VeltoCLI");
  EXPECT_EQ(p.RuntimeDir, "/xdg/cache/VeltoCLI");
  EXPECT_EQ(p.LogDir, "/xdg/cache/VeltoCLI/logs");
  EXPECT_EQ(p.StateFile, "/xdg/config/VeltoCLI/state.json");
  EXPECT_EQ(p.CredentialsKeyFile, "/xdg/config/VeltoCLI/credentials.key");
  EXPECT_EQ(p.HistoryFile, "/xdg/config/VeltoCLI/history");
  EXPECT_EQ(p.ProfilesDir, "/xdg/config/VeltoCLI/profiles");
  EXPECT_EQ(p.SocketPath, "/xdg/cache/VeltoCLI/control.sock");
  EXPECT_EQ(p.PIDFile, "/xdg/cache/VeltoCLI/daemon.pid");
  // The control address is the plain socket path, with no scheme in front.
  EXPECT_EQ(p.ControlAddr, p.SocketPath);

  // Relative XDG values are ignored in favour of the home directory.
  ScopedEnv relative({{"XDG_CONFIG_HOME", "rel"}, {"XDG_CACHE_HOME", std::nullopt}});
  // HOME still comes from the outer scope, so the relative value and the absent one both lead to
  // folders under /home/anna.
  p = ResolvePaths().value();
  EXPECT_EQ(p.ConfigDir, "/home/anna/.config/VeltoCLI");
  EXPECT_EQ(p.RuntimeDir, "/home/anna/.cache/VeltoCLI");
}

TEST(PathsTest, UserLayoutFailsWithoutAHome) {
  {
    // XDG_CACHE_HOME is left as it was: the message expected is the one about the config
    // directory, whatever that variable holds.
    ScopedEnv env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
    Result<Paths> p = ResolvePaths();
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Message().starts_with("resolve user config dir: "));
  }
  // With the config directory given, the missing HOME shows at the runtime directory instead. An
  // empty XDG_CACHE_HOME counts as unset.
  ScopedEnv env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", ""}});
  Result<Paths> p = ResolvePaths();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("resolve runtime dir: "));
}

TEST(PathsTest, ServiceLayoutIgnoresTheEnvironment) {
  // The values follow the field order of Paths, from ConfigDir to ControlAddr, so a field added or
  // moved there changes this list too.
  const Paths want = {"/var/lib/velto",
                      "/run/velto",
                      "/var/log/velto",
                      "/var/lib/velto/state.json",
                      "/var/lib/velto/credentials.key",
                      "/var/lib/velto/history",
                      "/var/lib/velto/profiles",
                      "/run/velto/control.sock",
                      "/run/velto/daemon.pid",
                      "/run/velto/control.sock"};
  EXPECT_EQ(ResolveServicePaths().value(), want);
  ScopedEnv env({{"XDG_CONFIG_HOME", "/elsewhere"}, {"XDG_CACHE_HOME", "/run"}, {"HOME", "/"}});
  EXPECT_EQ(ResolveServicePaths().value(), want);
  // No variable points a user's layout at the service's control socket.
  EXPECT_NE(ResolvePaths().value().ControlAddr, want.ControlAddr);
  // Even a value that leads back to /run through the service's own folder differs, because the
  // user layout adds VeltoCLI before control.sock.
  ScopedEnv env2({{"XDG_CACHE_HOME", "/run/velto/.."}});
  EXPECT_NE(ResolvePaths().value().ControlAddr, want.ControlAddr);
}

// Both conditions are needed. Of the four combinations only user ID 0 with the explicit role gives
// /var/lib/velto; root without the role gets the user layout.
TEST(PathsTest, ServiceRoleNeedsRootAndTheExplicitRole) {
  ScopedEnv env({{"HOME", "/home/anna"}, {"XDG_CONFIG_HOME", std::nullopt}});
  // Replacing this function lets the root case run without root. It is put back after the loop, or
  // later tests would see user ID 1000.
  auto saved = effectiveUIDFunc;
  for (uid_t uid : {uid_t{0}, uid_t{1000}}) {
    effectiveUIDFunc = [uid] { return uid; };
    EXPECT_EQ(IsServiceProcess(true), uid == 0);
    EXPECT_FALSE(IsServiceProcess(false));
    EXPECT_EQ(ResolvePathsForProcess(true).value().ConfigDir,
              uid == 0 ? "/var/lib/velto" : "/home/anna/.config/VeltoCLI");
    EXPECT_EQ(ResolvePathsForProcess(false).value().ConfigDir, "/home/anna/.config/VeltoCLI");
  }
  effectiveUIDFunc = saved;
}

// The recovery root must survive a reboot, as the /etc/resolv.conf it restores does.
TEST(PathsTest, PacketRecoveryRootOutlivesAReboot) {
  ScopedEnv env({{"HOME", "/home/anna"}, {"XDG_CACHE_HOME", std::nullopt}});
  // Service paths in a test's folder, the configuration and runtime folders apart.
  Paths test_service;
  test_service.ConfigDir = "/tmp/t/lib";
  test_service.RuntimeDir = "/tmp/t/run";
  test_service.ControlAddr = "/tmp/t/run/control.sock";
  struct Row {
    std::string where;
    Paths paths;
    bool service_is_test;  // resolveServicePathsFunc gives test_service
    // The service keeps its root under the configuration directory, since /run is usually emptied
    // at boot; legacy is the place under the runtime directory. A user has no legacy place, so an
    // empty string is expected.
    std::string root, legacy;
  } rows[] = {
      {"the service", ResolveServicePaths().value(), false, "/var/lib/velto/packet",
       "/run/velto/packet"},
      {"a user", ResolvePaths().value(), false, "/home/anna/.cache/VeltoCLI/packet", ""},
      {"a test's service", test_service, true, "/tmp/t/lib/packet", "/tmp/t/run/packet"},
  };
  auto saved = resolveServicePathsFunc;
  for (const Row& r : rows) {
    // The third row's paths lie outside the fixed service layout, so the hook has to return
    // test_service while that row is checked.
    resolveServicePathsFunc =
        r.service_is_test
            ? std::function<Result<Paths>()>([&] { return Result<Paths>(test_service); })
            : saved;
    EXPECT_EQ(PacketRecoveryRoot(r.paths), r.root) << r.where;
    EXPECT_EQ(LegacyPacketRecoveryRoot(r.paths), r.legacy) << r.where;
  }
  resolveServicePathsFunc = saved;
}

TEST(PathsTest, JSONUsesTheFieldNames) {
  // Empty fields are written too, in field order. Renaming a field of Paths changes the JSON key
  // with it.
  const std::string text = json::Marshal(Paths{});
  EXPECT_EQ(text,
            R"({"ConfigDir":"","RuntimeDir":"","LogDir":"","StateFile":"","CredentialsKeyFile":"",)"
            R"("HistoryFile":"","ProfilesDir":"","SocketPath":"","PIDFile":"","ControlAddr":""})");
}

TEST(PathsTest, DerivedLocations) {
  Paths p;
  // Only ConfigDir is set, as these locations depend on nothing else, and its trailing slash must
  // not double.
  p.ConfigDir = "/c/VeltoCLI/";
  EXPECT_EQ(ProxyPACFile(p), "/c/VeltoCLI/proxy/pac/current.pac");
  EXPECT_EQ(ProxyGFWListFile(p), "/c/VeltoCLI/proxy/gfwlist/gfwlist.txt");
  EXPECT_EQ(ProxyZoneIPv6Dir(p), "/c/VeltoCLI/proxy/zone/ipv6");
  EXPECT_EQ(SplitRuleFile(p, "proxy"), "/c/VeltoCLI/split/rules/proxy.txt");
  EXPECT_EQ(SplitBuiltinListsDir(p), "/c/VeltoCLI/split/builtin");
  EXPECT_EQ(SplitDNSConfigFile(p), "/c/VeltoCLI/split/dns.json");
}

// Gives the permission bits with set-ID and sticky bits, or 0 when stat fails, so a missing path
// shows up as a wrong mode.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(EnsurePathsTest, CreatesEveryDirectoryPrivate) {
  TempDir dir;
  Paths p;
  p.ConfigDir = (dir / "cfg").string();
  p.RuntimeDir = (dir / "run").string();
  p.LogDir = "  ";  // blank: skipped
  fs::create_directories(dir / "cfg");
  // The directory exists beforehand with a wider mode, so EnsurePaths has to tighten it to 0700
  // and not only create what is absent.
  fs::permissions(dir / "cfg", fs::perms(0755));
  ASSERT_TRUE(EnsurePaths(p));
  for (const char* sub :
       {"cfg", "run", "cfg/profiles", "cfg/split/rules", "cfg/split/builtin", "cfg/proxy/pac",
        "cfg/proxy/gfwlist", "cfg/proxy/zone/ipv4", "cfg/proxy/zone/ipv6"}) {
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
    EXPECT_EQ(ModeOf(dir / sub), 0700u) << sub;
  }

  // A regular file as the parent makes mkdir fail for root as well, which a permission bit would
  // not.
  velto::testing::WriteFile(dir / "file", "");
  p.RuntimeDir = (dir / "file" / "run").string();
  Status s = EnsurePaths(p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("mkdir " + p.RuntimeDir + ": "))
      << s.error().Message();
}

TEST(EnsurePathsTest, TheServiceLogDirectoryKeepsTheModeProtectionGivesIt) {
  TempDir dir;
  Paths p;
  p.ConfigDir = (dir / "cfg").string();
  p.LogDir = (dir / "log").string();
  p.RuntimeDir = (dir / "run").string();
  // The control address alone marks these paths as the service's, although the directories are
  // temporary ones.
  p.ControlAddr = ResolveServicePaths().value().ControlAddr;
  ASSERT_TRUE(EnsurePaths(p));
  EXPECT_EQ(ModeOf(dir / "log"), 0755u);
  // Every save runs EnsurePaths again: the mode must stay what the users' programs need, and
  // the runtime directory must stay open to the users who reach its socket.
  fs::permissions(dir / "run", fs::perms(0755));
  ASSERT_TRUE(EnsurePaths(p));
  EXPECT_EQ(ModeOf(dir / "log"), 0755u);
  EXPECT_EQ(ModeOf(dir / "run"), 0755u);
  EXPECT_EQ(ModeOf(dir / "cfg"), 0700u);
  // A user's log and runtime directories stay private.
  p.ControlAddr = "/tmp/some-user/control.sock";
  // Only the address changed, yet the same two directories go from 0755 to 0700.
  ASSERT_TRUE(EnsurePaths(p));
  EXPECT_EQ(ModeOf(dir / "log"), 0700u);
  EXPECT_EQ(ModeOf(dir / "run"), 0700u);
}

TEST(ACLAssetsDirTest, Order) {
  TempDir dir;
  auto saved_default = defaultACLAssetsDirFunc;
  auto saved_packaged = packagedACLAssetsDirsFunc;
  const std::string beside = (dir / "exe" / "acl-assets").string();
  const std::string packaged = (dir / "pkg").string();
  defaultACLAssetsDirFunc = [&] { return beside; };
  // The blank entry is passed over and the blanks around the other are trimmed.
  packagedACLAssetsDirsFunc = [&] { return std::vector<std::string>{" ", " " + packaged}; };
  {
    // The variable wins although its directory does not exist: the value is trimmed but not looked
    // up.
    ScopedEnv env({{"VELTO_ACL_ASSETS_DIR", " /missing/assets "}});
    EXPECT_EQ(ACLAssetsDir(), "/missing/assets");
  }
  ScopedEnv env({{"VELTO_ACL_ASSETS_DIR", std::nullopt}});
#ifndef VELTO_DEV_ASSETS
  EXPECT_EQ(ACLAssetsDir(), beside);  // nothing exists: the default anyway
#endif
  // Directories appear in reverse order of preference: the packaged one is chosen while it is
  // alone, then loses to the one beside the program. Each call looks at the disk again.
  fs::create_directories(packaged);
  EXPECT_EQ(ACLAssetsDir(), packaged);
  fs::create_directories(beside);
  EXPECT_EQ(ACLAssetsDir(), beside);
  defaultACLAssetsDirFunc = saved_default;
  packagedACLAssetsDirsFunc = saved_packaged;
  EXPECT_TRUE(defaultACLAssetsDir().ends_with("/acl-assets"));
}

TEST(SetupTest, CopiesTheDomainDirectoryAddress) {
  // Setup has to succeed before the address is read. Only the scheme is compared, so the address
  // may change without touching this test.
  ASSERT_TRUE(config::Setup());
  EXPECT_TRUE(APIDomainsCDNURL().starts_with("https://"));
}

}  // namespace
}  // namespace velto::config
