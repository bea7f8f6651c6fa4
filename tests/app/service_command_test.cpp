// "service" on a systemd machine under a temporary root (a fake systemctl, the root's own account
// database edited by the real account tools inside a private /etc) and on the emulated Windows
// machine: the words, the results as printed, and the purge's plan, question and re-check.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_fixture.h"
#include "app/output_text.h"
#include "support/private_etc.h"
#include "support/service_machine.h"
#include "support/scripted_platform.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::SystemdMachine;

// An App whose service operations act on platform p, for the operating system `os`, with the
// executable `exe` (the install's source) and standard input `input` (at a terminal or not).
struct ServiceApp {
  // The platform p is only borrowed, so it must outlive this object. That lets one machine serve
  // many ServiceApps in turn, each with its own streams and store directory, while the installed
  // state carries over from one to the next.
  ServiceApp(daemon::ServicePlatform& p, std::string os, std::string exe, bool is_tty = false,
             const std::string& input = "") {
    in = InputFile(input);
    // Output and errors go to temporary files rather than pipes, so a command can print any amount
    // without blocking and Out can rewind and read it back.
    out = std::tmpfile();
    err = std::tmpfile();
    Deps deps = TestDeps();
    deps.platform = std::move(os);
    // The hook replaces the service operations the App would otherwise build. Its shared_ptr has a
    // deleter that does nothing, because p belongs to the caller. With a normal deleter, the first
    // App to drop its operations would destroy the machine under the rest of the test.
    Doubles(deps).on.serviceOps = [&p](Clock&) {
      return ServiceOperationsOn(std::shared_ptr<daemon::ServicePlatform>(&p, [](auto*) {}));
    };
    // The App is built last: it needs the streams already open, and deps is moved into it, so the
    // hook has to be in place by now.
    app = std::make_unique<App>("2.5.0-test", testing::StorePathsIn(dir.path()), in, out, is_tty,
                                err, std::move(exe), std::move(deps));
  }
  // The App goes before the streams because it was given the raw FILE pointers and must not
  // outlive them.
  ~ServiceApp() {
    app.reset();
    for (std::FILE* f : {in, out, err}) std::fclose(f);
  }
  Status Run(std::vector<std::string> words) {
    return app->run(Context::Background(), words, false);
  }
  // Returns everything printed since construction, not just what is new. Reading leaves the
  // position at the end of the file, so a second call, as in a failure message, gives the same
  // text again.
  std::string Out() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.append(buf, n);
    return s;
  }

  // Declared first and so destroyed last, after the App that keeps its store paths inside it.
  testing::TempDir dir;
  std::FILE *in, *out, *err;
  std::unique_ptr<App> app;
};

// Gives an empty string for success, so it can be streamed into an assertion without first
// checking that there is an error to read.
std::string errorText(const Status& st) { return st ? "" : exitStatus(st.error()).second; }

// Each row must fail before it touches the machine. Exit code 2 marks wrong words and 1 a platform
// without service support.
TEST(ServiceCommand, WordsTargetsAndThePlatformGate) {
  SystemdMachine m;
  struct Row {
    std::string os;
    std::vector<std::string> words;
    int code;
    std::string error;
  };
  // A target that belongs to the other system is "unsupported", while a word that names no target
  // is "unknown"; stop takes even --now for a target name. On darwin the platform check comes
  // first, so --help is refused too, and the hint depends on the subcommand: stop points to velto
  // stop, and Install, despite its capital, to the platform installer.
  const std::vector<Row> rows = {
      {"linux", {"service"}, 2, "service subcommand is required"},
      {"linux",
       {"service", "stop", "windows"},
       2,
       "service stop: unsupported service target \"windows\""},
      {"linux", {"service", "stop", "a", "b"}, 2, "service stop: too many arguments"},
      {"linux", {"service", "stop", "x"}, 2, "unknown service target \"x\""},
      {"linux", {"service", "stop", "--now"}, 2, "unknown service target \"--now\""},
      {"linux", {"service", "uninstall", "--yes"}, 2, "service uninstall: --yes requires --purge"},
      {"linux",
       {"service", "install", "--bogus"},
       2,
       "service install: flag provided but not defined: -bogus"},
      {"windows",
       {"service", "start", "systemd"},
       2,
       "service start: unsupported service target \"systemd\""},
      {"darwin",
       {"service", "stop"},
       1,
       "velto service is only supported on Linux systemd and Windows Service; use velto stop"},
      {"darwin",
       {"service", "Install"},
       1,
       "velto service is only supported on Linux systemd and Windows Service; use the platform "
       "installer"},
      {"darwin",
       {"service", "--help"},
       1,
       "velto service is only supported on Linux systemd and Windows Service"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.os + " " + text::joinWords(row.words, " "));
    // A new App per row but one machine for the whole table, so the systemctl log gathers the
    // calls of all rows until the check after the loop.
    ServiceApp a(*m.p, row.os, m.source);
    Status st = a.Run(row.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), row.code);
    EXPECT_EQ(errorText(st), row.error);
  }
  EXPECT_EQ(m.TakeLog(), "") << "a refused command ran systemctl";
}

// Install, control, status and removal of the unit as the command prints them; the dry runs
// change nothing and a purge without a terminal stops after its plan.
TEST(ServiceCommand, TheUnitsWholeLifeOnSystemd) {
  velto::testing::TestWithPrivateEtc([] {
    SystemdMachine m;
    // Taken before the first command, so the dry run can be compared with an untouched root, file
    // by file, and not only by what it prints.
    const std::string before = testing::TreeDigest(m.root.path());
    {
      ServiceApp a(*m.p, "linux", m.source);
      ASSERT_TRUE(a.Run({"service", "install", "--dry-run"}));
      const std::string out = a.Out();
      EXPECT_TRUE(out.starts_with("dry-run:\n  - stop user unit velto-user-agent.service")) << out;
      EXPECT_NE(out.find("\n  - ensure group velto: root and its members may command the service\n"
                         "  - add user alice (uid 1000) to group velto; it applies from alice's "
                         "next login\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(testing::TreeDigest(m.root.path()), before);
    }
    {
      // Each step uses a new ServiceApp because Out returns the whole text from the start; with a
      // shared one, the starts_with checks would see the previous command's output.
      ServiceApp a(*m.p, "linux", m.source);
      Status st = a.Run({"service", "install"});
      ASSERT_TRUE(st) << errorText(st);
      const std::string out = a.Out();
      EXPECT_TRUE(out.starts_with("installed veltod service\nbinary: " + m.B +
                                  "\nunit:   systemd unit veltod.service\nactions:\n"))
          << out;
      EXPECT_NE(out.find("  - add user alice (uid 1000) to group velto; it applies from alice's "
                         "next login\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(m.State(), "active\n");
    }
    // The order matters, since each row starts from the state the last one left. Install left the
    // unit active, so stop has to show inactive, start brings it back to active, and restart must
    // end active as well.
    for (auto [sub, line, state] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"stop", "stopped veltod service\n", "inactive\n"},
             {"start", "started veltod service\n", "active\n"},
             {"restart", "restarted veltod service\n", "active\n"}}) {
      ServiceApp a(*m.p, "linux", m.source);
      ASSERT_TRUE(a.Run({"service", sub, "systemd"})) << sub;
      EXPECT_EQ(a.Out(), line);
      EXPECT_EQ(m.State(), state);
    }
    {
      ServiceApp a(*m.p, "linux", m.source);
      ASSERT_TRUE(a.Run({"service", "status"}));
      EXPECT_TRUE(a.Out().starts_with("veltod service: running\n")) << a.Out();
    }
    // Drops the calls logged by install, control and status, so the empty logs expected below
    // speak for the purge attempts alone.
    m.TakeLog();
    {
      ServiceApp a(*m.p, "linux", m.source);
      ASSERT_TRUE(a.Run({"service", "uninstall", "--purge", "--dry-run"}));
      EXPECT_TRUE(a.Out().starts_with("dry-run:\n  - stop user unit")) << a.Out();
      EXPECT_EQ(m.TakeLog(), "");
    }
    {
      // With neither a terminal nor --yes there is nobody to ask. The plan is still printed, then
      // the command ends with code 2, having run no systemctl and left the binary in place.
      ServiceApp a(*m.p, "linux", m.source, /*is_tty=*/false);
      Status st = a.Run({"service", "uninstall", "--purge"});
      ASSERT_FALSE(st);
      EXPECT_EQ(codeOf(st.error()), 2);
      EXPECT_EQ(errorText(st),
                "service uninstall --purge requires --yes when no terminal is available");
      EXPECT_TRUE(a.Out().starts_with("purge plan:\n  - stop user unit")) << a.Out();
      EXPECT_EQ(m.TakeLog(), "");
      EXPECT_TRUE(fs::exists(m.B));
    }
    {
      // Again without a terminal, which is_tty defaults to; here --yes stands in for the answer,
      // so the purge goes through.
      ServiceApp a(*m.p, "linux", m.source);
      Status st = a.Run({"service", "uninstall", "--purge", "--yes"});
      ASSERT_TRUE(st) << errorText(st);
      EXPECT_NE(a.Out().find("uninstalled veltod service\nbinary: " + m.B + "\n"),
                std::string::npos)
          << a.Out();
      EXPECT_FALSE(fs::exists(m.B));
    }
  });
}

// At a terminal the purge asks; "n" keeps everything, "y" removes, and a unit whose binary moved
// after the plan is refused.
TEST(ServiceCommand, ThePurgeQuestion) {
  velto::testing::TestWithPrivateEtc([] {
    struct Row {
      const char* answer;
      bool moved;
      int code;
      std::string printed;  // after the plan and the question
      bool removed;
    };
    // Declining is a success, so "n" expects code 0. The second row puts a word that is neither
    // yes nor no before its "N"; its printed text is left empty, which skips the comparison after
    // the question and checks only the exit code and that the unit stays.
    for (const Row& row : std::vector<Row>{{"n\n", false, 0, "Purge canceled.\n", false},
                                           {"maybe\nN\n", false, 0, "", false},
                                           {"y\n", false, 0, "uninstalled veltod service\n", true},
                                           {"y\n", true, 1, "", false}}) {
      SCOPED_TRACE(std::string(row.answer) + (row.moved ? " moved" : ""));
      // A new machine per row, because the "y" row removes the installation the others need.
      SystemdMachine m;
      // Installed through the daemon function and not through the App, so the App's output holds
      // only the purge and can be required to start with its plan.
      ASSERT_FALSE(daemon::InstallService(Context::Background(), *m.p, m.source, "", false).err);
      const std::string question =
          "Permanently remove these files and all Velto configuration and account state? [y/N]: ";
      ServiceApp a(*m.p, "linux", m.source, /*is_tty=*/true, row.answer);
      if (row.moved) {
        // Between the plan and the answer another install points the unit elsewhere.
        a.app.reset();
        Deps deps = TestDeps();
        auto ops =
            ServiceOperationsOn(std::shared_ptr<daemon::ServicePlatform>(m.p.get(), [](auto*) {}));
        // A copy of the real operation, taken before ops.uninstall is replaced. The wrapper has to
        // call this copy; calling ops.uninstall would lead back into itself.
        auto uninstall = ops.uninstall;
        const std::string other = m.root / "opt/Elsewhere/velto";
        // The real call runs first, so the plan still names the binary at m.B. Only then, and only
        // for the dry run that produces the plan, is the unit moved to the other path. The later
        // call that should remove things therefore meets a changed unit.
        ops.uninstall = [&m, uninstall, other](const Context& ctx, bool purge, bool dry_run,
                                               std::string_view expected, bool unverified) {
          auto r = uninstall(ctx, purge, dry_run, expected, unverified);
          if (dry_run) {
            fs::create_directories(fs::path(other).parent_path());
            fs::remove(m.root / "usr/local/bin/velto");
            // copy_file throws if the target exists, so this move works once per machine, which
            // also holds the purge to a single plan.
            fs::copy_file(m.B, other);
            auto moved = daemon::InstallService(ctx, *m.p, m.source, other, false);
            // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this
            // lambda has to return r.
            EXPECT_FALSE(moved.err) << moved.err.Message();
          }
          return r;
        };
        Doubles(deps).on.serviceOps = [ops](Clock&) { return ops; };
        // The new App takes over the same streams and store directory, so the prepared answer is
        // still waiting in a.in and Out still reads what is printed.
        a.app = std::make_unique<App>("2.5.0-test", testing::StorePathsIn(a.dir.path()), a.in,
                                      a.out, true, a.err, m.source, std::move(deps));
      }
      Status st = a.Run({"service", "uninstall", "--purge"});
      EXPECT_EQ(st ? 0 : codeOf(st.error()), row.code) << errorText(st);
      const std::string out = a.Out();
      EXPECT_TRUE(out.starts_with("purge plan:\n")) << out;
      // The question marks where the answer's effect begins. For the first row, the text right
      // after it must start with "Purge canceled."
      const size_t q = out.find(question);
      ASSERT_NE(q, std::string::npos) << out;
      if (!row.printed.empty()) {
        EXPECT_TRUE(out.substr(q + question.size()).starts_with(row.printed)) << out;
      }
      if (row.moved) {
        // The binary the unit now names is not the planned one: refused before anything goes.
        EXPECT_NE(errorText(st).find("binary"), std::string::npos) << errorText(st);
      }
      // The unit file decides, not the binary. In the moved row it must still be there, now naming
      // the other path.
      EXPECT_EQ(!fs::exists(m.root / "etc/systemd/system/veltod.service"), row.removed);
    }
  });
}

TEST(ServiceCommand, TheEmulatedMachineAndAStatusTextBeforeItsError) {
  testing::TestRoot root;
  testing::SteppingClock clock;
  auto p = testing::NewScriptedPlatform<daemon::emulatedServicePlatform>(root.path(), clock);
  // This build embeds no Windows driver library to install beside the binary.
  p->on.installWindowsWintunDLL = [](std::string_view) { return Status{}; };
  {
    const std::string source = root / "src/velto.exe";
    testing::WriteExecutable(source, "velto build 4\n");
    // Dry run, install and stop act on the same emulated machine in this order; stop needs the
    // service that install created. Each has its own ServiceApp so that each output starts empty.
    ServiceApp dry(*p, "windows", source);
    Status st = dry.Run({"service", "install", "--dry-run"});
    ASSERT_TRUE(st) << errorText(st);
    EXPECT_TRUE(dry.Out().starts_with("dry-run:\n  - ")) << dry.Out();
    ServiceApp install(*p, "windows", source);
    st = install.Run({"service", "install"});
    ASSERT_TRUE(st) << errorText(st);
    EXPECT_TRUE(install.Out().starts_with("installed veltod service\n")) << install.Out();
    ServiceApp a(*p, "windows", source);
    // The target "windows" is accepted here, while the first test expects the same word to be
    // refused on linux.
    st = a.Run({"service", "stop", "windows"});
    ASSERT_TRUE(st) << errorText(st);
    EXPECT_EQ(a.Out(), "stopped veltod service\n");
  }
  {
    ServiceApp a(*p, "linux", "/opt/src/velto");
    Deps deps = TestDeps();
    Doubles(deps).on.serviceOps = [](Clock&) {
      // Only status is set, as it is the one operation this block runs. It returns a text and an
      // error together, which the real machine would not readily give.
      serviceOperations ops;
      ops.status = [](const Context&) {
        return std::pair<std::string, Error>("veltod service: stopped",
                                             errors::New("query start type: access denied"));
      };
      return ops;
    };
    a.app = std::make_unique<App>("2.5.0-test", testing::StorePathsIn(a.dir.path()), a.in, a.out,
                                  false, a.err, "/opt/src/velto", std::move(deps));
    Status st = a.Run({"service", "status"});
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 1);
    EXPECT_EQ(errorText(st), "query start type: access denied");
    // The text is printed, with a newline added, although the command fails with code 1: a partial
    // answer is not lost to the error.
    EXPECT_EQ(a.Out(), "veltod service: stopped\n");
  }
}

}  // namespace
}  // namespace velto::app
