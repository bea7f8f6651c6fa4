// Opening of the backend's sealed payloads: the node-connect reply's "data" and the domain
// directory's "data". The form is the backend's and cannot change here: standard base64 of
// AES-128 in ECB mode over the payload padded by PKCS#7. ECB leaks repeated blocks and the seal
// carries no authentication, so the opened bytes are untrusted input to be parsed strictly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::apiutil {

// Opens text under the configured key (settings.h). White space around the text is ignored. The
// opened bytes are the caller's to wipe; nothing here quotes them in an error.
Result<std::string> DecryptNodeConnectData(std::string_view text);
// The same under an explicit 16-byte key.
Result<std::string> DecryptNodeConnectDataWithKey(std::string_view text,
                                                  std::span<const uint8_t> key);

// The data without its PKCS#7 padding; the messages give lengths and positions, never content.
Result<std::span<const uint8_t>> trimPKCS7(std::span<const uint8_t> data, size_t block_size);

}  // namespace velto::apiutil
