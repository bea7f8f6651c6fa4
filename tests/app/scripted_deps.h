// The command line's daemon lifecycle and seams for a test: each slot a test sets replaces that
// step, and an unset one runs what the Deps had before (the machine's lifecycle, the App's own
// steps; no daemon when the Deps had none). Doubles(deps) puts one into the Deps (once) and
// returns it.
//
//   Deps deps = TestDeps();
//   Doubles(deps).on.usesSystemService = [] { return false; };
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/error.h"

namespace velto::app {

struct ScriptedDeps final : daemonLifecycle, appSeams {
  // The steps a test replaces; each unset one runs what the Deps had.
  struct Slots {
    std::function<Status(const Context&, std::string_view version, std::string_view lifecycle,
                         state::Store&)>
        runDaemon;
    std::function<Result<state::DaemonStatus>(const Context&, std::string_view exec_path,
                                              const DaemonProbe&, const daemon::LifecycleWaits&)>
        startDaemon;
    std::function<Result<state::DaemonStatus>(const Context&, std::string_view exec_path,
                                              bool through_service, const ShutdownRequest&,
                                              const DaemonProbe&, const daemon::LifecycleWaits&)>
        restartDaemon;
    std::function<Status(const Context&, bool through_service, const ShutdownRequest&,
                         const DaemonProbe&, const daemon::LifecycleWaits&)>
        stopDaemon;
    std::function<bool()> usesSystemService;
    std::function<Result<state::DaemonStatus>(const Context&, App&)> probeDaemon;
    std::function<Status(const Context&, App&)> requestRestart;
    std::function<Result<std::string>(App&, std::string_view kind, std::string_view token,
                                      const std::vector<std::string>& candidates)>
        chooseCommand;
    std::function<void(App&, const Context&)> systemProxyRepairHook;
    std::function<Result<repairResult>(App&, const Context&, bool force)> repairHook;
    std::function<Result<state::UpdateStatus>(const Context&, state::Store&,
                                              std::string_view version)>
        checkUpdateLocally;
    std::function<Status()> validateWindowsUserAgentToken;
    std::function<apiutil::BackendEnv(Clock&)> backendEnv;
    std::function<serviceOperations(Clock&)> serviceOps;
    std::function<Result<std::string>()> executablePath;
  } on;

  ScriptedDeps(std::shared_ptr<daemonLifecycle> daemon, std::shared_ptr<appSeams> seams)
      : daemon_(std::move(daemon)), seams_(std::move(seams)) {}

 private:
  static Error noDaemon() { return errors::New("daemon is not part of this build"); }

  Status run(const Context& ctx, std::string_view version, std::string_view lifecycle,
             state::Store& store) override {
    if (on.runDaemon) return on.runDaemon(ctx, version, lifecycle, store);
    return daemon_ ? daemon_->run(ctx, version, lifecycle, store) : Fail(noDaemon());
  }
  Result<state::DaemonStatus> start(const Context& ctx, std::string_view exe,
                                    const DaemonProbe& probe,
                                    const daemon::LifecycleWaits& waits) override {
    if (on.startDaemon) return on.startDaemon(ctx, exe, probe, waits);
    if (!daemon_) return Fail(noDaemon());
    return daemon_->start(ctx, exe, probe, waits);
  }
  Result<state::DaemonStatus> restart(const Context& ctx, std::string_view exe, bool through,
                                      const ShutdownRequest& shutdown, const DaemonProbe& probe,
                                      const daemon::LifecycleWaits& waits) override {
    if (on.restartDaemon) return on.restartDaemon(ctx, exe, through, shutdown, probe, waits);
    if (!daemon_) return Fail(noDaemon());
    return daemon_->restart(ctx, exe, through, shutdown, probe, waits);
  }
  Status stop(const Context& ctx, bool through, const ShutdownRequest& shutdown,
              const DaemonProbe& probe, const daemon::LifecycleWaits& waits) override {
    if (on.stopDaemon) return on.stopDaemon(ctx, through, shutdown, probe, waits);
    return daemon_ ? daemon_->stop(ctx, through, shutdown, probe, waits) : Fail(noDaemon());
  }
  bool usesSystemService() override {
    if (on.usesSystemService) return on.usesSystemService();
    return daemon_ && daemon_->usesSystemService();
  }

  Result<state::DaemonStatus> probeDaemon(const Context& ctx, App& app) override {
    return on.probeDaemon ? on.probeDaemon(ctx, app) : seams_->probeDaemon(ctx, app);
  }
  Status requestRestart(const Context& ctx, App& app) override {
    return on.requestRestart ? on.requestRestart(ctx, app) : seams_->requestRestart(ctx, app);
  }
  Result<std::string> chooseCommand(App& app, std::string_view kind, std::string_view token,
                                    const std::vector<std::string>& candidates) override {
    if (on.chooseCommand) return on.chooseCommand(app, kind, token, candidates);
    return seams_->chooseCommand(app, kind, token, candidates);
  }
  void systemProxyRepair(App& app, const Context& ctx) override {
    if (on.systemProxyRepairHook) {
      on.systemProxyRepairHook(app, ctx);
    } else {
      seams_->systemProxyRepair(app, ctx);
    }
  }
  Result<repairResult> repair(App& app, const Context& ctx, bool force) override {
    return on.repairHook ? on.repairHook(app, ctx, force) : seams_->repair(app, ctx, force);
  }
  Result<state::UpdateStatus> checkUpdateLocally(const Context& ctx, App& app, state::Store& store,
                                                 std::string_view version) override {
    if (on.checkUpdateLocally) return on.checkUpdateLocally(ctx, store, version);
    return seams_->checkUpdateLocally(ctx, app, store, version);
  }
  Status validateWindowsUserAgentToken() override {
    if (on.validateWindowsUserAgentToken) return on.validateWindowsUserAgentToken();
    return seams_->validateWindowsUserAgentToken();
  }
  apiutil::BackendEnv backendEnv(Clock& clock) override {
    return on.backendEnv ? on.backendEnv(clock) : seams_->backendEnv(clock);
  }
  serviceOperations serviceOps(Clock& clock) override {
    return on.serviceOps ? on.serviceOps(clock) : seams_->serviceOps(clock);
  }
  Result<std::string> executablePath() override {
    return on.executablePath ? on.executablePath() : seams_->executablePath();
  }

  const std::shared_ptr<daemonLifecycle> daemon_;
  const std::shared_ptr<appSeams> seams_;
};

// The Deps' scripted lifecycle and seams, put in place on first use over what they held.
inline ScriptedDeps& Doubles(Deps& deps) {
  if (auto* s = dynamic_cast<ScriptedDeps*>(deps.seams.get())) return *s;
  auto s = std::make_shared<ScriptedDeps>(deps.daemon, deps.seams);
  deps.daemon = s;
  deps.seams = s;
  return *s;
}

}  // namespace velto::app
