// What must not leave the machine in the clear: redaction of the service's addresses in log and
// status text, sealing of the state fields that tell where the service is reached, and the opener
// of the program's scrambled built-in strings.
//
// Every function is stateless apart from keys and patterns made once on first use, and may run on
// any thread at the same time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::sensitive {

// ---- redaction ----

// A URL as its scheme (or "url") and "://host#" with the token of its host name, as written;
// path, query, user information and port are dropped. Text that is no URL with a host gives
// "value#" and the token of the trimmed text. Already redacted text is returned unchanged.
std::string RedactURL(std::string_view text);
// A host or address, with or without a port (the port is dropped): "ip#" and the token of the
// address's canonical text, or "host#" and the token of the lower-cased name.
std::string RedactHost(std::string_view text);
// Every http(s) URL in the text redacted with RedactURL; the rest unchanged.
std::string RedactText(std::string_view text);
// URLs, host-and-port pairs and bare IP addresses in free text redacted.
std::string RedactNetworkText(std::string_view text);

// The first 12 lower-case hex digits of the SHA-256 digest of the text.
std::string stableToken(std::string_view text);

// ---- sealing ----

// The text every sealed value begins with.
inline constexpr std::string_view kSealPrefix = "velto-seal-v1:";

// Seals the trimmed value with AES-256-GCM under the state seal key, binding it to `label`. A
// blank value gives an empty text.
Result<std::string> SealString(std::string_view value, std::string_view label);
// Opens a sealed text made with the same label; a blank input gives an empty text.
Result<std::string> OpenString(std::string_view sealed, std::string_view label);

// ---- built-in strings ----

// Opens a built-in text kept scrambled: hexadecimal, each byte combined by exclusive or with the
// 16-byte key table.
Result<std::string> OpenStaticString(std::string_view scrambled);

}  // namespace velto::sensitive
