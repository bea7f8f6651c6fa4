// UTF-8 and UTF-16 for the system's wide strings; invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace velto::platform::sysproxy {

std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

}  // namespace velto::platform::sysproxy
