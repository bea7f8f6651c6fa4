// The backend client's built-in values and base-URL normalisation that the local store and the
// start-up use before any backend client exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::defaults {

// Trimmed of white space, then of double quotes at both ends, then of trailing "/".
std::string normalizeBaseURL(std::string_view text);
// Whether the text, lower-cased, begins with "http://" or "https://".
bool hasHTTPOrHTTPSScheme(std::string_view text);
// normalizeBaseURL, then "https://" (or "https:" before "//") in front of a text without a scheme.
std::string NormalizeAPIBaseURL(std::string_view text);

// The 17 built-in base URLs: the two primary ones, then the fifteen fallback ones, as stored.
std::vector<std::string> DefaultAPIBaseURLs();
// The built-in base URLs in their two groups, opened.
struct BuiltinAPIBaseURLs {
  std::vector<std::string> primary;
  std::vector<std::string> fallback;
};
BuiltinAPIBaseURLs decodeBuiltinAPIBaseURLs();

// The host of the ACL file endpoint, from which the built-in split lists are downloaded.
inline constexpr std::string_view kACLFilesHost = "acl.veltovpn.com";

// Opens the scrambled address of the API domain directory; fails with "invalid obfuscated API base
// URL" when the built-in text cannot be opened (a fault of the build).
Result<std::string> defaultAPIDomainsCDNURL();

}  // namespace velto::defaults
