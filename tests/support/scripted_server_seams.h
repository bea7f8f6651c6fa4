// The control server's seams for a test: each slot a test sets replaces that step or observer,
// and an unset one runs the production one. Scripted(o) puts one into the server's options
// (once) and returns it.
//
//   ServerOptions o = ...;
//   testing::Scripted(o).undoObserver = [&](std::string_view step) { steps.emplace_back(step); };
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "control/server/server.h"

namespace velto::testing {

struct ScriptedServerSeams final : control::server::ServerSeams {
  using ServerOptions = control::server::ServerOptions;
  std::function<void(std::string_view step)> undoObserver;
  std::function<void(std::string_view control_addr, int pid, std::string_view log_path)> onServing;
  std::function<Result<control::controlCaller>(const pipe::PeerCredentials&, const ServerOptions&)>
      resolveControlCaller;
  std::function<Result<std::unique_ptr<control::server::selfRestartCommand>>()>
      newSelfRestartCommand;
  std::function<void(const Context&, control::Service&)> splitBuiltinListRefreshLoop;

 private:
  using Base = control::server::ServerSeams;
  void undoStep(std::string_view step) override {
    if (undoObserver) undoObserver(step);
  }
  void serving(std::string_view addr, int pid, std::string_view log_path) override {
    if (onServing) onServing(addr, pid, log_path);
  }
  Result<control::controlCaller> callerOf(const pipe::PeerCredentials& peer,
                                          const ServerOptions& opts) override {
    return resolveControlCaller ? resolveControlCaller(peer, opts) : Base::callerOf(peer, opts);
  }
  Result<std::unique_ptr<control::server::selfRestartCommand>> selfRestart() override {
    return newSelfRestartCommand ? newSelfRestartCommand() : Base::selfRestart();
  }
  void runSplitListRefresh(const Context& ctx, control::Service& svc) override {
    if (splitBuiltinListRefreshLoop) {
      splitBuiltinListRefreshLoop(ctx, svc);
    } else {
      Base::runSplitListRefresh(ctx, svc);
    }
  }
};

// The options' scripted seams, put in place on first use.
inline ScriptedServerSeams& Scripted(control::server::ServerOptions& o) {
  if (auto* s = dynamic_cast<ScriptedServerSeams*>(o.seams.get())) return *s;
  auto s = std::make_shared<ScriptedServerSeams>();
  o.seams = s;
  return *s;
}

}  // namespace velto::testing
