// The system's sentinel errors: fixed texts that the control server maps to HTTP statuses and the
// control client maps back, and that every layer tests by identity (errors::Is), never by text.
#pragma once

#include "base/error.h"
#include "config/errors.h"

namespace velto {

// The local store returns these three already; one value of each exists in the program.
using config::ErrAuthentication;
using config::ErrInvalidInput;
using config::ErrNotFound;

inline const Error ErrDaemonUnavailable = Error::Sentinel("velto daemon unavailable");
inline const Error ErrRateLimited = Error::Sentinel("velto request rate limited");
inline const Error ErrFavoriteLimitReached = Error::Sentinel("velto favorite limit reached");
inline const Error ErrSafetyInvariant = Error::Sentinel("velto safety invariant failed");
inline const Error ErrUpdateRequired = Error::Sentinel("velto update required");
inline const Error ErrControlVersionMismatch = Error::Sentinel("velto control version mismatch");
inline const Error ErrControlRouteNotImplemented =
    Error::Sentinel("velto control route not implemented");
inline const Error ErrControlDaemonAlreadyRunning =
    Error::Sentinel("velto control daemon already running");

}  // namespace velto
