// The command line's App on a real terminal for the tests that run it in tmux, with what those
// tests set in its place: its store and control socket on daemon paths under a folder, the
// program a daemon start launches, and the service platform under a root.
//
//   velto_app_probe <dir> [--exe <program>] [--service-root <root> --systemctl-dir <dir>]
//                   [-- <words>...]
//
// Without words it runs the interactive shell, as `velto` does without arguments.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/scripted_deps.h"
#include "base/clock.h"
#include "daemon/lifecycle.h"
#include "daemon/service.h"
#include "support/daemon_files.h"

int main(int argc, char** argv) {
  using namespace velto;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [options] [-- words...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::string exe = "/usr/bin/velto", service_root, systemctl_dir;
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      words.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) return 2;
    if (a == "--exe")
      exe = argv[++i];
    else if (a == "--service-root")
      service_root = argv[++i];
    else if (a == "--systemctl-dir")
      systemctl_dir = argv[++i];
    else
      return 2;
  }

  Clock& clock = SystemClock::Default();
  app::Deps deps{.clock = clock};
  app::BindDaemonLifecycle(deps, daemon::MachineService(clock));
  Doubles(deps).on.usesSystemService = [] { return false; };
  if (!service_root.empty()) {
    Doubles(deps).on.serviceOps = [service_root, systemctl_dir](Clock& c) {
      return app::ServiceOperationsOn(daemon::NewSystemdServicePlatform(
          service_root, c, {.search_path = systemctl_dir + ":/usr/bin:/bin"}));
    };
  }
  const bool is_tty = app::isTerminal(stdin) && app::isTerminal(stdout);
  app::App a("2.5.0-test", testing::DaemonPathsIn(dir), stdin, stdout, is_tty, stderr, exe,
             std::move(deps));
  Status st = words.empty() ? a.runInteractive(Context::Background())
                            : a.run(Context::Background(), words, false);
  std::fflush(stdout);
  if (st) return 0;
  auto [code, text] = app::exitStatus(st.error());
  std::fprintf(stderr, "%s\n", text.c_str());
  return code;
}
