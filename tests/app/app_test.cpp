/*
 * Checks how an App turns errors into exit codes, when it may fall back to local state, what
 * status it derives for a stopped daemon, how file paths are resolved and how command words are
 * dispatched. Most checks are tables whose rows pair an input with the expected code or text.
 * Apart from the path test, each test works on its own fixture, so neither output nor state passes
 * from one to another.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app_fixture.h"
#include "base/sentinels.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;

// Mapping must find a sentinel through its wrapping and still keep the whole message. "login: ..."
// around the authentication error gives code 4 with the "login: " prefix intact, while an error
// that matches no special case gets 1.
TEST(AppErrors, MapErrorCodes) {
  AppFixture f;
  auto mismatch = errors::Errorf("status: %w", ErrControlVersionMismatch);
  auto auth = errors::Errorf("login: %w", ErrAuthentication);
  // Wraps two sentinels at once, so both match and the order of the tests inside mapError decides:
  // 3, not 4.
  auto both = errors::Errorf("%w; %w", ErrAuthentication, ErrControlVersionMismatch);
  struct Case {
    Error in;
    int code;
  } cases[] = {
      {mismatch, 3},
      {auth, 4},
      {both, 3},  // the mismatch test comes first
      {errors::Errorf("x: %w", ErrDaemonUnavailable), 1},
      {errors::New("plain"), 1},
      {usageError("bad %s", "word"), 2},
  };
  for (const auto& c : cases) {
    Error mapped = f.app->mapError(c.in);
    // codeOf gives -1 for an error without an ExitError, so this also proves that mapping attached
    // one.
    EXPECT_EQ(codeOf(mapped), c.code) << c.in.Message();
    EXPECT_EQ(exitStatus(mapped).second, c.in.Message());
  }
  // No error stays no error; otherwise a successful command would end with a failure code.
  EXPECT_FALSE(f.app->mapError(Error()));

  // An ExitError wrapped from outside comes back as itself; its own text is what prints.
  Error inner = usageError("missing argument");
  // The outer "while connecting: " is lost on purpose in the result: exitStatus takes both the
  // code 2 and the text from the inner ExitError.
  Error outer = errors::Errorf("while connecting: %w", inner);
  EXPECT_EQ(f.app->mapError(outer), inner);
  EXPECT_EQ(exitStatus(outer), (std::pair<int, std::string>{2, "missing argument"}));
  EXPECT_EQ(exitStatus(errors::New("boom")), (std::pair<int, std::string>{1, "boom"}));
  // An ExitError with no cause keeps its code and has empty text, so a command can fail without a
  // message.
  EXPECT_EQ(exitStatus(exitError(1, Error())), (std::pair<int, std::string>{1, ""}));
}

TEST(AppErrors, LocalFallbackOnlyForAnUnavailableDaemon) {
  bool service = false;
  Deps deps = TestDeps();
  // Captured by reference, so the assignment further down changes the answer of an App that
  // already exists.
  Doubles(deps).on.usesSystemService = [&service] { return service; };
  AppFixture f(/*is_tty=*/false, std::move(deps));
  EXPECT_TRUE(f.app->shouldFallbackLocally(errors::Errorf("dial: %w", ErrDaemonUnavailable)));
  EXPECT_FALSE(f.app->shouldFallbackLocally(ErrNotFound));
  service = true;  // an installed service owns the state
  EXPECT_TRUE(f.app->usesAuthoritativeDaemonState());
  // The same kind of error that allowed the fallback above is refused now: both conditions must
  // hold, an unavailable daemon and no system service.
  EXPECT_FALSE(f.app->shouldFallbackLocally(ErrDaemonUnavailable));
}

// The transport alone decides the tunnel fields here. "proxy" leaves both blank, a named tunnel is
// idle with its own kind, and "auto" is idle with a blank kind. The mode is copied through, and
// the version is the one the fixture gave the App.
TEST(AppStoppedStatus, Transports) {
  AppFixture f;
  struct Case {
    const char* transport;
    const char* tunnel_state;
    const char* tunnel_kind;
  } cases[] = {
      {"proxy", "", ""},
      {"wireguard", "idle", "wireguard"},
      {"veltovpn", "idle", "veltovpn"},
      {"auto", "idle", ""},
  };
  for (const auto& c : cases) {
    state::PersistentState st;
    st.Mode.Transport = c.transport;
    st.Mode.Policy = "global";
    auto s = f.app->stoppedStatus(st);
    EXPECT_EQ(s.TunnelState.str(), c.tunnel_state) << c.transport;
    EXPECT_EQ(s.TunnelKind.str(), c.tunnel_kind) << c.transport;
    EXPECT_EQ(s.Mode.Transport.str(), c.transport);
    EXPECT_EQ(s.Mode.Policy.str(), "global");
    EXPECT_EQ(s.DaemonState, "stopped");
    EXPECT_EQ(s.DaemonVersion, "2.5.0-test");
    EXPECT_EQ(s.DaemonLifecycle.str(), "unmanaged");
  }
}

// Follows stored fields into the status, then repeats the call with selections that match nothing.
TEST(AppStoppedStatus, FromTheStoredState) {
  AppFixture f;
  state::PersistentState st;
  st.AuthState = "authenticated";
  st.Catalog.Nodes = {{.ID = "7", .Name = "Tokyo 1"}, {.ID = "8", .Name = "Tokyo 2"}};
  st.Catalog.Stale = true;
  st.Catalog.LastUpdated = Time::FromUnix(1700000000);
  st.SelectedNodeID = "Tokyo 2";  // no node has this ID: found by name
  st.Profiles = {{.ID = "p1", .Name = "home"}};
  st.SelectedProfileID = "p1";
  st.KillSwitch.Enabled = true;
  st.LastError = "dial failed";
  auto s = f.app->stoppedStatus(st);
  ASSERT_TRUE(s.SelectedNode.has_value());
  EXPECT_EQ(s.SelectedNode->ID, "8");
  ASSERT_TRUE(s.SelectedProfile.has_value());
  EXPECT_EQ(s.SelectedProfile->Name, "home");
  EXPECT_EQ(s.AuthState.str(), "authenticated");
  EXPECT_TRUE(s.CatalogStale);
  EXPECT_EQ(s.CatalogLastUpdated, Time::FromUnix(1700000000));
  ASSERT_TRUE(s.KillSwitch.has_value());
  EXPECT_EQ(s.KillSwitch->Mode.str(), "on");
  EXPECT_EQ(s.LastError, "dial failed");
  // The selected profile decides the reconnect target.
  EXPECT_EQ(s.ReconnectSource, "profile");
  // The expected text comes from the state's own display function, so this checks which source and
  // ID are used, not how the target is worded.
  EXPECT_EQ(s.ReconnectTarget, st.ConnectTargetDisplay("profile", "p1"));

  st.SelectedNodeID = "";
  // The list still holds only "p1", so a stale ID must leave the profile unset rather than fail or
  // pick another one.
  st.SelectedProfileID = "gone";
  s = f.app->stoppedStatus(st);
  EXPECT_FALSE(s.SelectedNode.has_value());
  EXPECT_FALSE(s.SelectedNodeGroup.has_value());
  EXPECT_FALSE(s.SelectedProfile.has_value());
}

// Blanks alone count as no path, and the first argument is the label that opens the error text.
TEST(AppLocalFilePath, BlanksAndRelativePaths) {
  auto blank = resolveLocalFilePath("profile path", "   ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(errors::Is(blank.error(), ErrInvalidInput));
  EXPECT_EQ(blank.error().Message(), "velto invalid input: profile path is required");
  auto empty = resolveLocalFilePath("config path", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "velto invalid input: config path is required");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The surrounding blanks are trimmed, the path is joined to the working directory, and "a/.."
  // cancels out, though the test creates no folder "a".
  EXPECT_EQ(resolveLocalFilePath("config path", " ./a/../b.json "), std::string(cwd) + "/b.json");
  EXPECT_EQ(resolveLocalFilePath("config path", "/etc//x/"), "/etc/x");
}

TEST(AppRun, DispatchInProcess) {
  AppFixture f;
  // The extra word does not make the version command fail.
  EXPECT_TRUE(f.app->run(Context::Background(), {"version", "x"}, false));
  EXPECT_EQ(f.Out(), "2.5.0-test\n");

  auto st = f.app->run(Context::Background(), {}, true);  // inside the shell
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 2);
  EXPECT_EQ(st.error().Message(), "interactive mode requires a terminal; use a subcommand instead");

  // The unknown subcommands differ in code, 1 for diag and 2 for split, so a shared error path
  // would break one of the rows. "DIAG" is reported in lower case, whereas the blank command is
  // quoted unchanged.
  struct Case {
    Words words;
    int code;
    const char* text;
  } cases[] = {
      {{"reconnect", "now"}, 1, "reconnect is not implemented yet"},
      {{"DIAG", "x"}, 1, "unknown diag subcommand \"x\""},
      {{"split", "x"}, 2, "unknown split subcommand \"x\""},
      {{"  "}, 2, "unknown command \"  \""},  // the word as typed
  };
  for (const auto& c : cases) {
    auto r = f.app->run(Context::Background(), c.words, false);
    ASSERT_FALSE(r) << c.words[0];
    // exitStatus is used rather than codeOf because it also gives a plain error its code, 1
    // instead of -1.
    EXPECT_EQ(exitStatus(r.error()).first, c.code) << c.words[0];
    EXPECT_EQ(exitStatus(r.error()).second, c.text);
  }
}

// Help is recognised as -h, --help and -help, also after a subcommand or another flag. "daemon
// start -h" prints the usage of "velto start".
TEST(AppRun, StubsAnswerTheirOwnHelp) {
  struct Case {
    Words words;
    const char* first_usage_line;
  } cases[] = {
      {{"lan", "-h"}, "  velto local-network [direct|protected] [--json]\n"},
      {{"node", "group", "--help"}, "  velto node group       [list] [--json]\n"},
      {{"daemon", "start", "-h"}, "  velto start\n"},
      {{"run", "--service", "-help"}, "  velto run [--service] [--supervisor lifecycle]\n"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, since Out() returns everything written so far and the check
    // looks at its beginning.
    AppFixture f;
    ASSERT_TRUE(f.app->run(Context::Background(), c.words, false)) << c.words[0];
    EXPECT_TRUE(f.Out().starts_with(std::string("usage:\n") + c.first_usage_line)) << f.Out();
  }
}

}  // namespace
}  // namespace velto::app
