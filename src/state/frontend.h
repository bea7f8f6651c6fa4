// The local SOCKS5 front end that profiles and node configurations are built against: the
// address of the first configured listener of scheme "socks5".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "state/persistent_state.h"

namespace velto::state {

// Host and port of the first listener whose trimmed scheme is "socks5" (any letter case); an
// empty list stands for DefaultListeners(). Errors: "parse socks5 listener address %q: %w",
// "parse socks5 listener port %q: %w", and "%w: no local socks5 listener is configured"
// (ErrInvalidInput).
Result<std::pair<std::string, int>> defaultSOCKS5Frontend(const std::vector<Listener>& stored);

}  // namespace velto::state
