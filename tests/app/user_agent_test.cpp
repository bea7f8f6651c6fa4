// "run --user-agent": its words, the background log that the log command reads back, the
// refusal of a shared temporary folder someone else made or planted a link in, the end on
// SIGTERM and a start failure logged. The agent itself is replaced through Deps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/user_agent.h"
#include "log/file/logfile.h"
#include "support/test_support.h"
#include "sysproxy/agent.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
namespace fs = std::filesystem;

// An environment variable set (or unset) for the test's length.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // getenv hands back a pointer into the environment, which the setenv or unsetenv below may
    // invalidate, so the old value is copied into a string first. A variable that was not set
    // leaves old_ empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Unset and set to an empty string are different states: the optional keeps them apart, so a
    // variable that did not exist before is removed again and not left behind empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not copied, so the name must outlive this object; the uses below pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Deps whose agent records its options, logs what `lines` holds and returns `result`; the
// terminal is left alone.
struct recordingAgent {
  // Empty until run() is called, which is how the tests tell a refused command line from one that
  // reached the agent.
  std::optional<sysproxy::SystemProxyUserAgentOptions> seen;
  std::vector<std::pair<std::string, std::string>> lines;
  Status result;
  int prepared = 0;

  // The background form's detach is only counted, so the test keeps its terminal.
  struct parts final : UserAgentParts {
    // Keeps a reference to the recordingAgent, which must therefore outlive the Deps and the app
    // built from them; the tests declare the agent before the fixture so that it is destroyed
    // last.
    explicit parts(recordingAgent& test) : test_(test) {}
    Status run(const Context&, const sysproxy::SystemProxyUserAgentOptions& o) override {
      test_.seen = o;
      // The lines go through the Log callback the command put in the options, so they end up
      // wherever the command directs its log, the file or stderr.
      for (const auto& [level, message] : test_.lines) o.Log(level, message);
      return test_.result;
    }
    void prepareBackground() override { ++test_.prepared; }
    recordingAgent& test_;
  };

  // Each call makes a new parts object bound to this same recordingAgent, so an app built from a
  // second call still records here.
  Deps deps() {
    Deps d = TestDeps();
    d.userAgent = std::make_shared<parts>(*this);
    return d;
  }
};

TEST(UserAgentCommand, Words) {
  // The accepted rows also fix the tolerance of --supervisor: "Windows-User " passes in spite of
  // its capitals and trailing space. The refused rows cover --service on either side of
  // --user-agent, and -h, which counts as a positional argument here.
  struct Case {
    Words words;
    std::string err;  // empty: the agent runs
  } cases[] = {
      {{"run", "--user-agent"}, ""},
      {{"run", "--user-agent", "--background"}, ""},
      {{"run", "--supervisor", "linux-user", "--user-agent", "--background"}, ""},
      {{"run", "--user-agent", "--supervisor=Windows-User "}, ""},
      {{"run", "--user-agent=1"}, "--user-agent does not accept a value"},
      {{"run", "--user-agent", "--background=true"}, "--background does not accept a value"},
      {{"run", "--service", "--user-agent"}, "run --user-agent cannot be combined with --service"},
      {{"run", "--user-agent", "--service"}, "run --user-agent cannot be combined with --service"},
      {{"run", "--user-agent", "--supervisor", "windows"},
       "run --user-agent requires --supervisor windows-user or linux-user"},
      {{"run", "--user-agent", "--supervisor=systemd"},
       "run --user-agent requires --supervisor windows-user or linux-user"},
      {{"run", "--user-agent", "--supervisor"}, "--supervisor requires windows-user or linux-user"},
      {{"run", "--user-agent", "stray"}, "run --user-agent does not accept positional arguments"},
      {{"run", "--user-agent", "-h"}, "run --user-agent does not accept positional arguments"},
  };
  for (const Case& c : cases) {
    // A fresh agent for each row, so that seen and prepared hold nothing from the row before.
    recordingAgent agent;
    DaemonAppFixture f(agent.deps());
    Status st = f.Run(c.words);
    const std::string where = ::testing::PrintToString(c.words);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << where << ": " << st.error().Message();
      ASSERT_TRUE(agent.seen) << where;
      EXPECT_EQ(agent.seen->Version, "2.5.0-test") << where;
      EXPECT_EQ(agent.seen->Paths.ControlAddr, f.paths.ControlAddr) << where;
      // The detach is expected exactly once with the bare word --background and not at all without
      // it, wherever the word stands in the command line.
      const bool background =
          std::find(c.words.begin(), c.words.end(), "--background") != c.words.end();
      EXPECT_EQ(agent.prepared, background ? 1 : 0) << where;
      continue;
    }
    ASSERT_FALSE(st) << where;
    // Refused words end with exit code 2; an agent that ran and failed gives 1, as the failure
    // test below checks.
    EXPECT_EQ(codeOf(st.error()), 2) << where;
    EXPECT_EQ(exitStatus(st.error()).second, c.err) << where;
    EXPECT_FALSE(agent.seen) << where;
  }
}

TEST(UserAgentCommand, BackgroundLogIsReadBackAndConsoleLogGoesToStderr) {
  recordingAgent agent;
  // The lower-case level and the padded message are deliberate: the entries read back below carry
  // "INFO" and the message without its outer spaces.
  agent.lines = {{"info", "  applied system proxy  "}, {"warn", "desired unavailable"}};
  DaemonAppFixture f(agent.deps());
  ASSERT_TRUE(f.Run({"run", "--user-agent", "--background", "--supervisor", "linux-user"}));
  ASSERT_TRUE(agent.seen);
  EXPECT_EQ(agent.seen->LogPath, logfile::Path(f.paths));
  EXPECT_EQ(agent.seen->LogError, "");
  auto entries = readUserAgentLogEntries(f.paths);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Source, "system-proxy-agent");
  EXPECT_EQ((*entries)[0].Level, "INFO");
  EXPECT_EQ((*entries)[0].Message, "applied system proxy");
  EXPECT_EQ((*entries)[1].Level, "WARN");
  struct stat st {};
  ASSERT_EQ(::stat(logfile::Path(f.paths).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With the log in the file, nothing is repeated on stderr.
  EXPECT_EQ(f.Err(), "");

  recordingAgent console;
  console.lines = {{"INFO", "hello"}};
  DaemonAppFixture c(console.deps());
  ASSERT_TRUE(c.Run({"run", "--user-agent"}));
  // The console form is just the level, a space and the message, and its LogPath stays empty
  // because no file is opened.
  EXPECT_EQ(c.Err(), "INFO hello\n");
  EXPECT_EQ(console.seen->LogPath, "");
}

TEST(UserAgentCommand, SharedTemporaryFolderMustBeTheUsers) {
  velto::testing::TempDir tmp;
  // Both variables are pinned so that the machine's own environment cannot decide where the log
  // goes. They are declared after tmp and so are restored before the folder they name is removed.
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  const auto runAgent = [](recordingAgent& agent,
                           std::vector<std::pair<std::string, std::string>> lines = {}) {
    agent.lines = std::move(lines);
    DaemonAppFixture f(agent.deps());
    // The fixture's app is replaced by one whose Paths carry only the state file and the control
    // address. With the other paths left empty, the log lands in the VeltoCLI folder under TMPDIR.
    f.app = std::make_unique<App>(
        "2.5.0-test",
        config::Paths{.StateFile = f.paths.StateFile, .ControlAddr = f.paths.ControlAddr}, stdin,
        f.out, false, f.err, "/usr/bin/velto", agent.deps());
    Status st = f.Run({"run", "--user-agent", "--background"});
    // A refused log folder is not a failed run: the command succeeds in every step below, and the
    // reason shows only in LogError.
    EXPECT_TRUE(st) << st.error().Message();
  };
  const fs::path base = tmp.path() / "VeltoCLI";

  // Planted by another uid: refused, the agent runs without a file and says why.
  fs::create_directories(base);
  // Giving a folder to another uid needs root or the matching capability; without it the test
  // stops at this assertion.
  ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
  {
    recordingAgent agent;
    runAgent(agent, {{"INFO", "lost"}});
    ASSERT_TRUE(agent.seen);
    EXPECT_EQ(agent.seen->LogPath, "");
    EXPECT_NE(agent.seen->LogError.find("belongs to uid 65534"), std::string::npos)
        << agent.seen->LogError;
    // The refusal comes before anything is created inside the foreign folder.
    EXPECT_FALSE(fs::exists(base / "logs"));
  }
  // This user's, but open to others: refused too.
  ASSERT_EQ(::chown(base.c_str(), ::geteuid(), ::getegid()), 0);
  // The owner is right by now, so the write bits for group and others are the only reason left to
  // refuse.
  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
  {
    recordingAgent agent;
    runAgent(agent);
    EXPECT_NE(agent.seen->LogError.find("writable by other users"), std::string::npos)
        << agent.seen->LogError;
  }
  // A link planted as velto.log: refused, its target untouched.
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  fs::create_directories(base / "logs");
  // The mode is set explicitly because create_directories applies the umask. Both folders have to
  // pass the owner and mode checks, or the run would be refused before it looked at the link.
  ASSERT_EQ(::chmod((base / "logs").c_str(), 0700), 0);
  const fs::path target = tmp.path() / "victim";
  velto::testing::WriteFile(target.string(), "precious\n");
  fs::create_symlink(target, base / "logs" / "velto.log");
  {
    recordingAgent agent;
    runAgent(agent, {{"INFO", "overwrite?"}});
    EXPECT_EQ(agent.seen->LogPath, "");
    EXPECT_NE(agent.seen->LogError.find("is a symbolic link"), std::string::npos)
        << agent.seen->LogError;
    EXPECT_EQ(velto::testing::ReadFile(target.string()), "precious\n");
  }
  // The user's own folders, made 0700 when missing: the file opens there.
  fs::remove_all(base);
  {
    recordingAgent agent;
    runAgent(agent, {{"INFO", "kept"}});
    EXPECT_EQ(agent.seen->LogError, "");
    EXPECT_EQ(agent.seen->LogPath, (base / "logs" / "velto.log").string());
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    // Plain directory creation would give 0777 less the umask, commonly 0755, so this shows that
    // the mode is set on purpose.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Read through the recorded path, since the fixture lived only inside runAgent.
    auto entries = logfile::ReadPath(agent.seen->LogPath);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].Message, "kept");
  }
}

TEST(UserAgentCommand, FailureIsLoggedAndSigtermEndsIt) {
  recordingAgent failing;
  failing.result = Fail(errors::New("open nudge pipe: busy"));
  DaemonAppFixture f(failing.deps());
  Status st = f.Run({"run", "--user-agent", "--background"});
  ASSERT_FALSE(st);
  // The caller gets the bare error, while the log entry below puts "system proxy user-agent
  // exited: " before it. The agent logs no lines of its own here, so the single entry comes from
  // the command.
  EXPECT_EQ(exitStatus(st.error()), std::make_pair(1, std::string("open nudge pipe: busy")));
  auto entries = readUserAgentLogEntries(f.paths);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Level, "ERROR");
  EXPECT_EQ((*entries)[0].Message, "system proxy user-agent exited: open nudge pipe: busy");

  // Runs until SIGTERM, then ends with no error and its file closed.
  Deps deps = TestDeps();
  std::promise<void> started;
  struct UntilCanceled final : UserAgentParts {
    std::promise<void>& started;
    explicit UntilCanceled(std::promise<void>& s) : started(s) {}
    Status run(const Context& ctx, const sysproxy::SystemProxyUserAgentOptions& o) override {
      o.Log("INFO", "running");
      started.set_value();
      // Returns once the context is cancelled, so the test ends only if the command turns SIGTERM
      // into a cancellation.
      ctx.Wait();
      // Logged after the cancellation: the file has to stay open until run() returns, or the
      // second entry checked below would be lost.
      o.Log("INFO", "stopping");
      return Status{};
    }
    void prepareBackground() override {}
  };
  deps.userAgent = std::make_shared<UntilCanceled>(started);
  DaemonAppFixture s(std::move(deps));
  // The signal waits until the agent is running. Sent before the command handles SIGTERM, its
  // default action would kill the whole test process.
  std::thread killer([&] {
    started.get_future().wait();
    ::kill(::getpid(), SIGTERM);
  });
  Status ended = s.Run({"run", "--user-agent", "--background"});
  // Joined before the first assertion, because a failing ASSERT returns at once and destroying a
  // thread that is still joinable calls std::terminate.
  killer.join();
  ASSERT_TRUE(ended) << ended.error().Message();
  auto lines = readUserAgentLogEntries(s.paths);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1].Message, "stopping");
  // Closed: no descriptor of this process names the file any more.
  const std::string path = fs::canonical(logfile::Path(s.paths)).string();
  // The links in /proc/self/fd show resolved paths, which is why the log path was made canonical
  // for the comparison.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // An entry that can no longer be read sets ec and yields an empty path, which differs from the
    // log path, so it neither throws nor fails the check.
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), path);
  }
}

}  // namespace
}  // namespace velto::app
