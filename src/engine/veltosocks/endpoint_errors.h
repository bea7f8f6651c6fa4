// Errors of the endpoint configuration that other layers recognise by identity. Header-only, so
// that the profile store can test for them without linking the tunnel client.
#pragma once

#include "base/error.h"

namespace velto::veltosocks {

inline const Error ErrV36Auth =
    Error::Sentinel("Veltosocks v36 requires a non-zero auth_uid and a 24-byte auth_key");

}  // namespace velto::veltosocks
