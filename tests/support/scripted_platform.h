// A service platform for a test: one of the two machines (daemon/service_platforms.h) whose
// operations a test may replace one by one through `on`; an unset slot runs the machine's own.
//
//   auto p = testing::NewScriptedPlatform<daemon::emulatedServicePlatform>(root.path(), clock);
//   p->on.killProcess = [](const platform::ProcessHandle&) -> Status { return {}; };
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service_platforms.h"

namespace velto::testing {

// Derives from the machine instead of wrapping it, so a virtual call that Machine makes on itself
// for one of these operations also reaches the slot. The override keywords make the build fail if
// Machine does not have a matching virtual method.
template <class Machine>
class ScriptedPlatform final : public Machine {
 public:
  using Machine::Machine;

  // Kept in a struct of their own because the slots bear the names of the methods, and one class
  // cannot have a data member and a method of the same name.
  struct Slots {
    std::function<Result<std::unique_ptr<daemon::windowsServiceManager>>(uint32_t access)>
        windowsConnectServiceManager;
    // The string views are borrowed from the caller. A script that records a path for later should
    // copy it into a string.
    std::function<Status(std::string_view source, std::string_view target)>
        copyWindowsServiceBinary;
    std::function<std::pair<std::string, Error>(std::string_view path, mode_t mode)>
        WriteDLLIfChanged;
    std::function<Status(std::string_view path)> installWindowsWintunDLL;
    std::function<Status(std::string_view dir)> InstallACLAssets;
    platform::SchtasksRunner runWindowsSchtasks;
    std::function<Status(const Context&, std::string_view path)> terminateWindowsProcessesByPath;
    std::function<Status(const platform::ProcessHandle&)> killProcess;
    std::function<Result<bool>(const platform::ProcessHandle&, std::chrono::milliseconds)>
        waitProcessExit;
    std::function<Result<std::string>()> currentExecutable;
    std::function<std::optional<std::pair<uid_t, std::string>>()> invokingUser;
  };
  // Built after the Machine base, so operations that Machine's constructor calls run the machine's
  // own code. Slots take effect for calls made after construction.
  Slots on;

  // The fallbacks here name Machine:: so that they skip virtual dispatch; a plain call would come
  // back to this override without end.
  Result<std::unique_ptr<daemon::windowsServiceManager>> windowsConnectServiceManager(
      uint32_t access) override {
    return on.windowsConnectServiceManager ? on.windowsConnectServiceManager(access)
                                           : Machine::windowsConnectServiceManager(access);
  }
  Status copyWindowsServiceBinary(std::string_view source, std::string_view target) override {
    return on.copyWindowsServiceBinary ? on.copyWindowsServiceBinary(source, target)
                                       : Machine::copyWindowsServiceBinary(source, target);
  }
  std::pair<std::string, Error> WriteDLLIfChanged(std::string_view path, mode_t mode) override {
    return on.WriteDLLIfChanged ? on.WriteDLLIfChanged(path, mode)
                                : Machine::WriteDLLIfChanged(path, mode);
  }
  Status installWindowsWintunDLL(std::string_view path) override {
    return on.installWindowsWintunDLL ? on.installWindowsWintunDLL(path)
                                      : Machine::installWindowsWintunDLL(path);
  }
  Status InstallACLAssets(std::string_view dir) override {
    return on.InstallACLAssets ? on.InstallACLAssets(dir) : Machine::InstallACLAssets(dir);
  }
  // The slot is a platform::SchtasksRunner, so a runner already written for that type can be put
  // in as it is.
  platform::SchtasksResult runWindowsSchtasks(const Context& ctx,
                                              const std::vector<std::string>& args) override {
    return on.runWindowsSchtasks ? on.runWindowsSchtasks(ctx, args)
                                 : Machine::runWindowsSchtasks(ctx, args);
  }
  Status terminateWindowsProcessesByPath(const Context& ctx, std::string_view path) override {
    return on.terminateWindowsProcessesByPath ? on.terminateWindowsProcessesByPath(ctx, path)
                                              : Machine::terminateWindowsProcessesByPath(ctx, path);
  }
  Status killProcess(const platform::ProcessHandle& h) override {
    return on.killProcess ? on.killProcess(h) : Machine::killProcess(h);
  }
  // Nothing here enforces the limit on a script, which may answer at once to stand for an exit or
  // a timeout without real waiting.
  Result<bool> waitProcessExit(const platform::ProcessHandle& h,
                               std::chrono::milliseconds limit) override {
    return on.waitProcessExit ? on.waitProcessExit(h, limit) : Machine::waitProcessExit(h, limit);
  }
  Result<std::string> currentExecutable() override {
    return on.currentExecutable ? on.currentExecutable() : Machine::currentExecutable();
  }
  // Const, yet it can run the slot, because std::function's call operator is const. A script may
  // still change what it captured by reference.
  std::optional<std::pair<uid_t, std::string>> invokingUser() const override {
    return on.invokingUser ? on.invokingUser() : Machine::invokingUser();
  }
};

// The caller names Machine and the rest is deduced. Arguments are forwarded, so references and
// move-only values reach the machine's constructor as such. The result has the concrete type: set
// the slots, or keep a raw pointer, before moving it into a pointer to a base, where `on` is out
// of reach.
template <class Machine, class... Args>
std::unique_ptr<ScriptedPlatform<Machine>> NewScriptedPlatform(Args&&... args) {
  return std::make_unique<ScriptedPlatform<Machine>>(std::forward<Args>(args)...);
}

}  // namespace velto::testing
