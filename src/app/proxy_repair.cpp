// The repair of the current user's system proxy: the daemon asks the user's agent to reconcile,
// the agent is started when the daemon finds none, and the repair then runs once more in this
// process, so that what the user sees is the proxy as it now is. On Windows only; elsewhere the
// daemon's answer stands and the best-effort form does nothing.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.h"
#include "app/control_call.h"
#include "base/format.h"
#include "control/client/client.h"
#include "sysproxy/proxy_repair.h"

extern char** environ;

namespace velto::app {

namespace {

constexpr Duration kAgentWait = std::chrono::seconds(3);
constexpr Duration kAgentPoll = std::chrono::milliseconds(250);

// agentNotRunning compares this text whole with the daemon's Reason. If the two wordings drift
// apart, a missing agent looks like an ordinary "noop", which is returned as final, and the agent
// is not started.
constexpr std::string_view kAgentNotRunningReason =
    "system proxy user-agent is not running for current user";
constexpr std::string_view kAgentStartHint =
    "system proxy user-agent was not started; run `velto proxy repair` from the Windows desktop "
    "session or log out and back in";

bool agentNotRunning(const state::ProxyRepairResult& r) {
  return r.Result == "noop" && r.Reason == kAgentNotRunningReason;
}

}  // namespace

// Asks the daemon again after the agent was started, at once and then every kAgentPoll, until
// kAgentWait has passed or ctx ends. An error and "not running" both mean "ask again"; any other
// result, even "failed", is an answer and comes back with true. The pair's result means nothing
// when the flag is false. With quick answers the asks fall at 0, 250, 500 ms and so on, about a
// dozen in three seconds.
std::pair<state::ProxyRepairResult, bool> waitForProxyRepairAgentRetry(
    const Context& ctx, Clock& clock, const proxyRepairOp& daemon_repair) {
  if (!daemon_repair) return {{}, false};
  auto [deadline, cancel] = Context::WithTimeout(ctx, kAgentWait, clock);
  CancelOnExit cancel_on_exit{cancel};
  // Set before the first ask, so the time an ask takes counts against the interval: one of 100 ms
  // is followed by a sleep of 150 ms.
  MonoTime next = AddSat(clock.Monotonic(), kAgentPoll);
  for (;;) {
    Result<state::ProxyRepairResult> r = daemon_repair(deadline);
    if (r && !agentNotRunning(*r)) return {std::move(*r), true};
    MonoTime now = clock.Monotonic();
    if (now < next && !SleepOn(deadline, clock, next - now)) return {{}, false};
    // An ask that used up its whole interval skips the sleep above, so this test is what ends the
    // loop when every answer is slow.
    if (deadline.Done()) return {{}, false};
    // Ticks that fell due during a slow answer are not made up.
    for (now = clock.Monotonic(); next <= now;) next = AddSat(next, kAgentPoll);
  }
}

// The decision part of the repair, with every outside action passed in. The daemon goes first and
// its error ends the repair at once. Only on Windows do "triggered" and "agent not running" lead
// further; any other result is returned as it came. agent_start and local_repair may be empty,
// daemon_repair may not.
Result<state::ProxyRepairResult> repairProxyWithOps(const Context& ctx, Clock& clock,
                                                    std::string_view platform,
                                                    const proxyRepairOp& daemon_repair,
                                                    const agentStartOp& agent_start,
                                                    const proxyRepairOp& local_repair) {
  Result<state::ProxyRepairResult> daemon = daemon_repair(ctx);
  if (!daemon) return Fail(daemon.error());
  if (platform != "windows") return daemon;

  if (daemon->Result == "triggered") {
    if (!local_repair) return daemon;
    Result<state::ProxyRepairResult> local = local_repair(ctx);
    // The agent was asked; a failed local look is no failure of the repair.
    return local ? local : daemon;
  }
  if (!agentNotRunning(*daemon)) return daemon;

  // Filled only when starting the agent failed. An agent that started but did not answer in time
  // leaves it empty.
  std::string hint;
  if (agent_start) {
    if (Status started = agent_start(ctx); !started) {
      hint = std::string(kAgentStartHint);
    } else if (auto [answer, answered] = waitForProxyRepairAgentRetry(ctx, clock, daemon_repair);
               answered) {
      // Same rule as for a first answer of "triggered": the local look is preferred, and if it
      // fails the daemon's answer stands.
      if (answer.Result == "triggered" && local_repair) {
        if (Result<state::ProxyRepairResult> local = local_repair(ctx); local) return local;
      }
      return answer;
    }
  }
  // Reached when the agent could not be started, gave no answer in time, or no agent_start was
  // passed.
  if (local_repair) {
    Result<state::ProxyRepairResult> local = local_repair(ctx);
    if (local) {
      if (!hint.empty() && local->Hint.empty()) local->Hint = hint;
      return local;
    }
    // The local repair failed too. If the start hint can be attached, the daemon's "noop" with
    // that hint is returned in place of an error, since it tells the user what to do; otherwise
    // the local error is reported.
    if (!hint.empty() && daemon->Hint.empty()) {
      daemon->Hint = hint;
      return daemon;
    }
    return Fail(local.error());
  }
  if (!hint.empty()) daemon->Hint = hint;
  return daemon;
}

// Builds the three operations for repairProxyWithOps. A control client is needed on every path,
// forced ones included, because the local repair uses it as well.
Result<state::ProxyRepairResult> App::repairProxy(const Context& ctx, bool force) {
  auto client = controlClient();
  if (!client) return Fail(client.error());
  std::shared_ptr<control::client::Client> c = *client;
  // Used when deps_ holds no platform. Both arms of the conditional are existing objects, so sys
  // refers to one of them and the lambda can capture it by reference.
  static const sysproxy::proxyRepairPlatform kNone;
  const sysproxy::proxyRepairPlatform& sys =
      deps_.proxyRepairPlatform ? *deps_.proxyRepairPlatform : kNone;
  proxyRepairOp local = [this, c, &sys, force](const Context& lc) {
    return runControlCall(*this, sysproxy::RepairCurrentUserSystemProxyWithOptions(
                                     lc, c.get(), deps_.clock, sys, force));
  };
  // A forced repair here goes straight to the local one, without asking the daemon or starting an
  // agent. On other platforms force is handed on to the daemon.
  if (force && (deps_.platform == "windows" || deps_.platform == "linux")) return local(ctx);
  proxyRepairOp daemon = [this, c, force](const Context& dc) {
    return runControlCall(*this, c->modes().RepairProxyWithOptions(dc, force));
  };
  agentStartOp start = [this](const Context& sc) { return startCurrentUserAgentForRepair(sc); };
  return repairProxyWithOps(ctx, deps_.clock, deps_.platform, daemon, start, local);
}

// Success means that the process was spawned, not that the agent is ready to answer, which is why
// the caller polls afterwards.
Status App::startCurrentUserAgentForRepair(const Context&) {
  if (deps_.platform != "windows") return {};
  if (Status token = deps_.seams->validateWindowsUserAgentToken(); !token) return token;
  char exe[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    return Fail(errors::Errorf("resolve current executable: %w",
                               Error::FromCode(std::error_code(errno, std::generic_category()))));
  }
  exe[n] = '\0';
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The agent must not inherit this command's streams: a program reading the command's output
  // through a pipe would see no end of file while the agent still held it open.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // posix_spawn takes pointers to non-const char, which string literals do not convert to, hence
  // the local arrays.
  char run[] = "run", agent[] = "--user-agent", background[] = "--background",
       supervisor[] = "--supervisor", windows_user[] = "windows-user";
  char* argv[] = {exe, run, agent, background, supervisor, windows_user, nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so the message below is built from rc, while the
  // readlink failure above uses errno.
  int rc = ::posix_spawn(&pid, exe, &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) {
    return Fail(errors::Errorf("start system proxy user-agent: %w",
                               Error::FromCode(std::error_code(rc, std::generic_category()))));
  }
  // The agent outlives this command; it is never waited for here.
  return {};
}

// Errors are dropped along with the result, but the call can still hold the caller for the length
// of the agent wait.
void App::repairWindowsSystemProxyBestEffort(const Context& ctx) {
  if (deps_.platform != "windows") return;
  (void)repairProxy(ctx, false);
}

void App::systemProxyRepair(const Context& ctx) { deps_.seams->systemProxyRepair(*this, ctx); }

}  // namespace velto::app
