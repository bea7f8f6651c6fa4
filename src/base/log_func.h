// The one shape of the log callback that a library is handed by its owner: the level word
// ("DEBUG", "INFO", "WARN", "ERROR") and the message. An empty function discards the line unless
// the library's own header says otherwise.
#pragma once

#include <functional>
#include <string_view>

namespace velto {

using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

}  // namespace velto
