// Protocol constants of the legacy codecs that both ends must agree on.
#pragma once

#include <string_view>

// The HKDF info text of the per-salt sub-keys (exactly 9 ASCII bytes). A build for a service
// that uses another label sets VELTO_LEGACY_SUBKEY_LABEL (CMake cache variable of the same name);
// the test node is given this value on its command line, so both ends always match.
#ifndef VELTO_LEGACY_SUBKEY_LABEL
#define VELTO_LEGACY_SUBKEY_LABEL "ss-subkey"
#endif

namespace velto::cipher {

inline constexpr std::string_view kSubkeyLabel = VELTO_LEGACY_SUBKEY_LABEL;
static_assert(kSubkeyLabel.size() == 9, "the sub-key label is 9 bytes");

}  // namespace velto::cipher
