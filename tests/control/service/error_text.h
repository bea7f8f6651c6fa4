// Shared by the service's tests: an error's text, or "ok" for none, so tables compare one string.
#pragma once

#include <string>

#include "base/error.h"

namespace velto::control {

inline std::string Msg(const Error& e) { return e ? e.Message() : "ok"; }

}  // namespace velto::control
