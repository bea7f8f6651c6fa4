// The login, account, node and profile commands against the real control server and service
// (the route tests' daemon over the test backend): what the commands send is what the routes take.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/app_fixture.h"
#include "support/route_daemon.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using control::server::routetest::RouteDaemon;

// Takes one App through login, account, node select, profile import and profile select against a
// RouteDaemon that shares its store paths. The order matters: node select needs the catalog that
// the login fetched, and profile select needs the ID that the import stored. Results are checked
// in the command output, in the backend's request count and in the state loaded from the store.
TEST(CommandsOverTheRealRoutes, LoginAccountNodeSelectAndProfileImport) {
  RouteDaemon d;
  ASSERT_FALSE(d.Start());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Deps deps = TestDeps();
  Doubles(deps).on.usesSystemService = [] { return false; };
  App app("2.5.0-test", d.b.f.store.Paths(), stdin, out, /*is_tty=*/false, err, "/usr/bin/velto",
          std::move(deps));
  auto run = [&](const std::vector<std::string>& words) {
    return app.run(Context::Background(), words, false);
  };
  auto output = [&] {
    // The file is opened anew through /proc/self/fd, so buffered text must be flushed first. The
    // fresh read starts at offset zero and leaves the write position of out alone, so it returns
    // everything written so far, not just the last command's part.
    std::fflush(out);
    std::string s = velto::testing::ReadFile(std::filesystem::path("/proc/self/fd") /
                                             std::to_string(fileno(out)));
    return s;
  };

  Status st = run({"login", "-u", "alice@velto.test", "-p", "alice-password-1"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(d.b.Requests("login").size(), 1u);
  EXPECT_NE(output().find("auth_state:        logged_in\nemail:             alice@velto.test\n"),
            std::string::npos)
      << output();
  ASSERT_TRUE(run({"account"}));
  EXPECT_NE(output().find("user_number:"), std::string::npos) << output();

  // The node can be found only once the refresh set off by the login has filled the catalog.
  ASSERT_TRUE(d.WaitForLog("INFO catalog refresh ok reason=login nodes=10"));
  st = run({"node", "select", "--json", "Tokyo Free 1"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(output().find("\"id\": \"101\""), std::string::npos) << output();

  // A relative path is sent made absolute, and the daemon reads it with the caller's rights.
  velto::testing::TempDir work;
  const std::filesystem::path conf =
      velto::testing::SourceDir() / "tests/state/testdata/profiles/office.conf";
  std::filesystem::copy_file(conf, work.path() / "office.conf");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  st = run({"profile", "import", "--json", "office.conf"});
  // Put back before the asserts, because a failed ASSERT returns at once and the working directory
  // belongs to the whole process.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(st) << st.error().Message();
  auto stored = d.b.f.store.Load();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Profiles.size(), 1u);
  st = run({"profile", "select", stored->Profiles[0].ID});
  ASSERT_TRUE(st) << st.error().Message();
  stored = d.b.f.store.Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SelectedProfileID, stored->Profiles[0].ID);

  // As output() is cumulative, this one search covers every command run above.
  EXPECT_EQ(output().find("alice-password-1"), std::string::npos);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace velto::app
