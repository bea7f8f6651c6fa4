// The emulated service control manager over the machine file under a root
// (platform/machine/emulated_machine.h). It behaves as Windows does in the cases the installer
// meets: a caller without Administrator rights may connect and query, start and stop but not
// change anything; starting a running service gives 1056, stopping a stopped one 1062; a
// service deleted while it runs stays, marked, until it stops; a second delete gives 1072.
// Scripted faults are named after the operation: "Connect", "OpenService", "CreateService",
// "Close", "Config", "Control", "Delete", "Query", "SetRecoveryActions",
// "SetRecoveryActionsOnNonCrashFailures", "SetSecurityDescriptor", "Start", "UpdateConfig".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/servicemanager/servicemanager.h"

namespace velto::platform {

Result<std::unique_ptr<windowsServiceManager>> ConnectEmulatedServiceManager(
    const std::filesystem::path& root, uint32_t access);

}  // namespace velto::platform
