// The real velto binary as the daemon and its commands, on a user socket: every velto process of
// a test runs in a network namespace the test made (only lo up, the domain directory off) with
// XDG directories of its own, so nothing leaves the machine and no user's files are touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "state/profile_loaders.h"
#include "support/netns.h"
#include "support/test_daemon.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "velto_binary.h"

namespace velto::cmd {
namespace {

namespace fs = std::filesystem;
using namespace binary;
using velto::testing::Eventually;

// A datagram socket made in ns, where an abstract readiness name must live.
int datagramSocketIn(const velto::testing::NetNamespace& ns) {
  int fd = -1;
  std::thread([&] {
    if (ns.Enter()) fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

class VeltoDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = velto::testing::NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    for (const char* d : {"home", "config", "cache", "run", "tmp"}) {
      fs::create_directories(dir_ / d);
      ::chmod((dir_ / d).c_str(), 0700);
    }
  }
  void TearDown() override {
    // No daemon outlives its test, whatever the test left.
    std::ifstream pid_file(pidFile());
    pid_t pid = 0;
    if (pid_file >> pid && pid > 1) ::kill(pid, SIGKILL);
    for (pid_t p : spawned_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  std::string runtimeDir() const { return (dir_ / "cache/VeltoCLI").string(); }
  std::string socketPath() const { return runtimeDir() + "/control.sock"; }
  std::string pidFile() const { return runtimeDir() + "/daemon.pid"; }

  // The child side: the namespace, the environment, the streams, then velto.
  [[noreturn]] void execVelto(const Words& args, int in, int out, int err,
                              const std::vector<std::pair<std::string, std::string>>& env) {
    if (ns_->Enter()) {
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      setVeltoEnvironment(dir_.path().string());
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(veltoPath().c_str())};
      std::string path = veltoPath();
      argv[0] = path.data();
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
    }
    _exit(127);
  }

  Outcome velto(const Words& args, const std::vector<std::pair<std::string, std::string>>& env = {},
                int keep_fd = -1) {
    int out = memfd_create("out", 0), err = memfd_create("err", 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);  // a descriptor the daemon must not inherit
      execVelto(args, open("/dev/null", O_RDONLY), out, err, env);
    }
    Outcome r;
    r.code = velto::testing::WaitExit(pid, std::chrono::seconds(60));
    r.out = readFd(out);
    r.err = readFd(err);
    return r;
  }

  // Starts velto without waiting; its standard output is a pipe.
  pid_t spawnVelto(const Words& args, int* out_fd,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    int err = memfd_create("err", 0);
    pid_t pid = fork();
    if (pid == 0) execVelto(args, open("/dev/null", O_RDONLY), p[1], err, env);
    close(p[1]);
    close(err);
    *out_fd = p[0];
    spawned_.push_back(pid);
    return pid;
  }

  // velto daemon in the foreground, for a test that needs a daemon and is not about starting
  // one: ready once its socket answers, however long a loaded machine takes (`velto start`
  // gives a daemon the command line's own few seconds). Its standard error goes to a file of
  // the test's folder, kept for a failure's diagnosis.
  void runDaemonInForeground() {
    spawnWithStderr({"daemon"}, (dir_ / "daemon.stderr").string());
    ASSERT_TRUE(Eventually(
        [&] { return velto::testing::HTTPStatusOf(curl("http://velto/v1/version")) == 200; },
        std::chrono::seconds(120)))
        << "daemon not answering";
  }

  // Starts velto without waiting, its standard output discarded and its standard error written
  // to err_file.
  pid_t spawnWithStderr(const Words& args, const std::string& err_file,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) execVelto(args, open("/dev/null", O_RDONLY), out, err, env);
    ::close(out);
    ::close(err);
    spawned_.push_back(pid);
    return pid;
  }

  int waitSpawned(pid_t pid) {
    int rc = velto::testing::WaitExit(pid, std::chrono::seconds(60));
    std::erase(spawned_, pid);
    return rc;
  }

  pid_t daemonPID() {
    std::ifstream in(pidFile());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string curl(const std::string& args) { return velto::testing::CurlUnix(socketPath(), args); }

  // The parts of a status that change between runs masked; the sampled diagnostics dropped.
  std::string maskStatus(std::string s) {
    maskAfter(s, "\"daemon_pid\": ", ",\n", "<pid>");
    maskAfter(s, "\"started_at\": \"", "\"", "<time>");
    maskAfter(s, "\"uptime_seconds\": ", ",\n", "<n>");
    maskAfter(s, "uptime_seconds:  ", "\n", "<n>");
    std::string version = velto({"version"}).out;
    while (!version.empty() && version.back() == '\n') version.pop_back();
    for (size_t at; !version.empty() && (at = s.find(version)) != std::string::npos;) {
      s.replace(at, version.size(), "<version>");
    }
    // JSON: the whole "runtime_diagnostics" object; text: the whole [Diagnostics] section.
    eraseBlock(s, "  \"runtime_diagnostics\": {\n", "\n  },\n");
    eraseBlock(s, "[Diagnostics]\n", "\n\n");
    return s;
  }
  // Each run after prefix up to one of the stop characters becomes replacement.
  static void maskAfter(std::string& s, std::string_view prefix, std::string_view stop,
                        std::string_view replacement) {
    for (size_t at = s.find(prefix); at != std::string::npos; at = s.find(prefix, at)) {
      at += prefix.size();
      size_t end = s.find_first_of(stop, at);
      if (end == std::string::npos) end = s.size();
      s.replace(at, end - at, replacement);
      at += replacement.size();
    }
  }
  // From begin through the first end after it, when there is one.
  static void eraseBlock(std::string& s, std::string_view begin, std::string_view end) {
    size_t a = s.find(begin);
    if (a == std::string::npos) return;
    size_t b = s.find(end, a + begin.size());
    if (b == std::string::npos) return;
    s.erase(a, b + end.size() - a);
  }

  velto::testing::TempDir dir_;
  std::unique_ptr<velto::testing::NetNamespace> ns_;
  std::vector<pid_t> spawned_;
};

std::string fdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(Sprintf("/proc/%d/fd/%d", pid, fd), ec).string();
}

TEST_F(VeltoDaemon, StatusWithoutDaemonIsTheStoppedStatus) {
  Outcome r = velto({"status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"daemon_state\": \"stopped\""), std::string::npos) << r.out;
  Outcome t = velto({"status", "extra", "words"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("daemon:          stopped"), std::string::npos) << t.out;
  // Stopping what does not run fails, naming the unreachable daemon.
  Outcome s = velto({"stop"});
  EXPECT_EQ(s.code, 1);
  EXPECT_TRUE(s.err.starts_with("velto daemon unavailable")) << s.err;
}

TEST_F(VeltoDaemon, StartStatusRestartStop) {
  // A descriptor of the command line that the detached daemon must not hold.
  int marker = open((dir_ / "marker").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  Outcome started = velto({"start"}, {}, marker);
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_TRUE(started.out.starts_with("daemon started\n[Daemon]\n  daemon:          running\n"))
      << started.out;
  pid_t pid = daemonPID();
  ASSERT_GT(pid, 1);

  // Detached: its own session, /dev/null in, no descriptor of ours, the start log unlinked.
  std::string stat = velto::testing::ReadFile(Sprintf("/proc/%d/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state_word, ppid, pgrp, session;
  fields >> state_word >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(pid));
  EXPECT_EQ(fdTarget(pid, 0), "/dev/null");
  EXPECT_NE(fdTarget(pid, 1).find("velto-daemon-start-"), std::string::npos);
  EXPECT_NE(fdTarget(pid, 1).find("(deleted)"), std::string::npos);
  for (const auto& e : fs::directory_iterator(Sprintf("/proc/%d/fd", pid))) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec), dir_ / "marker") << e.path();
  }
  close(marker);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // An independent client sees the daemon and both version headers.
  std::string reply = curl("http://velto/v1/version");
  EXPECT_EQ(velto::testing::HTTPStatusOf(reply), 200) << reply;
  EXPECT_NE(reply.find("X-Velto-Control-Version: 1\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("X-Velto-Daemon-Version: "), std::string::npos) << reply;

  Outcome text = velto({"status"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(maskStatus(text.out), golden("daemon_status.txt"));
  Outcome json = velto({"status", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(maskStatus(json.out), golden("daemon_status.json"));

  // A second start starts nothing and says which process runs.
  Outcome already = velto({"start"});
  EXPECT_EQ(already.code, 0) << already.err;
  EXPECT_TRUE(already.out.starts_with(Sprintf("daemon already running (pid %d)\n[Daemon]\n", pid)))
      << already.out;

  // One daemon per socket.
  Outcome second = velto({"daemon"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "velto control daemon already running: " + socketPath() + "\n");

  // Restart re-executes it: another process answers.
  Outcome restarted = velto({"restart"});
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_TRUE(restarted.out.starts_with("daemon restarted\n[Daemon]\n")) << restarted.out;
  ASSERT_TRUE(Eventually([&] { return daemonPID() != pid && daemonPID() > 1; }));
  pid_t second_pid = daemonPID();
  EXPECT_NE(second_pid, pid);

  Outcome stopped = velto({"stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "daemon stopped\n");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(socketPath()) && !fs::exists(pidFile()); }));
  Outcome again = velto({"stop"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("velto daemon unavailable")) << again.err;
}

// A daemon stopped by a signal holds its socket but cannot answer: status and stop say so at once
// (not after the call's 30 s) and say what to do; once it runs again, it answers.
TEST_F(VeltoDaemon, AStoppedDaemonIsReportedAtOnceWithWhatToDo) {
  runDaemonInForeground();
  pid_t pid = daemonPID();
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string said = Sprintf("daemon not responding (pid %d)", pid);
  const std::string hint = Sprintf(
      "\nhint: the daemon (pid %d) holds its socket but does not answer; end it with `kill -KILL "
      "%d` (as root for the service's daemon), then `velto start`\n",
      pid, pid);
  for (const Words& args : {Words{"status"}, Words{"status", "--json"}, Words{"stop"}}) {
    Outcome r = velto(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
  }
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  Outcome running = velto({"status"});
  EXPECT_EQ(running.code, 0) << running.err;
  EXPECT_NE(running.out.find("running"), std::string::npos) << running.out;
}

// A local login against a backend the user set that has gone away: every base URL fails (the
// user's, then the built-in hosts, which do not resolve here), and the command shows the last
// attempt's error as it stands, its built-in host redacted, with no summary of the walk.
TEST_F(VeltoDaemon, ALoginWhoseBackendIsGoneShowsTheLastAttemptsError) {
  fs::create_directories(dir_ / "www/api");
  std::ofstream(dir_ / "www/api/build-version") << "{\"version\":\"1\"}";
  const std::string port = "18765";
  pid_t server = fork();
  if (server == 0) {
    if (ns_->Enter()) {
      execl("/usr/bin/python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
            "--directory", (dir_ / "www").c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  spawned_.push_back(server);
  const std::string url = "http://127.0.0.1:" + port;
  // The address is checked against the backend when it is set: it takes once the server serves.
  ASSERT_TRUE(Eventually([&] { return velto({"config", "api-url", url}).code == 0; }));
  ::kill(server, SIGKILL);
  waitSpawned(server);

  Outcome r = velto({"login", "-u", "alice@velto.test", "-p", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("login request to https://host#")) << r.err;
  EXPECT_EQ(r.err.find(url), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fallback"), std::string::npos) << r.err;
}

TEST_F(VeltoDaemon, WatchWritesOneObjectPerLineUntilInterrupted) {
  runDaemonInForeground();
  int out = -1;
  pid_t w = spawnVelto({"watch", "--jsonl", "--interval", "100ms"}, &out);
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    char buf[65536];
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return std::count(got.begin(), got.end(), '\n') >= 3;
  }));
  kill(w, SIGINT);
  EXPECT_EQ(waitSpawned(w), 0);
  close(out);
  std::istringstream lines(got);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_TRUE(line.starts_with("{\"daemon_state\":\"running\"")) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_GE(n, 3);

  Outcome bad = velto({"watch", "--interval", "2"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("watch: "), std::string::npos) << bad.err;
  EXPECT_EQ(velto({"stop"}).code, 0);
}

TEST_F(VeltoDaemon, ReadinessDatagram) {
  for (std::string name : {(dir_ / "notify.sock").string(), Sprintf("@velto-ready-%d", getpid())}) {
    velto::testing::ReadyReceiver rx(name, datagramSocketIn(*ns_));
    int out = -1;
    pid_t d = spawnVelto({"daemon", "--supervisor", "systemd"}, &out, {{"NOTIFY_SOCKET", name}});
    std::string got = rx.Read(std::chrono::seconds(30));
    EXPECT_EQ(got, Sprintf("READY=1\nMAINPID=%d\nSTATUS=running pid=%d", d, d)) << name;
    kill(d, SIGTERM);
    EXPECT_EQ(waitSpawned(d), 0) << name;
    close(out);
    EXPECT_FALSE(fs::exists(pidFile()));
  }

  Outcome relative = velto({"daemon"}, {{"NOTIFY_SOCKET", "relative"}});
  EXPECT_EQ(relative.code, 1);
  // The last line is the program's error; a log line may come before it.
  EXPECT_TRUE(relative.err.ends_with(
      "\nsystemd notify ready failed: NOTIFY_SOCKET must start with '/' or '@': \"relative\"\n"))
      << relative.err;
  EXPECT_FALSE(fs::exists(pidFile()));

  // A blank variable turns readiness off: the daemon serves without it.
  int out = -1;
  pid_t d = spawnVelto({"daemon"}, &out, {{"NOTIFY_SOCKET", "  "}});
  ASSERT_TRUE(Eventually(
      [&] { return velto::testing::HTTPStatusOf(curl("http://velto/v1/version")) == 200; }));
  kill(d, SIGINT);
  EXPECT_EQ(waitSpawned(d), 0);
  close(out);
}

// Handed the soft descriptor limit a login shell or service manager commonly gives, the daemon
// raises it to the hard one as it starts: every control connection and proxied stream takes one.
TEST_F(VeltoDaemon, StartsWithItsSoftDescriptorLimitRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit handed_down = own;
  handed_down.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &handed_down), 0);
  int out = -1;
  pid_t d = spawnVelto({"daemon"}, &out);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(Eventually(
      [&] { return velto::testing::HTTPStatusOf(curl("http://velto/v1/version")) == 200; }));
  std::string limits = velto::testing::ReadFile(Sprintf("/proc/%d/limits", d));
  std::istringstream line(limits.substr(limits.find("Max open files") + 14));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(own.rlim_max)) << limits;
  EXPECT_EQ(hard, std::to_string(own.rlim_max)) << limits;
  kill(d, SIGTERM);
  EXPECT_EQ(waitSpawned(d), 0);
  close(out);
}

// Started by hand, the daemon says on its standard error where it serves and that it stopped;
// under a service manager (its readiness socket set) it leaves that to the manager.
TEST_F(VeltoDaemon, ByHandItAnnouncesServingAndStoppingUnderAManagerItDoesNot) {
  const std::string by_hand = (dir_ / "by-hand.err").string();
  pid_t d = spawnWithStderr({"daemon"}, by_hand);
  const std::string prefix = Sprintf("velto daemon serving on %s (pid %d, log ", socketPath(), d);
  // Warnings of the daemon's start may come first; the line comes once the socket serves.
  ASSERT_TRUE(Eventually(
      [&] {
        std::string e = velto::testing::ReadFile(by_hand);
        size_t at = e.find(prefix);
        return at != std::string::npos && e.find('\n', at) != std::string::npos;
      },
      std::chrono::seconds(120)))
      << velto::testing::ReadFile(by_hand);
  std::string first = velto::testing::ReadFile(by_hand);
  first = first.substr(first.find(prefix));
  first = first.substr(0, first.find('\n') + 1);
  ASSERT_TRUE(first.ends_with(")\n")) << first;
  const std::string log_path = first.substr(prefix.size(), first.size() - prefix.size() - 2);
  EXPECT_TRUE(log_path.ends_with("/velto.log")) << first;
  EXPECT_TRUE(fs::exists(log_path)) << log_path;
  // Serving means answering.
  EXPECT_EQ(velto::testing::HTTPStatusOf(curl("http://velto/v1/version")), 200);
  kill(d, SIGINT);
  EXPECT_EQ(waitSpawned(d), 0);
  std::string all = velto::testing::ReadFile(by_hand);
  EXPECT_TRUE(all.ends_with("\nvelto daemon stopped\n")) << all;
  size_t lines = 0;
  for (const char* l : {"velto daemon serving", "velto daemon stopped"}) {
    for (size_t at = all.find(l); at != std::string::npos; at = all.find(l, at + 1)) ++lines;
  }
  EXPECT_EQ(lines, 2u) << all;

  const std::string name = (dir_ / "notify.sock").string();
  velto::testing::ReadyReceiver rx(name, datagramSocketIn(*ns_));
  const std::string managed = (dir_ / "managed.err").string();
  pid_t m =
      spawnWithStderr({"daemon", "--supervisor", "systemd"}, managed, {{"NOTIFY_SOCKET", name}});
  EXPECT_TRUE(rx.Read(std::chrono::seconds(120)).starts_with("READY=1\n"));
  kill(m, SIGTERM);
  EXPECT_EQ(waitSpawned(m), 0);
  const std::string quiet = velto::testing::ReadFile(managed);
  EXPECT_EQ(quiet.find("velto daemon serving"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("velto daemon stopped"), std::string::npos) << quiet;
}

}  // namespace
}  // namespace velto::cmd

namespace velto::cmd {
namespace {

// The service role, in mount and network namespaces of its own: the service's directories are
// fresh file systems there (over their parents, which is all a namespace can do when the
// machine has none of them), and /etc an overlay whose changes stay in the namespace, so the
// machine's own directories and accounts are never touched. Only root and the operator group's
// members may command the service.
TEST(VeltoServiceDaemon, ServesTheServiceSocketToItsOperatorGroup) {
  velto::testing::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  ::chmod((dir / "home").c_str(), 0777);
  velto::testing::WriteFile(dir / "run.sh", R"sh(set -e
V=$1; T=$2
ip link set lo up
for d in /var/lib /run /var/log; do mount -t tmpfs -o mode=0755 tmpfs $d; done
mkdir $T/etc-layers
mount -t tmpfs tmpfs $T/etc-layers
mkdir $T/etc-layers/up $T/etc-layers/work
mount -t overlay overlay -o lowerdir=/etc,upperdir=$T/etc-layers/up,workdir=$T/etc-layers/work /etc
groupadd --system velto
export VELTO_DISABLE_API_DOMAINS_CDN=1
$V run --service --supervisor systemd > $T/daemon.out 2>&1 &
D=$!
for i in $(seq 6000); do [ -S /run/velto/control.sock ] && break; sleep 0.01; done
echo "socket: $(stat -c %U:%G:%a /run/velto/control.sock)"
HOME=$T/home setpriv --reuid 65534 --regid 65534 --clear-groups \
  curl -s -o /dev/null -w '%{http_code}' --unix-socket /run/velto/control.sock http://velto/v1/status \
  && echo " outsider curl rc=0" || echo " outsider curl rc=$?"
usermod -a -G velto nobody
HOME=$T/home setpriv --reuid 65534 --regid 65534 --init-groups $V status --json
echo "status rc=$?"
kill -TERM $D
wait $D && echo "daemon rc=0" || echo "daemon rc=$?"
)sh");
  std::string out = velto::testing::CommandOutput(
      "unshare --mount --net --propagation private sh " + (dir / "run.sh").string() + " " +
      binary::veltoPath() + " " + dir.path().string() + " 2>&1");
  EXPECT_NE(out.find("socket: root:velto:660\n"), std::string::npos) << out;
  // curl's exit 7: the socket's mode refused the connection.
  EXPECT_NE(out.find("000 outsider curl rc=7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"daemon_state\": \"running\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"daemon_lifecycle\": \"systemd\""), std::string::npos) << out;
  EXPECT_NE(out.find("status rc=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("daemon rc=0\n"), std::string::npos)
      << out << velto::testing::ReadFile(dir / "daemon.out");
}

}  // namespace
}  // namespace velto::cmd

namespace velto::cmd {
namespace {

// The daemon's store checks imported profiles with the connection code's own loader, which
// refuses what the store's built-in check lets through.
TEST_F(VeltoDaemon, ProfileImportsAreCheckedByTheConnectionLoader) {
  const std::string doc =
      R"({"server":"198.51.100.7","server_port":443,"ss_version":36,"method":"aes-256-gcm",)"
      R"("public_key":"8f3a1c5e7b9d2f4061a3c5e7f9b1d3f5a7c9e1b3d5f7091b3d5f7a9c1e3b5d7f",)"
      R"("auth_uid":9,"auth_key":"00112233445566778899aabbccddeeff0011223344556677")";
  const std::string bad = doc + R"(,"tcp_reuse_pool_size":-3})";
  state::Profile p;
  p.Name = "office";
  p.Protocol = "veltosocks";
  ASSERT_TRUE(state::resolveProfileData("office.json", bad, "127.0.0.1", 1080, p));
  velto::testing::WriteFile(dir_ / "bad.json", bad);
  velto::testing::WriteFile(dir_ / "good.json", doc + "}");

  runDaemonInForeground();
  auto import = [&](const char* name) {
    return curl(
        Sprintf("-H 'X-Velto-Control-Version: 1' -H 'Content-Type: application/json' "
                "-d '{\"path\":\"%s\"}' http://velto/v1/profiles/import",
                (dir_ / name).string()));
  };
  std::string refused = import("bad.json");
  EXPECT_EQ(velto::testing::HTTPStatusOf(refused), 400) << refused;
  EXPECT_NE(refused.find("invalid veltosocks profile configuration"), std::string::npos) << refused;
  std::string taken = import("good.json");
  EXPECT_EQ(velto::testing::HTTPStatusOf(taken), 200) << taken;
  EXPECT_EQ(velto({"stop"}).code, 0);
}

}  // namespace
}  // namespace velto::cmd
