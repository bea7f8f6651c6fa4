// The machine-wide PATH, two ways. On the emulated machine it is the "Path" value of the
// machine environment in the registry, read and written with its type (REG_SZ or
// REG_EXPAND_SZ), and a settings-change broadcast tells running programs. Under systemd the
// install directory is reached through the link <root>/usr/local/bin/velto to the binary,
// made only where nothing is and removed only while it points at that binary, so a program of
// the same name that someone else put there is never replaced.
//
// All functions are synchronous and keep no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/machine/emulated_machine.h"

namespace velto::platform {

using emu::kRegExpandSZ;
using emu::kRegSZ;
using emu::RegistryValue;

// Rights to query and to set values.
inline constexpr uint32_t kEnvironmentKeyAccess = 0x0003;

// An open machine environment key.
class MachineEnvironmentKey {
 public:
  virtual ~MachineEnvironmentKey() = default;
  // "Path" with its type; a missing value is Windows error 2; a value that is not a string
  // fails.
  virtual Result<RegistryValue> ReadPath() = 0;
  virtual Status WritePath(const RegistryValue& value) = 0;
  virtual Status Close() = 0;
};

// Opens the key on the emulated machine: without Administrator rights, Windows error 5.
// Faults: "RegOpenKey", "RegQueryValue", "RegSetValue".
Result<std::unique_ptr<MachineEnvironmentKey>> OpenEmulatedMachineEnvironment(
    const std::filesystem::path& root, uint32_t access);
// Counts a broadcast in the machine file. Fault: "Broadcast".
Status BroadcastEmulatedEnvironmentChanged(const std::filesystem::path& root);

// ---- the systemd link ----

std::filesystem::path PathLink(const std::filesystem::path& root);
// Makes the link to binary where nothing is; a link to binary already there is success; any
// other file there fails and stays as it is.
Status EnsurePathLink(const std::filesystem::path& root, const std::filesystem::path& binary);
// Removes the link only while it points at binary.
Status RemovePathLink(const std::filesystem::path& root, const std::filesystem::path& binary);

}  // namespace velto::platform
