// The backend client's built-in key, as a named setting. The backend seals node connect data and
// the domain directory under it, so a build that talks to a given backend must use that
// backend's value; what it opens is still outside input and is checked as such.
#pragma once

#include <string_view>

// Overridden by the CMake cache variable of the same name.
#ifndef VELTO_NODE_DATA_KEY
#define VELTO_NODE_DATA_KEY "6b3f0e9a2c71d85f40a6e2b91c3d7f58"
#endif

namespace velto::apiutil {

// The 16-byte AES key of DecryptNodeConnectData, as hexadecimal.
inline constexpr std::string_view kNodeDataKeyHex = VELTO_NODE_DATA_KEY;
static_assert(kNodeDataKeyHex.size() == 32, "the node data key is 16 bytes");

}  // namespace velto::apiutil
