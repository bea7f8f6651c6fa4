// The engines of a network apply for a test: each slot a test sets replaces that engine, and an
// unset one runs the engines the double wraps (those the options held when Scripted was first
// called on them, or this machine's own). Setting dnsLockdown makes the apply one with a DNS
// lock-down (appliesDNSLockdown).
//
//   packetnet::networkApplyOptions o;
//   testing::Scripted(o.engines).configurator = [&] { return conf; };
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/packetnet/applied_config.h"

namespace velto::testing {

struct ScriptedApplyEngines final : packetnet::networkApplyEngines {
  using Primary = packetnet::Primary;
  using DefaultRoute = packetnet::DefaultRoute;
  explicit ScriptedApplyEngines(std::shared_ptr<packetnet::networkApplyEngines> wrapped)
      : wrapped_(wrapped ? std::move(wrapped)
                         : std::make_shared<packetnet::networkApplyEngines>()) {}

  std::function<Result<std::shared_ptr<packetnet::windowsWireGuardConfigurator>>()> configurator;
  std::function<Result<std::shared_ptr<netmon::Monitor>>()> monitor;
  std::function<Result<std::shared_ptr<packetnet::scopedEgressRuntime>>(
      const Context& ctx, const std::string& workingDir, const Primary& primary)>
      scopedEgress;
  std::function<Result<std::shared_ptr<packetnet::appliedDNSLockdown>>(
      const Context& ctx, const std::string& workingDir, const std::string& interfaceName,
      const std::optional<DefaultRoute>& ipv4, const std::optional<DefaultRoute>& ipv6,
      packet::RecoveryCoordinator* recovery, const netconfig::Plan& plan,
      const packetnet::DNSLockdownBootstrapAllow& allow)>
      dnsLockdown;
  std::function<void()> resolverNotice;

 private:
  using Options = packetnet::networkApplyOptions;
  Result<std::shared_ptr<packetnet::windowsWireGuardConfigurator>> newNetworkConfigurator(
      const Options& opts) override {
    return configurator ? configurator() : wrapped_->newNetworkConfigurator(opts);
  }
  Result<std::shared_ptr<netmon::Monitor>> newNetworkMonitor(const Options& opts) override {
    return monitor ? monitor() : wrapped_->newNetworkMonitor(opts);
  }
  Result<std::shared_ptr<packetnet::scopedEgressRuntime>> startScopedEgressRuntime(
      const Context& ctx, const std::string& workingDir, const std::string& interfaceName,
      const Primary& primary, const Options& opts) override {
    return scopedEgress
               ? scopedEgress(ctx, workingDir, primary)
               : wrapped_->startScopedEgressRuntime(ctx, workingDir, interfaceName, primary, opts);
  }
  bool appliesDNSLockdown() override { return dnsLockdown ? true : wrapped_->appliesDNSLockdown(); }
  Result<std::shared_ptr<packetnet::appliedDNSLockdown>> applyDNSLockdown(
      const Context& ctx, const std::string& workingDir, const std::string& interfaceName,
      const std::optional<DefaultRoute>& ipv4, const std::optional<DefaultRoute>& ipv6,
      packet::RecoveryCoordinator* recovery, const netconfig::Plan& plan,
      const packetnet::DNSLockdownBootstrapAllow& allow) override {
    if (dnsLockdown) {
      return dnsLockdown(ctx, workingDir, interfaceName, ipv4, ipv6, recovery, plan, allow);
    }
    return wrapped_->applyDNSLockdown(ctx, workingDir, interfaceName, ipv4, ipv6, recovery, plan,
                                      allow);
  }
  void notifyHostResolverNetworkChange() override {
    if (resolverNotice) {
      resolverNotice();
    } else {
      wrapped_->notifyHostResolverNetworkChange();
    }
  }
  std::shared_ptr<packetnet::networkApplyEngines> wrapped_;
};

// The options' scripted engines, put in place on first use over what they held.
inline ScriptedApplyEngines& Scripted(std::shared_ptr<packetnet::networkApplyEngines>& engines) {
  if (auto* s = dynamic_cast<ScriptedApplyEngines*>(engines.get())) return *s;
  auto s = std::make_shared<ScriptedApplyEngines>(std::move(engines));
  engines = s;
  return *s;
}

}  // namespace velto::testing
