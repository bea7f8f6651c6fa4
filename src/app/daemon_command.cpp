// The daemon command ("daemon run|start|restart|status|stop" and the top-level "run", "start",
// "restart" and "stop") with the lifecycle decisions it rests on.
#include "app/app.h"
#include "app/control_call.h"
#include "app/lifecycle.h"
#include "app/output.h"
#include "app/signals.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/client/client.h"
#include "daemon/lifecycle.h"

namespace velto::app {

// ---- decisions ----

Result<daemonInvocation> parseDaemonInvocationArgs(const std::vector<std::string>& words) {
  daemonInvocation inv;
  auto setSupervisor = [&](std::string_view value) -> Status {
    auto [word, ok] = state::ParseDaemonLifecycle(value);
    if (!ok) {
      return Fail(
          usageError("invalid --supervisor %q; expected one of: %s", value, kDaemonLifecycleList));
    }
    inv.Lifecycle = word;
    inv.SupervisorGiven = true;
    return {};
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--service") {
      inv.Service = true;
    } else if (w == "--supervisor") {
      if (i + 1 >= words.size()) {
        return Fail(usageError("--supervisor requires one of: %s", kDaemonLifecycleList));
      }
      if (auto st = setSupervisor(words[++i]); !st) return Fail(st.error());
    } else if (w.starts_with("--supervisor=")) {
      if (auto st = setSupervisor(std::string_view(w).substr(13)); !st) return Fail(st.error());
    } else {
      inv.Words.push_back(w);
    }
  }
  return inv;
}

bool daemonVersionStale(std::string_view cli, std::string_view daemon) {
  std::string c = unicode::TrimSpace(cli), d = unicode::TrimSpace(daemon);
  if (c.empty() || unicode::EqualFold(c, "dev")) return false;
  if (d.empty() || unicode::EqualFold(d, "dev")) return true;
  return c != d;
}

bool daemonAllowsControlRestart(const state::DaemonStatus& st) {
  auto [word, ok] = state::ParseDaemonLifecycle(st.DaemonLifecycle.str());
  return !ok || word.str() == "unmanaged";
}

Error daemonRestartGuidance(const state::DaemonStatus& st) {
  auto [word, ok] = state::ParseDaemonLifecycle(st.DaemonLifecycle.str());
  std::string lifecycle = ok ? word.str() : "unmanaged";
  std::string hint = daemon::RestartHint(lifecycle);
  if (!hint.empty()) {
    return errors::Errorf(
        "running %s daemon must be restarted through its service manager; try: %s", lifecycle,
        hint);
  }
  return errors::New(
      "running service daemon cannot restart itself with this version; restart the service "
      "daemon with elevated privileges");
}

bool daemonStatusChanged(const state::DaemonStatus& prev, const state::DaemonStatus& cur) {
  if (prev.DaemonPID != 0 && cur.DaemonPID != 0 && prev.DaemonPID != cur.DaemonPID) return true;
  if (!prev.StartedAt.IsZero() && !cur.StartedAt.IsZero() && prev.StartedAt != cur.StartedAt) {
    return true;
  }
  if (!prev.DaemonVersion.empty() && !cur.DaemonVersion.empty() &&
      prev.DaemonVersion != cur.DaemonVersion) {
    return true;
  }
  return prev.DaemonPID == 0 && prev.StartedAt.IsZero() && prev.DaemonVersion.empty();
}

bool App::directDaemonRunning(const Context& ctx) {
  auto c = control::client::NewDirectClient(paths_, callClock());
  auto st = runControlCall(*this, c.Status(ctx));
  return st && st->DaemonState == "running";
}

bool App::lifecycleUsesSystemService(const Context& ctx) {
  if (!systemServiceOwnsDaemon()) return false;
  auto c = control::client::NewDirectClient(paths_, callClock());
  // A daemon that answers on this user's own socket is no service, whatever its state.
  return !runControlCall(*this, c.Status(ctx)).has_value();
}

std::pair<bool, bool> App::staleDaemonRestartMode(const Context& ctx) {
  if (directDaemonRunning(ctx)) return {true, false};
  if (systemServiceOwnsDaemon()) return {true, lifecycleUsesSystemService(ctx)};
  return {false, false};
}

std::pair<bool, bool> App::restartModeForRunningDaemon(const Context& ctx,
                                                       const state::DaemonStatus& st) {
  auto [word, ok] = state::ParseDaemonLifecycle(st.DaemonLifecycle.str());
  if (ok && (word.str() == "launchd" || word.str() == "systemd" || word.str() == "windows")) {
    bool s = systemServiceOwnsDaemon();
    return {s, s};
  }
  return staleDaemonRestartMode(ctx);
}

Result<state::DaemonStatus> App::waitForDaemonRestart(const Context& ctx, const DaemonProbe& probe,
                                                      const state::DaemonStatus& previous) {
  Clock& clock = deps_.waits.clock;
  const MonoTime deadline = AddSat(clock.Monotonic(), deps_.waits.start);
  for (;;) {
    auto st = probe(ctx);
    if (st && st->DaemonState == "running" && daemonStatusChanged(previous, *st)) return *st;
    if (clock.Monotonic() > deadline) break;
    // A cancelled wait is the caller's end, not a timeout.
    if (auto s = SleepOn(ctx, clock, deps_.waits.poll); !s) return Fail(s.error());
  }
  return Fail(errors::New("daemon restart timed out"));
}

// ---- the command ----

constexpr const char* kNoDaemon = "daemon is not part of this build";

bool App::systemServiceOwnsDaemon() const {
  return deps_.daemon && deps_.daemon->usesSystemService();
}

Result<state::DaemonStatus> App::probeDaemon(const Context& ctx) {
  return deps_.seams->probeDaemon(ctx, *this);
}

Status App::requestRestart(const Context& ctx) { return deps_.seams->requestRestart(ctx, *this); }

DaemonProbe App::statusCallback() {
  return [this](const Context& c) { return probeDaemon(c); };
}

std::function<Status(const Context&)> App::shutdownCallback(bool tolerate_unavailable) {
  return [this, tolerate_unavailable](const Context& c) -> Status {
    auto client = controlClient();
    if (!client) return Fail(client.error());
    Status st = runControlCall(*this, (*client)->daemon().Shutdown(c));
    // Restarting a daemon that is already gone only has the start left to do.
    if (!st && tolerate_unavailable && errors::Is(st.error(), ErrDaemonUnavailable)) return {};
    return st;
  };
}

void App::printDaemonResult(std::string_view word, const state::DaemonStatus& st) {
  FileWriter out(stdout_);
  (void)out.Write(Sprintf("daemon %s\n", word));
  writeStatusText(out, st);
}

Status App::restartWith(const Context& ctx, bool through_service) {
  if (!deps_.daemon) return Fail(exitError(1, errors::New(kNoDaemon)));
  Result<std::string> exe = execPath();
  if (!exe) return Fail(exitError(1, exe.error()));
  auto st = deps_.daemon->restart(ctx, *exe, through_service, shutdownCallback(true),
                                  statusCallback(), deps_.waits);
  if (!st) return Fail(exitError(1, st.error()));
  printDaemonResult("restarted", *st);
  return {};
}

Status App::restartRunningDaemon(const Context& ctx, const state::DaemonStatus& last) {
  if (daemonAllowsControlRestart(last)) {
    Status asked = requestRestart(ctx);
    if (asked) {
      auto st = waitForDaemonRestart(ctx, statusCallback(), last);
      if (!st) return Fail(exitError(1, st.error()));
      printDaemonResult("restarted", *st);
      return {};
    }
    const Error& e = asked.error();
    if (!errors::Is(e, ErrDaemonUnavailable) && !errors::Is(e, ErrNotFound) &&
        !errors::Is(e, ErrControlRouteNotImplemented)) {
      return Fail(exitError(1, e));
    }
  }
  auto [may, through] = restartModeForRunningDaemon(ctx, last);
  if (!may) return Fail(exitError(1, daemonRestartGuidance(last)));
  return restartWith(ctx, through);
}

Status App::runDaemon(const Context& ctx, const std::vector<std::string>& words) {
  for (const auto& w : words) {
    // The option parser's help forms, as every command answers them.
    if (w == "-h" || w == "--help" || w == "-help" || w == "--h") {
      std::vector<std::string> topic{"daemon"};
      if (!words.empty() && !words[0].starts_with("-")) {
        topic.push_back(words[0]);
      } else if (command_ == "run") {
        topic = {"run"};  // the top-level "run" with options only
      }
      return runHelp(topic, invocationInteractive_);
    }
  }
  auto inv = parseDaemonInvocationArgs(words);
  if (!inv) return Fail(inv.error());
  std::string sub = "run";
  std::vector<std::string> args;
  if (!inv->Words.empty()) {
    auto r = resolveSubcommandToken(inv->Words, "daemon", daemonSubcommandSpecs);
    if (!r) return Fail(usageError("%v", r.error()));
    sub = *r;
    args.assign(inv->Words.begin() + 1, inv->Words.end());
  }
  if (inv->Service && sub != "run") {
    return Fail(usageError("daemon --service is only supported for the foreground daemon"));
  }
  if (inv->SupervisorGiven && sub != "run") {
    return Fail(usageError("daemon --supervisor is only supported for the foreground daemon"));
  }
  const std::string& lifecycle = inv->Lifecycle.str();
  if (lifecycle == "windows-user" || lifecycle == "linux-user") {
    return Fail(usageError("--supervisor %s is only valid with run --user-agent", lifecycle));
  }

  if (sub == "run") {
    if (!deps_.daemon) return Fail(exitError(1, errors::New(kNoDaemon)));
    SignalContext sig(ctx);
    Status st = deps_.daemon->run(sig.ctx(), version_, lifecycle, *store_);
    if (!st) return Fail(exitError(1, st.error()));
    return {};
  }
  if (sub == "status") return runStatus(ctx, args);
  if (sub == "stop") {
    bool through = lifecycleUsesSystemService(ctx);
    if (!deps_.daemon) return Fail(exitError(1, errors::New(kNoDaemon)));
    Status st =
        deps_.daemon->stop(ctx, through, shutdownCallback(false), statusCallback(), deps_.waits);
    if (!st) return Fail(mapError(st.error()));
    (void)FileWriter(stdout_).Write("daemon stopped\n");
    return {};
  }
  auto last = probeDaemon(ctx);
  bool running = last && last->DaemonState == "running";
  if (sub == "start") {
    if (running && daemonVersionStale(version_, last->DaemonVersion)) {
      return restartRunningDaemon(ctx, *last);
    }
    // Nothing to start: say that it runs and which process it is, as service managers do.
    if (running && last->DaemonPID > 0) {
      printDaemonResult(Sprintf("already running (pid %d)", last->DaemonPID), *last);
      return {};
    }
    if (!deps_.daemon) return Fail(exitError(1, errors::New(kNoDaemon)));
    Result<std::string> exe = execPath();
    if (!exe) return Fail(exitError(1, exe.error()));
    auto st = deps_.daemon->start(ctx, *exe, statusCallback(), deps_.waits);
    if (!st) return Fail(exitError(1, st.error()));
    printDaemonResult("started", *st);
    return {};
  }
  // restart
  if (running) return restartRunningDaemon(ctx, *last);
  return restartWith(ctx, lifecycleUsesSystemService(ctx));
}

}  // namespace velto::app
