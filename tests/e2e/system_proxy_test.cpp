// The per-user agent beside a user daemon, both the real binary under one unprivileged uid: the
// preference set over the control API, a live proxy connection, the agent applying the daemon's
// desired PAC to the user's settings and reporting, and the release after the disconnect; once
// with the agent's settings file, once with the desktop's settings on GIO's keyfile backend, read
// by `gsettings`. And the agent's refusals of root, system accounts and processes outside a login
// session, before it makes any file or socket.
#include <gtest/gtest.h>

#include <regex>

#include "daemon_harness.h"

namespace velto::e2e {
namespace {

using velto::testing::Eventually;

constexpr uid_t kUser = 4242;

int StatusOf(const std::string& reply) {
  size_t at = reply.rfind("HTTP/1.1 ");
  return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 9);
}

// The connected daemon and its agent, as user kUser.
struct AgentSetup {
  DaemonHarness h;
  fs::path cfg;
  Error Start(bool desktop) {
    if (Error e = h.Prepare()) return e;
    if (Error e = h.WriteState({"--transport", "proxy", "--listen", h.listen()})) return e;
    if (Error e = h.StartNode({"page.test=1"})) return e;
    cfg = h.dir() / "files/node.json";
    velto::testing::WriteFile(cfg, NodeConfig(h.nodePort()));
    h.RunAsUser(kUser);
    if (desktop) h.SetEnv("GSETTINGS_BACKEND", "keyfile");
    if (Error e = h.StartDaemon()) return e;
    h.StartAgent();
    const std::string store = desktop ? "desktop" : "file";
    if (!Eventually([&] {
          return h.AgentLog().find("settings store=" + store) != std::string::npos;
        })) {
      return Error::New("agent did not start: " + h.AgentLog());
    }
    return {};
  }
  std::string Connect() {
    return h.Control("POST", "/v1/connect",
                     R"({"config_path":")" + cfg.string() + R"(","type":"veltosocks"})");
  }
  // The PAC URL the daemon wants, from its desired answer.
  std::string DesiredPAC() {
    std::smatch m;
    const std::string reply = h.Control("GET", "/v1/proxy/system-proxy/desired");
    static const std::regex url(R"re("PacURL":"([^"]*)")re");
    return std::regex_search(reply, m, url) ? m[1].str() : "";
  }
  std::string SettingsFile() {
    return velto::testing::ReadFile(h.dir() / "config/VeltoCLI/proxy-settings.json");
  }
  std::string GSettings(const std::string& schema, const std::string& key) {
    RunOutcome r = h.RunProgram({"gsettings", "get", schema, key});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST(SystemProxyAgent, AppliesTheDesiredPACToTheSettingsFileAndReleasesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and setpriv";
  AgentSetup s;
  Error started = s.Start(false);
  ASSERT_FALSE(started) << started.Message();
  std::string reply = s.Connect();
  ASSERT_EQ(StatusOf(reply), 200) << reply << s.h.DaemonLog();
  reply = s.h.Control("POST", "/v1/proxy/system-proxy", R"({"value":"on"})");
  ASSERT_EQ(StatusOf(reply), 200) << reply;
  EXPECT_NE(reply.find(R"("system_proxy":"on")"), std::string::npos) << reply;

  const std::string url = s.DesiredPAC();
  ASSERT_NE(url, "") << s.h.Control("GET", "/v1/proxy/system-proxy/desired");
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  // The agent fetched the desire and wrote it: flags direct and auto-proxy URL (5), the URL.
  ASSERT_TRUE(Eventually([&] {
    const std::string f = s.SettingsFile();
    return f.find(R"("flags":5)") != std::string::npos &&
           f.find(R"("auto_config_url":")" + url + "\"") != std::string::npos;
  })) << s.SettingsFile() << "\n" << s.h.AgentLog() << "\n" << s.h.DaemonLog();

  // Its report reaches the status: its own record, with the state and both texts.
  std::string status;
  ASSERT_TRUE(Eventually([&] {
    status = s.h.Control("GET", "/v1/status");
    return status.find(R"("actual":"pac )" + url + "\"") != std::string::npos;
  })) << status << "\n" << s.h.AgentLog();
  EXPECT_NE(status.find(R"("system_proxy_agent":{"sid":"4242","state":"running")"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("desired":"pac )" + url + "\""), std::string::npos) << status;

  // The disconnect nudges the agent, which releases its own setting.
  reply = s.h.Control("POST", "/v1/disconnect");
  ASSERT_EQ(StatusOf(reply), 200) << reply;
  EXPECT_TRUE(Eventually([&] {
    return s.SettingsFile().find(R"("flags":1,)") != std::string::npos;
  })) << s.SettingsFile() << "\n" << s.h.AgentLog();
  // The log line follows the write.
  EXPECT_TRUE(Eventually([&] {
    return s.h.AgentLog().find("system proxy cleared trigger=disconnect-runtime") !=
           std::string::npos;
  })) << s.h.AgentLog();
}

TEST(SystemProxyAgent, TheDesktopSettingsFollowAndAUsersChangeIsHandled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and setpriv";
  AgentSetup s;
  Error started = s.Start(true);
  ASSERT_FALSE(started) << started.Message();
  ASSERT_EQ(s.GSettings("org.gnome.system.proxy", "mode"), "'none'");
  std::string reply = s.Connect();
  ASSERT_EQ(StatusOf(reply), 200) << reply << s.h.DaemonLog();
  reply = s.h.Control("POST", "/v1/proxy/system-proxy", R"({"value":"on"})");
  ASSERT_EQ(StatusOf(reply), 200) << reply;
  const std::string url = s.DesiredPAC();
  ASSERT_NE(url, "");
  ASSERT_TRUE(Eventually([&] { return s.GSettings("org.gnome.system.proxy", "mode") == "'auto'"; }))
      << s.h.AgentLog();
  EXPECT_EQ(s.GSettings("org.gnome.system.proxy", "autoconfig-url"), "'" + url + "'");

  // The user turns the proxy off in the desktop's settings: under "on" an off setting is set
  // again.
  RunOutcome set = s.h.RunProgram({"gsettings", "set", "org.gnome.system.proxy", "mode", "none"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_TRUE(Eventually([&] { return s.GSettings("org.gnome.system.proxy", "mode") == "'auto'"; }))
      << s.h.AgentLog();

  reply = s.h.Control("POST", "/v1/disconnect");
  ASSERT_EQ(StatusOf(reply), 200) << reply;
  EXPECT_TRUE(Eventually([&] { return s.GSettings("org.gnome.system.proxy", "mode") == "'none'"; }))
      << s.h.AgentLog();
}

TEST(SystemProxyAgent, RefusalsComeBeforeAnyFileOrSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for setpriv";
  struct row {
    const char* where;
    std::vector<std::string> prefix;
    bool runtimeFolder;
    std::string want;
  } rows[] = {
      {"root", {}, true,
       "system proxy user-agent must run as an interactive user, got LocalSystem"},
      {"a system account", {"setpriv", "--reuid", "1", "--regid", "1", "--clear-groups"}, true,
       "system proxy user-agent must run as an interactive user, got daemon"},
      {"no login session",
       {"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups"},
       false,
       "system proxy user-agent must run in an interactive logon session"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.where);
    velto::testing::TempDir d;
    for (const char* sub : {"home", "config", "cache", "run"}) {
      fs::create_directories(d.path() / sub);
      ::chmod((d.path() / sub).c_str(), 0700);
    }
    for (const auto& e : fs::recursive_directory_iterator(d.path())) {
      (void)::chown(e.path().c_str(), 4242, 4242);
    }
    // sh puts the agent's standard error where the test reads.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh",
                                      "env", "HOME=" + (d.path() / "home").native(),
                                      "XDG_CONFIG_HOME=" + (d.path() / "config").native(),
                                      "XDG_CACHE_HOME=" + (d.path() / "cache").native()};
    argv.push_back(r.runtimeFolder ? "XDG_RUNTIME_DIR=" + (d.path() / "run").native()
                                   : "XDG_RUNTIME_DIR=");
    argv.insert(argv.end(), r.prefix.begin(), r.prefix.end());
    argv.insert(argv.end(), {VeltoBinary(), "run", "--user-agent"});
    Result<velto::testing::PipedChild> c = velto::testing::SpawnPiped(argv);
    ASSERT_TRUE(c);
    ::close(c->stdin_fd);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(c->stdout_fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(c->stdout_fd);
    EXPECT_EQ(velto::testing::WaitExit(c->pid), 1);
    EXPECT_NE(out.find(r.want), std::string::npos) << out;
    for (const char* sub : {"config", "cache", "run"}) {
      EXPECT_TRUE(fs::is_empty(d.path() / sub)) << sub;
    }
  }
}

}  // namespace
}  // namespace velto::e2e
