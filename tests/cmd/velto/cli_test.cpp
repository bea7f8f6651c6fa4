// The real velto binary: its help output byte for byte, its exit codes and error texts, and the
// password wipe of its arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/tmux_pane.h"
#include "velto_binary.h"

namespace velto::cmd {
namespace {

using namespace binary;

std::string probePath() { return binaryDir() + "/tests/cmd/velto/velto_wipe_probe"; }

// Runs the program with standard input from /dev/null and both outputs captured (no terminal
// anywhere), in a scratch home so that no user's files are read.
Outcome run(const std::string& program, const Words& args, const std::string& home) {
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.out = readFd(out);
  r.err = readFd(err);
  return r;
}

class VeltoBinary : public ::testing::Test {
 protected:
  Outcome velto(const Words& args) { return run(veltoPath(), args, home_.path().string()); }
  testing::TempDir home_;
};

TEST_F(VeltoBinary, HelpGoldens) {
  struct Case {
    Words args;
    const char* file;
  } cases[] = {
      {{"help"}, "root.txt"},
      {{"-h"}, "root.txt"},
      {{"--HELP"}, "root.txt"},
      {{"-"}, "root.txt"},
      {{"help", "mode"}, "mode.txt"},
      {{"help", "node"}, "node.txt"},
      {{"help", "connect"}, "connect.txt"},
      {{"help", "logs", "clear"}, "log.txt"},
      {{"help", "daemon", "start"}, "start.txt"},
      {{"lan", "-h"}, "local-network.txt"},
      {{"help", "lan"}, "local-network.txt"},
  };
  for (const auto& c : cases) {
    Outcome r = velto(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.out, golden(c.file)) << c.args[0] << " " << c.file;
  }
}

TEST_F(VeltoBinary, ExitCodesAndMessages) {
  struct Case {
    Words args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"help", "nosuch"}, 2, "", "unknown help topic \"nosuch\"\n"},
      {{"help", "veltovpn", "x"}, 2, "", "unknown help topic \"veltovpn x\"\n"},
      {{"help", "node", "nosuch"}, 2, "", "unknown node subcommand \"nosuch\"\n"},
      {{"st"}, 2, "", "ambiguous command \"st\": start, status, stop\n"},
      {{""}, 2, "", "unknown command \"\"\n"},
      {{"nosuch"}, 2, "", "unknown command \"nosuch\"\n"},
      {{"reconnect"}, 1, "", "reconnect is not implemented yet\n"},
      {{}, 2, "", "interactive mode requires a terminal; use a subcommand instead\n"},
      {{"version", "x"}, 0, "2.5.0-rc+26120801\n", ""},
      {{"VERSION"}, 0, "2.5.0-rc+26120801\n", ""},
      {{"diag", "x"}, 1, "", "unknown diag subcommand \"x\"\n"},
      // Read before the root word is resolved; a prefix of them is no command.
      {{"--version"}, 0, "2.5.0-rc+26120801\n", ""},
      {{"-V"}, 0, "2.5.0-rc+26120801\n", ""},
      {{"--vers"}, 2, "", "unknown command \"--vers\"\n"},
  };
  for (const auto& c : cases) {
    Outcome r = velto(c.args);
    std::string text;
    for (const auto& a : c.args) text += "[" + a + "]";
    EXPECT_EQ(r.code, c.code) << text;
    EXPECT_EQ(r.out, c.out) << text;
    EXPECT_EQ(r.err, c.err) << text;
  }
}

// What a new user types and reads without a daemon: options after arguments, refused listen
// hosts, help that exits 0, the changes that need the daemon, the texts of this platform.
TEST_F(VeltoBinary, NewUserCommandsWithoutADaemon) {
  struct Case {
    Words args;
    int code;
    const char* out_has;  // a part of standard output
    const char* err;      // all of standard error
  } cases[] = {
      // Options are read after the argument too, up to "--".
      {{"trace", "page.test", "--json"}, 0, "\"target\": \"page.test\"", ""},
      {{"trace", "--json", "page.test"}, 0, "\"target\": \"page.test\"", ""},
      {{"trace", "--", "--json"}, 0, "target:", ""},
      {{"trace", "a.test", "b.test"}, 2, "", "trace requires exactly one target argument\n"},
      // Where options end at the first argument, the late one is named.
      {{"node", "select", "101", "--json"},
       2,
       "",
       "node select: option --json must come before the arguments\n"},
      {{"node", "list", "jp", "--json"},
       2,
       "",
       "node list: option --json must come before the arguments\n"},
      {{"proxy", "listen", "1081", "--json"},
       2,
       "",
       "proxy listen: option --json must come before the value\n"},
      {{"proxy", "listen", "nonsense"},
       2,
       "",
       "proxy listen: invalid listen host \"nonsense\": not an IP address, localhost or any\n"},
      {{"repair", "--help"}, 0, "repair [--json] [--force]", ""},
      {{"kill-switch", "off"},
       1,
       "",
       "velto daemon unavailable: `velto kill-switch off` needs the daemon; start it with `velto "
       "start`, then run the command again\n"},
      {{"kill-switch", "allow-lan", "on"},
       1,
       "",
       "velto daemon unavailable: `velto kill-switch allow-lan on` needs the daemon; start it with "
       "`velto start`, then run the command again\n"},
      // Without a daemon the command line builds the doctor's report itself.
      {{"doctor"}, 0, "warn (daemon not running)", ""},
      // The service layer's codes read as the systemd unit's state (no test installs the unit).
      {{"service", "status"},
       1,
       "",
       "veltod.service is not installed (install it with `velto service install`, as root)\n"},
  };
  for (const auto& c : cases) {
    Outcome r = velto(c.args);
    std::string text;
    for (const auto& a : c.args) text += "[" + a + "]";
    EXPECT_EQ(r.code, c.code) << text << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << text << r.out;
    EXPECT_EQ(r.err, c.err) << text;
  }
  // The status of a daemon that is not there names the socket, not a named pipe or a URL.
  Outcome stop = velto({"stop"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_TRUE(
      stop.err.starts_with("velto daemon unavailable: POST /internal/shutdown: dial "
                           "control socket: "))
      << stop.err;
}

// Help in a real terminal of the given width, as tmux shows it (wrapped lines joined). Each width
// has a server of its own: kill-server returns before the server has gone, and a new session on
// the same socket could reach the one still exiting ("server exited unexpectedly").
std::string helpInTmux(int width, const std::string& home) {
  const std::string socket = home + "/tmux-" + std::to_string(width) + ".sock";
  const std::string tmux = "env -u TMUX tmux -S " + socket;
  std::string cmd = tmux + " new-session -d -x " + std::to_string(width) + " -y 150 'HOME=" + home +
                    " " + veltoPath() + " help; " + tmux + " wait-for -S done; sleep 600'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(std::system((tmux + " wait-for done").c_str()), 0);
  std::string file = home + "/capture.txt";
  EXPECT_EQ(std::system((tmux + " capture-pane -p -J -S - -E - > " + file).c_str()), 0);
  testing::StopTmuxServer(tmux);
  std::ifstream in(file);
  std::string text, line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST_F(VeltoBinary, HelpAtTerminalWidths) {
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
  EXPECT_EQ(helpInTmux(80, home_.path().string()), golden("root.txt"));
  EXPECT_EQ(helpInTmux(140, home_.path().string()), golden("root-140.txt"));
}

TEST(ArgumentWipe, PasswordGoneFromProcCmdline) {
  testing::TempDir home;
  struct Case {
    Words args;
    Words seen;  // the process's arguments after the wipe, program path left out
  } cases[] = {
      {{"login", "--username", "bob", "--password", "hunter2", "--json"},
       {"login", "--username", "bob", "--password", "*******", "--json"}},
      {{"LOGI", "-password=s3cret", "-p", "two"}, {"LOGI", "-password=******", "-p", "***"}},
      {{"login", "-p=", "--p", "x y"}, {"login", "-p=", "--p", "***"}},
      {{"login", "-p"}, {"login", "-p"}},  // no value to hide
      {{"login", "--", "-p", "kept"}, {"login", "--", "-p", "kept"}},
      {{"logout", "--password", "kept"}, {"logout", "--password", "kept"}},
      {{"status", "-p", "kept"}, {"status", "-p", "kept"}},
  };
  for (const auto& c : cases) {
    Outcome r = run(probePath(), c.args, home.path().string());
    ASSERT_EQ(r.code, 0);
    Words seen;
    std::string cur;
    for (char ch : r.out) {
      if (ch == '\0') {
        seen.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    ASSERT_FALSE(seen.empty());
    seen.erase(seen.begin());
    EXPECT_EQ(seen, c.seen) << c.args[0];
  }
}

}  // namespace
}  // namespace velto::cmd
