// The two machines the service steps run on (service.h): the emulated Windows machine kept under
// a root, and systemd. Built by NewEmulatedServicePlatform and NewSystemdServicePlatform; declared
// here so that a test can derive from one and replace single operations.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service.h"
#include "platform/servicemanager/systemd.h"
#include "platform/tasks/tasks.h"

namespace velto::daemon {

class emulatedServicePlatform : public ServicePlatform {
 public:
  emulatedServicePlatform(std::filesystem::path root, Clock& clock);

  Result<std::unique_ptr<windowsServiceManager>> windowsConnectServiceManager(
      uint32_t access) override;
  Status ensureWindowsInstallDirInMachinePath(std::string_view dir) override;
  Status removeWindowsInstallDirFromMachinePath(std::string_view dir) override;
  Result<std::unique_ptr<platform::MachineEnvironmentKey>> openMachineEnvironment(
      uint32_t access) override;
  Status broadcastWindowsEnvironmentChanged() override;
  Status scheduleWindowsPathDeleteOnReboot(std::string_view path) override;
  platform::SchtasksResult runWindowsSchtasks(const Context& ctx,
                                              const std::vector<std::string>& args) override;
  Result<std::string> endUserAgentTask(const Context& ctx) override;
  Status InstallUserAgentTask(const Context& ctx, std::string_view binary) override;
  Status StartUserAgentTask(const Context& ctx) override;
  Status UninstallUserAgentTask(const Context& ctx) override;

 private:
  platform::SchtasksRunner schtasks_;
};

class systemdServicePlatform : public ServicePlatform {
 public:
  systemdServicePlatform(std::filesystem::path root, Clock& clock,
                         SystemdPlatformOptions opts = {});

  Result<std::unique_ptr<windowsServiceManager>> windowsConnectServiceManager(
      uint32_t access) override;
  Status ensureWindowsInstallDirInMachinePath(std::string_view dir) override;
  Status removeWindowsInstallDirFromMachinePath(std::string_view dir) override;
  // Not part of this machine: each fails.
  Result<std::unique_ptr<platform::MachineEnvironmentKey>> openMachineEnvironment(
      uint32_t access) override;
  Status broadcastWindowsEnvironmentChanged() override;
  Status scheduleWindowsPathDeleteOnReboot(std::string_view path) override;
  platform::SchtasksResult runWindowsSchtasks(const Context& ctx,
                                              const std::vector<std::string>& args) override;
  // The user unit of the agent.
  Result<std::string> endUserAgentTask(const Context& ctx) override;
  Status InstallUserAgentTask(const Context& ctx, std::string_view binary) override;
  Status StartUserAgentTask(const Context& ctx) override;
  Status UninstallUserAgentTask(const Context& ctx) override;
  // The operator group, made and changed by the account tools of the system's own folders.
  bool hasOperatorGroup() const override { return true; }
  Status ensureOperatorGroup(const Context& ctx) override;
  Status addOperatorGroupMember(const Context& ctx, std::string_view user) override;
  Status removeOperatorGroup(const Context& ctx) override;
  std::optional<std::pair<uid_t, std::string>> invokingUser() const override;

 private:
  platform::SystemdOptions sd_;
  platform::OperatorGroupOptions groups_;
  platform::SystemdAgentOptions agent_;
};

}  // namespace velto::daemon
