// Status fields computed from the persistent state alone.
#pragma once

#include <string>

#include "state/persistent_state.h"

namespace velto::control {

// The custom base URL in full when set, else the redacted automatic one.
std::string statusAPIBaseURL(const state::PersistentState& st);

}  // namespace velto::control
