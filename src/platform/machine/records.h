// The records of a Windows machine that more than one facility shares: a service's
// configuration and status as the service control manager keeps them. Both service manager
// backends and the emulated machine file use these, so a test reads back exactly what the
// installer wrote.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace velto::platform {

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// Controls.
inline constexpr uint32_t kServiceControlStop = 1;

// Access masks.
inline constexpr uint32_t kManagerConnect = 0x0001;
inline constexpr uint32_t kManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceQueryConfig = 0x0001;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;

// Configuration values the installer uses.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceErrorNormal = 1;
inline constexpr uint32_t kServiceSidTypeNone = 0;
inline constexpr uint32_t kServiceSidTypeUnrestricted = 1;

// Recovery action types.
inline constexpr uint32_t kRecoveryNone = 0;
inline constexpr uint32_t kRecoveryRestart = 1;

struct ServiceConfig {
  uint32_t ServiceType = 0;
  uint32_t StartType = 0;
  uint32_t ErrorControl = 0;
  std::string BinaryPathName;  // the full command line
  std::string LoadOrderGroup;
  uint32_t TagId = 0;
  std::vector<std::string> Dependencies;
  std::string ServiceStartName;  // the account; empty means LocalSystem
  std::string DisplayName;
  std::string Password;  // write-only: never stored by either backend
  std::string Description;
  uint32_t SidType = 0;
  bool DelayedAutoStart = false;

  static constexpr auto kFields = std::tuple{
      json::Field{"service_type", &ServiceConfig::ServiceType},
      json::Field{"start_type", &ServiceConfig::StartType},
      json::Field{"error_control", &ServiceConfig::ErrorControl},
      json::Field{"binary_path_name", &ServiceConfig::BinaryPathName},
      json::Field{"load_order_group", &ServiceConfig::LoadOrderGroup, json::OmitEmpty},
      json::Field{"tag_id", &ServiceConfig::TagId, json::OmitEmpty},
      json::Field{"dependencies", &ServiceConfig::Dependencies, json::OmitEmpty},
      json::Field{"service_start_name", &ServiceConfig::ServiceStartName, json::OmitEmpty},
      json::Field{"display_name", &ServiceConfig::DisplayName},
      json::Field{"description", &ServiceConfig::Description},
      json::Field{"sid_type", &ServiceConfig::SidType},
      json::Field{"delayed_auto_start", &ServiceConfig::DelayedAutoStart}};
};

struct ServiceStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  uint32_t ProcessId = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
};

struct RecoveryAction {
  uint32_t Type = 0;
  uint32_t DelayMs = 0;

  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
  static constexpr auto kFields = std::tuple{json::Field{"type", &RecoveryAction::Type},
                                             json::Field{"delay_ms", &RecoveryAction::DelayMs}};
};

}  // namespace velto::platform
