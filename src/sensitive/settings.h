// The built-in keys of this package, each one named setting. Every build that must read state files
// or built-in strings written by another build has to use the same values: a different seal label
// silently empties the sealed state fields on the next load (the fixture test in
// tests/sensitive guards the default).
#pragma once

#include <string_view>

// Overridden by the CMake cache variables of the same names.
#ifndef VELTO_STATE_SEAL_LABEL
#define VELTO_STATE_SEAL_LABEL "velto state seal v1: keep service endpoints hidden"
#endif
#ifndef VELTO_STATIC_STRING_KEY
#define VELTO_STATIC_STRING_KEY "5f1e9c3ab2d74068e1c5a97b3d20f486"
#endif

namespace velto::sensitive {

// The state seal key is the SHA-256 digest of this label.
inline constexpr std::string_view kStateSealLabel = VELTO_STATE_SEAL_LABEL;
static_assert(kStateSealLabel.size() == 50, "the seal label is 50 characters");

// The 16-byte key table of OpenStaticString, as hexadecimal.
inline constexpr std::string_view kStaticStringKeyHex = VELTO_STATIC_STRING_KEY;
static_assert(kStaticStringKeyHex.size() == 32, "the static-string key is 16 bytes");

}  // namespace velto::sensitive
