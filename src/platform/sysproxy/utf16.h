// Internal to velto_platform_sysproxy (and its tests and fuzz targets): UTF-8 and UTF-16 for the
// system's wide strings (invalid input becomes U+FFFD), and the desktop backend's reading of a
// proxy server string.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::platform::sysproxy {

std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

// "http=h:p;https=h:p;socks=h:p" (a bare "h:p" is http; an IPv6 host may be in brackets) into
// the hosts and ports of the http, https and socks slots; a slot not named is left as it was.
// Errors name an unknown entry, an entry without a port, or a port outside 1..65535.
Status parseDesktopProxyServer(const std::string& server, std::string hosts[3], int ports[3]);

}  // namespace velto::platform::sysproxy
