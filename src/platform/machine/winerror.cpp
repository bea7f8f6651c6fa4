#include "platform/machine/winerror.h"

#include "base/format.h"

namespace velto::platform {

namespace {
const char* Text(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return "the system cannot find the file specified";
    case kErrorAccessDenied:
      return "access is denied";
    case kErrorSharingViolation:
      return "the file is in use by another process";
    case kErrorInvalidParameter:
      return "the parameter is incorrect";
    case kErrorInvalidServiceControl:
      return "the requested control is not valid for this service";
    case kErrorServiceAlreadyRunning:
      return "an instance of the service is already running";
    case kErrorServiceDoesNotExist:
      return "the specified service does not exist";
    case kErrorServiceCannotAcceptCtrl:
      return "the service cannot accept control messages now";
    case kErrorServiceNotActive:
      return "the service has not been started";
    case kErrorServiceMarkedForDelete:
      return "the service has been marked for deletion";
    case kErrorElementNotFound:
      return "element not found";
    case kErrorNoSuchGroup:
      return "the specified group does not exist";
    case kErrorNotFound:
      return "element not found";
    default:
      return "windows error";
  }
}
}  // namespace

std::string WindowsError::Error() const {
  return Sprintf("%s (Windows error %d)", Text(code), code);
}

Error WinErr(uint32_t code) { return Error::Typed(WindowsError{code}); }

bool IsWinErr(const Error& err, uint32_t code) {
  const WindowsError* w = errors::As<WindowsError>(err);
  // As finds the first payload; a chain holds at most one Windows code in practice.
  return w != nullptr && w->code == code;
}

}  // namespace velto::platform
