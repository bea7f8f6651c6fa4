// The doctor's Wintun rows ("wintun_dll", "wintun_adapter", "wintun_driver",
// "wintun_last_failure"): rendered from a plain snapshot of the DLL, the adapters, the driver
// service and the last recorded failure. Only a Windows daemon has these facts; the readers that
// gather them there are the Windows platform's, so this build renders supplied snapshots only and
// the report asks for the rows on the platform word "windows" alone. Pure: any thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/time.h"
#include "state/daemon_status.h"

namespace velto::diag {

struct wintunDLLSnapshot {
  std::string path;        // "wintun.dll" beside the running executable
  std::string loadedPath;  // the module loaded in this process; empty when none
  std::string arch;        // from the PE machine field (wintunPEArchitecture)
  std::string expectedArch = "amd64";
  std::string fileVersion;  // "%d.%d.%d.%d" or "unknown"
  bool missing = false;
  bool embeddedMatch = false;
  std::string queryError;  // the failed step's query error text
  bool invalid = false;    // not a PE image
};

struct wintunAdapterSnapshot {
  bool present = false;
  bool started = false;
  uint32_t problem = 0;
  std::string driverVersion;
  std::string queryError;
};

// The packet runtime's record of its last failure to open an adapter.
struct wintunFailureRecord {
  std::string Stage;  // empty when nothing was recorded
  Time At;
  uint32_t Win32Code = 0;
  Time RecoveredAt;
};

struct windowsWintunSnapshot {
  wintunDLLSnapshot dll;
  std::vector<wintunAdapterSnapshot> adapters;
  std::string adaptersQueryError;
  std::string driverState;  // "running", "stopped", "not_installed" or "pending(%d)"
  std::string driverQueryError;
  wintunFailureRecord lastFailure;
};

struct DoctorOptions {
  // The platform word; empty: this build's own (config::platformName, "linux" here).
  std::string Platform;
  // The process the report is built in: the rows are measured only inside the running daemon.
  int64_t ProcessID = static_cast<int64_t>(::getpid());
  // Reads the snapshot inside the daemon; absent: every query reports itself unavailable.
  std::function<windowsWintunSnapshot()> ReadWintunSnapshot;
};

// Four "info" rows "state=unknown; query requires the connected daemon".
std::vector<state::DoctorCheck> wintunPlaceholderChecks();
// Measured when the status is of the running daemon that is this process, else placeholders.
std::vector<state::DoctorCheck> windowsWintunChecks(const state::DaemonStatus& status,
                                                    const DoctorOptions& opts);
std::vector<state::DoctorCheck> wintunChecksFromSnapshot(const state::DaemonStatus& status,
                                                         const windowsWintunSnapshot& snapshot);
// A packet tunnel of ours runs (or should): kind "veltovpn" or "wireguard" and state
// "connected", "degraded" or "reconfiguring".
bool wintunExpected(const state::DaemonStatus& status);

// "query=%s win32_code=%d win32_hex=0x%08X" for a Windows error number other than 0, else
// "query=%s error=unavailable".
std::string wintunQueryError(std::string_view query, uint32_t win32_code);
inline constexpr std::string_view kWintunInvalidImage = "query=pe error=invalid_image";
// The DLL's image checks of the snapshot: `arch` from the machine field, or `invalid` with the
// query error kWintunInvalidImage when the bytes are no PE image.
void inspectWintunImage(std::span<const uint8_t> image, wintunDLLSnapshot& dll);

}  // namespace velto::diag
