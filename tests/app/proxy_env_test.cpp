// "proxy env": the commands of each shell as golden text, evaluated by bash, zsh and fish, and
// listener addresses that would run code inside the quotes refused before anything is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/output.h"
#include "base/format.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

// One listener per scheme on different ports, so the expected text shows which fills which
// variable: socks5 goes to ALL_PROXY, http to HTTP_PROXY and HTTPS_PROXY.
const std::vector<state::Listener> kListeners = {{"socks", "socks5", "127.0.0.1:1080"},
                                                 {"web", "http", "127.0.0.1:1081"}};

// For lists that must be accepted. A failure is recorded without ending the test, and the text
// written so far is still returned for the caller to compare.
std::string env(std::string_view shell, const std::vector<state::Listener>& listeners) {
  StringWriter w;
  Status st = writeProxyEnv(w, shell, listeners);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return w.str();
}

TEST(ProxyEnv, GoldenTextPerShell) {
  const std::string posix =
      "export ALL_PROXY=\"socks5://127.0.0.1:1080\"\n"
      "export HTTP_PROXY=\"http://127.0.0.1:1081\"\n"
      "export HTTPS_PROXY=\"http://127.0.0.1:1081\"\n";
  // An empty shell name gives the same export lines as zsh and bash.
  EXPECT_EQ(env("", kListeners), posix);
  EXPECT_EQ(env("zsh", kListeners), posix);
  EXPECT_EQ(env("bash", kListeners), posix);
  EXPECT_EQ(env("fish", kListeners),
            "set -gx ALL_PROXY \"socks5://127.0.0.1:1080\"\n"
            "set -gx HTTP_PROXY \"http://127.0.0.1:1081\"\n"
            "set -gx HTTPS_PROXY \"http://127.0.0.1:1081\"\n");
  // The brackets of an IPv6 host have to survive into the URL. A DNS name is accepted here
  // although "proxy listen" refuses one, since these lines name an address to connect to and not
  // one to bind.
  EXPECT_EQ(env("powershell", {{"s", "socks5", "[::1]:1080"}, {"h", "http", "proxy.test:8080"}}),
            "$env:ALL_PROXY = \"socks5://[::1]:1080\"\n"
            "$env:HTTP_PROXY = \"http://proxy.test:8080\"\n"
            "$env:HTTPS_PROXY = \"http://proxy.test:8080\"\n");

  Result<proxyEnvOutput> values = proxyEnvValues(kListeners);
  ASSERT_TRUE(values);
  StringWriter j;
  ASSERT_TRUE(writeJSON(j, *values));
  EXPECT_EQ(j.str(),
            "{\n  \"all_proxy\": \"socks5://127.0.0.1:1080\",\n"
            "  \"http_proxy\": \"http://127.0.0.1:1081\",\n"
            "  \"https_proxy\": \"http://127.0.0.1:1081\"\n}\n");
}

// Each row must fail with its exact message and leave the writer empty, because a shell would
// evaluate whatever had been printed before the failure.
TEST(ProxyEnv, Failures) {
  struct Case {
    const char* where;
    std::string shell;
    // Both a socks5 and an http entry are needed. The rows with a bad address pair it with a good
    // listener, so the address is what fails and not a missing scheme.
    std::vector<state::Listener> listeners;
    std::string error;
  } cases[] = {
      {"only a socks5 listener", "zsh", {kListeners[0]}, "proxy listeners not configured"},
      {"schemes compared exactly",
       "zsh",
       {{"s", "SOCKS5", "127.0.0.1:1"}, kListeners[1]},
       "proxy listeners not configured"},
      {"an unknown shell", "tcsh", kListeners, "unsupported shell \"tcsh\""},
      {"command substitution",
       "bash",
       {{"s", "socks5", "$(touch x):1080"}, kListeners[1]},
       "invalid proxy listener address \"$(touch x):1080\""},
      {"a backquote",
       "zsh",
       {kListeners[0], {"h", "http", "`touch x`:1081"}},
       "invalid proxy listener address \"`touch x`:1081\""},
      {"a double quote",
       "fish",
       {{"s", "socks5", "a\"; touch x; echo \":1"}, kListeners[1]},
       "invalid proxy listener address \"a\\\"; touch x; echo \\\":1\""},
      {"a variable",
       "fish",
       {{"s", "socks5", "$HOME:1080"}, kListeners[1]},
       "invalid proxy listener address \"$HOME:1080\""},
      {"no port",
       "bash",
       {{"s", "socks5", "127.0.0.1"}, kListeners[1]},
       "invalid proxy listener address \"127.0.0.1\""},
      {"port 0",
       "bash",
       {{"s", "socks5", "127.0.0.1:0"}, kListeners[1]},
       "invalid proxy listener address \"127.0.0.1:0\""},
      {"port 65536",
       "bash",
       {{"s", "socks5", "127.0.0.1:65536"}, kListeners[1]},
       "invalid proxy listener address \"127.0.0.1:65536\""},
      {"an IPv6 address needs brackets that hold one",
       "bash",
       {{"s", "socks5", "[host]:1"}, kListeners[1]},
       "invalid proxy listener address \"[host]:1\""},
  };
  for (const Case& c : cases) {
    StringWriter w;
    Status st = writeProxyEnv(w, c.shell, c.listeners);
    ASSERT_FALSE(st) << c.where;
    EXPECT_EQ(st.error().Message(), c.error) << c.where;
    EXPECT_EQ(w.str(), "") << c.where;
  }
}

// The environment a shell ends with after sourcing the file, without the variables each shell
// sets for itself.
std::set<std::string> shellEnv(const std::string& shell, const std::string& dir,
                               const std::string& file) {
  // The file is sourced in the same shell that then runs env, so its exports appear in the list.
  // An empty name gives the baseline to compare against.
  std::string source = file.empty() ? "" : (shell == "fish" ? "source " : ". ") + file + "; ";
  // Keeps the user's own startup files from adding variables.
  std::string flags = shell == "fish"  ? "--no-config"
                      : shell == "zsh" ? "-f"
                                       : "--norc --noprofile";
  // env -i drops the inherited environment, so proxy settings of the test machine cannot leak in.
  // The cd makes "touch x" create its file in dir, where the hostile test looks for it. Both paths
  // go in unquoted and must hold no blanks or shell characters.
  std::string cmd = "cd " + dir + " && env -i PATH=/usr/bin:/bin " + shell + " " + flags + " -c '" +
                    source + "env' 2>&1";
  std::set<std::string> vars;
  std::FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return vars;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.starts_with("_=") || line.starts_with("SHLVL=") || line.starts_with("PWD=") ||
        line.starts_with("OLDPWD=")) {
      continue;
    }
    vars.insert(line);
  }
  // A zero status needs the cd and the shell start to have worked, so a shell that cannot run is
  // not taken for an empty environment.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return vars;
}

TEST(ProxyEnv, EvaluatedByEachShell) {
  for (std::string shell : {"bash", "zsh", "fish"}) {
    // A missing shell counts as a failure and not as a skip, but the loop goes on so the others
    // are still tested.
    if (std::system(("command -v " + shell + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << shell << " is not installed (scripts/install-deps adds it)";
      continue;
    }
    testing::TempDir dir;
    const std::string file = dir.path().string() + "/env." + shell;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // shell reads it.
    std::ofstream(file) << env(shell, kListeners);
    std::set<std::string> before = shellEnv(shell, dir.path().string(), "");
    std::set<std::string> after = shellEnv(shell, dir.path().string(), file);
    std::set<std::string> added;
    // Whole NAME=value lines are compared, so a changed value counts as added here and as lost in
    // the check below.
    for (const auto& v : after) {
      if (!before.contains(v)) added.insert(v);
    }
    EXPECT_EQ(added, (std::set<std::string>{"ALL_PROXY=socks5://127.0.0.1:1080",
                                            "HTTPS_PROXY=http://127.0.0.1:1081",
                                            "HTTP_PROXY=http://127.0.0.1:1081"}))
        << shell;
    for (const auto& v : before) EXPECT_TRUE(after.contains(v)) << shell << " lost " << v;
  }
}

TEST(ProxyEnv, HostileAddressRunsNothing) {
  {
    // Why addresses are checked: inside the double quotes the shell still runs "$(...)".
    testing::TempDir dir;
    const std::string file = dir.path().string() + "/env";
    // Written by hand to bypass the address check. The %q verb adds the double quotes but leaves
    // "$(" as it is.
    std::ofstream(file) << Sprintf("export ALL_PROXY=%q\n", "socks5://$(touch x):1080");
    shellEnv("bash", dir.path().string(), file);
    // Also proves that a command run from the file is visible here, which gives the later checks
    // for a missing x their meaning.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "x"));
  }
  for (std::string shell : {"bash", "zsh", "fish"}) {
    // One address for each way out of the quoted text: command substitution, backquotes, and a
    // quote that ends the string early.
    for (std::string address : {"$(touch x):1080", "`touch x`:1080", "\"; touch x; \":1"}) {
      testing::TempDir dir;
      StringWriter w;
      EXPECT_FALSE(writeProxyEnv(w, shell, {{"s", "socks5", address}, kListeners[1]}));
      const std::string file = dir.path().string() + "/env";
      // Whatever was written before the refusal is run anyway, so even a partly printed address
      // would be caught.
      std::ofstream(file) << w.str();
      shellEnv(shell, dir.path().string(), file);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "x")) << shell << " " << address;
    }
  }
}

}  // namespace
}  // namespace velto::app
