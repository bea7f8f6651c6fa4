// The production bodies of the App's seams: each is what the App does when nothing replaces it.
#include "apiutil/backend_env.h"
#include "app/app.h"
#include "app/backend_call.h"
#include "app/control_call.h"
#include "control/client/client.h"
#include "daemon/service.h"
#include "update/update.h"

namespace velto::app {

Result<state::DaemonStatus> appSeams::probeDaemon(const Context& ctx, App& app) {
  return app.tryDaemonStatus(ctx);
}

Status appSeams::requestRestart(const Context& ctx, App& app) {
  auto client = app.controlClient();
  if (!client) return Fail(client.error());
  return runControlCall(app, (*client)->daemon().Restart(ctx));
}

Result<std::string> appSeams::chooseCommand(App& app, std::string_view kind, std::string_view token,
                                            const std::vector<std::string>& candidates) {
  return app.promptCommandSelection(kind, token, candidates);
}

void appSeams::systemProxyRepair(App& app, const Context& ctx) {
  app.repairWindowsSystemProxyBestEffort(ctx);
}

Result<repairResult> appSeams::repair(App& app, const Context& ctx, bool force) {
  return app.repair(ctx, force);
}

Result<state::UpdateStatus> appSeams::checkUpdateLocally(const Context& ctx, App& app,
                                                         state::Store& store,
                                                         std::string_view version) {
  // The command line's own release, with the store's base URLs; the one that answers is kept.
  return runBackendCall(
      app, ctx, /*prefetch=*/false, [&](const Context& c, const apiutil::BackendEnv& env) {
        return update::CheckWithOptions(
            c, env, &store,
            {.current_version = std::string(version), .remember_answering_base_url = true});
      });
}

Status appSeams::validateWindowsUserAgentToken() {
  return Fail(errors::New("system proxy user-agent token check is not available"));
}

apiutil::BackendEnv appSeams::backendEnv(Clock& clock) { return apiutil::ServiceBackendEnv(clock); }

serviceOperations appSeams::serviceOps(Clock& clock) {
  return ServiceOperationsOn(daemon::NewSystemdServicePlatform("/", clock));
}

Result<std::string> appSeams::executablePath() { return std::string(); }

}  // namespace velto::app
