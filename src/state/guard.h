// The guard that keeps a lost or emptied state file from being replaced by a fresh default state
// while the profile payload files it recorded are still on disk.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace velto::state {

inline const Error ErrProfilePayloadsWithoutState = Error::Sentinel(
    "profile payloads exist but state.json is missing or empty; restore the state before starting "
    "Velto");

// Whether a bare file name is one of the profile store's payload files or their temporary files.
bool IsProfilePayloadFileName(std::string_view name);

// Passes when the state file has content or the profiles directory holds no payload file; fails
// with ErrProfilePayloadsWithoutState (joined with the listing error when the directory cannot be
// listed), or with the state file's status error. Changes nothing on disk and takes no lock.
Status guardMissingProfileState(const config::Paths& paths);

}  // namespace velto::state
