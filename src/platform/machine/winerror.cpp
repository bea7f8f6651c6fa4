/*
 * Turns Windows error codes into typed errors with readable text and recognises them again inside
 * an error chain. WinErr wraps the code as a payload, and IsWinErr searches for that payload, so
 * matching depends on the number and never on the message.
 */
#include "platform/machine/winerror.h"

#include "base/format.h"

namespace velto::platform {

namespace {
// Returns string literals, so the pointers stay valid for the whole run. Codes without an entry
// share one generic text.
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
      return "the object identifier does not represent a valid object";
    case kErrorObjectAlreadyExists:
      return "the object already exists";
    default:
      return "windows error";
  }
}
}  // namespace

// The number is printed as well, which keeps unlisted codes distinguishable: 12345 reads "windows
// error (Windows error 12345)".
std::string WindowsError::Error() const {
  return Sprintf("%s (Windows error %d)", Text(code), code);
}

Error WinErr(uint32_t code) { return Error::Typed(WindowsError{code}); }

bool IsWinErr(const Error& err, uint32_t code) {
  // Every payload of the chain counts, not only the first that As would find.
  return errors::detail::Walk(err, &code, [](const Error& e, const void* ctx) {
    const std::any* p = e.Payload();
    // The pointer form of any_cast gives null for a payload of another type instead of throwing,
    // so the walk simply moves on.
    const WindowsError* w = p != nullptr ? std::any_cast<WindowsError>(p) : nullptr;
    return w != nullptr && w->code == *static_cast<const uint32_t*>(ctx);
  });
}

}  // namespace velto::platform
