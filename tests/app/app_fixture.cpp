/*
 * Builds Apps that tests run in-process, with standard output and error captured in temporary
 * files. A fixture opens both files, passes them to the App it constructs, and later reads them
 * back as strings. The dependencies start from one shared set, and a test's doubles must be put in
 * before that set is moved into the App.
 */
#include "app/app_fixture.h"

#include <filesystem>

#include "daemon/lifecycle.h"
#include "platform/sysproxy/sysproxy.h"
#include "privileged/privileged.h"
#include "support/temp_store.h"
#include "sysproxy/proxy_repair.h"

namespace velto::app {

namespace {

// Reading to the end leaves the position there, so the App's next write appends and a later call
// returns the earlier text as well.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

}  // namespace

Deps TestDeps() {
  Deps deps{.clock = SystemClock::Default()};
  BindDaemonLifecycle(deps, daemon::MachineService(SystemClock::Default()));
  return deps;
}

Deps RepairCountingDeps(int* repairs) {
  Deps deps = TestDeps();
  // The hook keeps the pointer itself, so the counter must outlive every App built from these
  // deps.
  Doubles(deps).on.systemProxyRepairHook = [repairs](App&, const Context&) { ++*repairs; };
  return deps;
}

std::string CurrentPACFile(const config::Paths& paths) {
  const std::string path = config::ProxyPACDir(paths) + "/current.pac";
  std::error_code ec;
  // With the error_code overload a missing folder gives "" instead of an exception.
  return std::filesystem::is_regular_file(path, ec) ? testing::ReadFile(path) : "";
}

AppFixture::AppFixture(bool is_tty, Deps deps) {
  config::Paths paths = testing::StorePathsIn(dir.path());
  out = std::tmpfile();
  err = std::tmpfile();
  app = std::make_unique<App>("2.5.0-test", paths, stdin, out, is_tty, err, "/usr/bin/velto",
                              std::move(deps));
}

AppFixture::~AppFixture() {
  // The App goes first, as it was given the two streams closed below.
  app.reset();
  std::fclose(out);
  std::fclose(err);
}

std::string AppFixture::Out() { return readAll(out); }
std::string AppFixture::Err() { return readAll(err); }

std::shared_ptr<const sysproxy::proxyRepairPlatform> memoryProxyRepairPlatform(
    platform::sysproxy::UserProxyStore& store) {
  struct memory final : sysproxy::storeProxyRepairPlatform {
    explicit memory(platform::sysproxy::UserProxyStore& s) : settings(s) {}
    Status withWriterLock(const Context&, const std::function<Status()>& write) const override {
      return write();
    }
    platform::sysproxy::UserProxyStore& store() const override { return settings; }
    // Held by reference: the caller's store must outlive the returned platform.
    platform::sysproxy::UserProxyStore& settings;
  };
  return std::make_shared<memory>(store);
}

DaemonAppFixture::DaemonAppFixture(Deps deps, bool listen, bool is_tty, std::string exec_path,
                                   std::FILE* in)
    : paths(testing::DaemonPathsIn(dir.path())), daemon(paths.ControlAddr, listen) {
  out = std::tmpfile();
  err = std::tmpfile();
  // Reads the member at each call, so a test can change `service` after the App is built.
  Doubles(deps).on.usesSystemService = [this] { return service; };
  app = std::make_unique<App>("2.5.0-test", paths, in, out, is_tty, err, std::move(exec_path),
                              std::move(deps));
}

DaemonAppFixture::~DaemonAppFixture() {
  app.reset();
  std::fclose(out);
  std::fclose(err);
}

Status DaemonAppFixture::Run(const std::vector<std::string>& words) {
  return app->run(Context::Background(), words, false);
}
std::string DaemonAppFixture::Out() { return readAll(out); }
std::string DaemonAppFixture::Err() { return readAll(err); }

}  // namespace velto::app
