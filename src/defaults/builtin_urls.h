// The backend's built-in addresses, scrambled with the static-string key (sensitive/settings.h).
// They are deployment configuration: a build for another service replaces these texts (and
// makes them again whenever the static-string key changes; tests/defaults checks they open).
#pragma once

#include <array>
#include <string_view>

namespace velto::defaults {

// The two primary base URLs, tried first.
inline constexpr std::array<std::string_view, 2> kPrimaryAPIBaseURLs = {
    "376ae84ac1ed6f4780b5c0554b4598f23030f942d3ba300484",
    "376ae84ac1ed6f4780b5c049135691ea2b71b25fcab62d188da0",
};

// The fifteen fallback base URLs.
inline constexpr std::array<std::string_view, 15> kFallbackAPIBaseURLs = {
    "376ae84ac1ed6f4787a7994a135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a79949135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a79948135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7994f135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7994e135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7994d135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7994c135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a79943135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a79942135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7984b135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7984a135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a79849135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a79848135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7984f135691ea2b71b25fcab62d188da0",
    "376ae84ac1ed6f4787a7984e135691ea2b71b25fcab62d188da0",
};

// The service's API domain directory.
inline constexpr std::string_view kAPIDomainsCDNURL =
    "376ae84ac1ed6f4782a1c7554b4598f23030f942d3ba300484eac80b540d90e9327ff554c1f92a1b8eab";

}  // namespace velto::defaults
