// The shared error values that the control server maps to HTTP statuses and its client maps back.
// They live here, at the bottom of the local store's libraries, because the stores already return
// them; callers test them by identity through any wrapping.
#pragma once

#include "base/error.h"

namespace velto::config {

inline const Error ErrInvalidInput = Error::Sentinel("velto invalid input");
inline const Error ErrNotFound = Error::Sentinel("velto resource not found");
inline const Error ErrAuthentication = Error::Sentinel("velto authentication error");

}  // namespace velto::config
