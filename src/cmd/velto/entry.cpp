#include "cmd/velto/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/user_agent.h"
#include "base/clock.h"
#include "base/loop_clock.h"
#include "config/config.h"
#include "daemon/lifecycle.h"
#include "daemon/run/run.h"
#include "daemon/service_mode.h"
#include "platform/process/process.h"
#include "platform/sysproxy/sysproxy.h"
#include "privileged/privileged.h"
#include "sysproxy/agent.h"
#include "sysproxy/proxy_repair.h"
#include "version/version.h"

namespace velto::cmd {

namespace {

void maskValue(char* value) { std::memset(value, '*', std::strlen(value)); }

}  // namespace

void wipePasswordArguments(int argc, char** argv) {
  if (argc < 2) return;
  auto first = app::resolveCommandToken("command", argv[1], app::rootCommandSpecs);
  if (!first || *first != "login") return;
  // The option may take one or two dashes, as the option parser allows.
  static constexpr std::string_view kNames[] = {"--password", "-password", "-p", "--p"};
  for (int i = 2; i < argc; ++i) {
    std::string_view w = argv[i];
    if (w == "--") return;  // later words are no options
    for (std::string_view name : kNames) {
      if (w == name && i + 1 < argc) {
        maskValue(argv[++i]);
        break;
      }
      if (w.size() > name.size() && w.starts_with(name) && w[name.size()] == '=') {
        maskValue(argv[i] + name.size() + 1);
        break;
      }
    }
  }
}

namespace {

// The agent "run --user-agent" runs, with what only the program holds: its clock and the settings
// of the user this process runs as (one store for the agent's life).
class programUserAgent final : public app::UserAgentParts {
 public:
  explicit programUserAgent(Clock& clock) : clock_(clock) {}
  Status run(const Context& ctx, const sysproxy::SystemProxyUserAgentOptions& options) override {
    platform::sysproxy::UserProxyStore settings;
    sysproxy::SystemProxyUserAgentOptions opts = options;
    opts.clock = &clock_;
    opts.store = &settings;
    return sysproxy::RunSystemProxyUserAgent(ctx, std::move(opts));
  }

 private:
  Clock& clock_;
};

// The local repair's reach into this user's proxy settings, under the agent's writer lock. The
// settings store is made on the first use: most commands never touch it.
class userProxyRepairPlatform final : public sysproxy::storeProxyRepairPlatform {
 public:
  explicit userProxyRepairPlatform(Clock& clock) : clock_(clock) {}
  Status withWriterLock(const Context& ctx, const std::function<Status()>& write) const override {
    return sysproxy::withSystemProxyUserAgentWriterLock(
        ctx, clock_, [&write](const Context&) { return write(); });
  }

 private:
  platform::sysproxy::UserProxyStore& store() const override {
    if (!store_) store_ = std::make_unique<platform::sysproxy::UserProxyStore>();
    return *store_;
  }
  Clock& clock_;
  mutable std::unique_ptr<platform::sysproxy::UserProxyStore> store_;
};

// The machine's daemon lifecycle, and the foreground daemon of this program.
class processDaemon final : public app::machineDaemonLifecycle {
 public:
  explicit processDaemon(Clock& clock)
      : machineDaemonLifecycle(daemon::MachineService(clock)), clock_(clock) {}
  Status run(const Context& ctx, std::string_view version, std::string_view lifecycle,
             state::Store& store) override {
    return daemon::Run(ctx, version, lifecycle, store, {.clock = &clock_});
  }

 private:
  Clock& clock_;
};

// The App's own steps, with this program's file found from the running process.
class processSeams final : public app::appSeams {
 public:
  Result<std::string> executablePath() override { return platform::CurrentExecutable(); }
};

// The command line's reach into the daemon, the system service and the user agent: the real
// ones, on the system clock.
app::Deps processDeps() {
  Clock& clock = SystemClock::Default();
  app::Deps deps{
      .clock = clock,
      .daemon = std::make_shared<processDaemon>(clock),
      .userAgent = std::make_shared<programUserAgent>(clock),
      .seams = std::make_shared<processSeams>(),
  };
  // Control calls wait for their reply on this thread, in the call loop: their deadlines run
  // there too, rather than on a timer thread started for each command that asks the daemon.
  deps.callLoop = std::make_shared<LoopClock>();
  deps.proxyRepairPlatform = std::make_shared<userProxyRepairPlatform>(clock);
  return deps;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  wipePasswordArguments(argc, argv);
  // The words /proc/self/cmdline would give (a password already masked), without the five system
  // calls of reading it at every start.
  daemon::processArgs = [args = std::vector<std::string>(argv, argv + argc)] { return args; };

  std::string version = version::Effective();
  bool is_tty = app::isTerminal(stdin) && app::isTerminal(stdout);

  if (auto st = config::Setup(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  app::Deps deps = processDeps();
  auto a = app::New(std::move(version), "", stdin, stdout, is_tty, stderr, std::move(deps));
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().Message().c_str());
    return 1;
  }
  Status st = (*a)->run(Context::Background(), words, false);
  if (st) return 0;
  const int code = app::exitStatus(st.error()).first;
  const std::string text = (*a)->errorTextForUser(st.error());
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  return code;
}

}  // namespace velto::cmd
