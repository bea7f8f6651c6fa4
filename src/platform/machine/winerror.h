// Windows error codes as error values. The service, task and environment layers speak in these
// codes whichever backend serves them, so the installation steps above test one set of codes
// ("the service does not exist" is 1060 on the emulation and on systemd alike).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velto::platform {

inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorElementNotFound = 1168;
inline constexpr uint32_t kErrorNoSuchGroup = 1319;
inline constexpr uint32_t kErrorNotFound = 4312;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;

// The typed payload: found with errors::As<WindowsError>.
struct WindowsError {
  uint32_t code = 0;
  std::string Error() const;
};

// An error carrying `code`.
Error WinErr(uint32_t code);
// True when err is, or wraps anywhere in its chain, a WindowsError with `code` (a joined error
// may carry several codes).
bool IsWinErr(const Error& err, uint32_t code);

}  // namespace velto::platform
