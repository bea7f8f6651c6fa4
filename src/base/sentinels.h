// The system's shared sentinel errors: fixed texts that cross layers. The control server maps
// them to HTTP statuses and its client maps them back, the stores return them, and the profile
// store recognises the tunnel client's refusal of a v36 endpoint. Every layer tests them by
// identity (errors::Is), never by text, so each has one value in the program and lives here, at
// the bottom, where any library can reach it without depending on the one that returns it.
#pragma once

#include "base/error.h"

namespace velto {

inline const Error ErrInvalidInput = Error::Sentinel("velto invalid input");
inline const Error ErrNotFound = Error::Sentinel("velto resource not found");
inline const Error ErrAuthentication = Error::Sentinel("velto authentication error");
// The same refusal for a caller who is admitted but may not change another user's session: the
// API answers it with 403, where ErrAuthentication's 401 would ask the caller to log in.
inline const Error ErrSessionOwnerRequired = Error::Sentinel("velto authentication error");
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

// The tunnel client refuses a v36 endpoint without credentials with this; the profile store
// reports it as invalid input when it checks a profile.
inline const Error ErrV36Auth =
    Error::Sentinel("Veltosocks v36 requires a non-zero auth_uid and a 24-byte auth_key");

}  // namespace velto
