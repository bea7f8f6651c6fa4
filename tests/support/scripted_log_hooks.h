// The service's log hooks for a test: each slot a test sets replaces that hook, and an unset one
// runs the hooks the double wraps: those the options held when Scripted was first called on
// them (the composition's, compose::daemonLogHooks, for a test that runs through it), or the
// service's own when they held none.
//
//   o.hooks = std::make_shared<compose::daemonLogHooks>();       // a test through the composition
//   testing::Scripted(o.hooks).diagLogger = [](control::DiagSink) { return LogHookRestore(); };
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "control/service/service_options.h"

namespace velto::testing {

struct ScriptedLogHooks final : control::ServiceLogHooks {
  using LogHookRestore = control::LogHookRestore;
  explicit ScriptedLogHooks(std::shared_ptr<control::ServiceLogHooks> wrapped)
      : wrapped_(wrapped ? std::move(wrapped) : std::make_shared<control::ServiceLogHooks>()) {}

  std::function<LogHookRestore(control::DiagSink)> diagLogger;
  std::function<LogHookRestore(LogFunc)> networkConfigLogger;
  std::function<LogHookRestore(LogFunc)> wintunLogger;

 private:
  LogHookRestore setDiagLogger(control::DiagSink sink) override {
    return diagLogger ? diagLogger(std::move(sink)) : wrapped_->setDiagLogger(std::move(sink));
  }
  LogHookRestore setNetworkConfigLogger(LogFunc sink) override {
    return networkConfigLogger ? networkConfigLogger(std::move(sink))
                               : wrapped_->setNetworkConfigLogger(std::move(sink));
  }
  LogHookRestore setWintunLogger(LogFunc sink) override {
    return wintunLogger ? wintunLogger(std::move(sink))
                        : wrapped_->setWintunLogger(std::move(sink));
  }
  std::shared_ptr<control::ServiceLogHooks> wrapped_;
};

// The hooks' scripted double, put in place on first use over what they held.
inline ScriptedLogHooks& Scripted(std::shared_ptr<control::ServiceLogHooks>& hooks) {
  if (auto* s = dynamic_cast<ScriptedLogHooks*>(hooks.get())) return *s;
  auto s = std::make_shared<ScriptedLogHooks>(std::move(hooks));
  hooks = s;
  return *s;
}

}  // namespace velto::testing
