// The command line: words from the input (split at NUL) through run with the handlers that
// exist, the option parser and the help-topic resolution. Nothing may crash, and every outcome
// is an exit code from 0 to 4. Commands run under a context that has already ended, as after the
// user's interrupt: one that waits on time (watch's interval, a daemon wait) returns at once
// instead of sleeping, after doing its first round.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/flags.h"
#include "daemon/lifecycle.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  std::string cur;
  for (char c : input) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (size > 0) words.push_back(cur);

  static std::FILE* sink = std::fopen("/dev/null", "w");
  static app::App a = [] {
    auto dir = std::filesystem::temp_directory_path() / "velto-fuzz-command-line";
    config::Paths p;
    p.ConfigDir = dir.string();
    p.RuntimeDir = (dir / "run").string();
    p.StateFile = (dir / "state.json").string();
    // The daemon's own lifecycle commands, as the program has them; its foreground run is left
    // out, so "daemon" and "run" answer that it is not part of this build.
    app::Deps deps{.clock = SystemClock::Default()};
    app::BindDaemonLifecycle(deps, daemon::MachineService(SystemClock::Default()));
    return app::App("2.5.0-fuzz", p, nullptr, sink, false, sink, "/nonexistent/velto",
                    std::move(deps));
  }();

  static const Context ended = [] {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    return ctx;
  }();
  for (bool interactive : {false, true}) {
    Status st = a.run(ended, words, interactive);
    int code = app::exitStatus(st ? Error() : st.error()).first;
    if (code < 0 || code > 4) abort();
  }
  (void)a.canonicalHelpTopic(words);

  bool b = false;
  std::string s;
  int64_t n = 0;
  Duration d{};
  app::FlagSet fs;
  fs.Bool("json", &b);
  fs.String("username", &s);
  fs.String("p", &s);
  fs.Int("lines", &n);
  fs.Duration("interval", &d);
  if (fs.Parse(words) && fs.Args().size() > words.size()) abort();
  return 0;
}
