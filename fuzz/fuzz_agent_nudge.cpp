// The per-user agent's nudge line, as one read of at most kLineBytes from its socket: a reason
// comes back only after a first word "reconcile_now", and it is one word of the line (or the
// default), never empty and never holding a blank.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sysproxy/agent.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > sysproxy::windowsSystemProxyUserAgentPipe::kLineBytes) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> reason = sysproxy::parseUserAgentNudge(line);
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t start = line.find_first_not_of(kBlanks);
  const std::string_view first =
      start == std::string_view::npos
          ? std::string_view()
          : line.substr(start, line.find_first_of(kBlanks, start) - start);
  if (reason.has_value() != (first == "reconcile_now")) std::abort();
  if (!reason) return 0;
  if (reason->empty() || reason->find_first_of(kBlanks) != std::string::npos) std::abort();
  if (*reason != "agent-pipe" && line.find(*reason, start + first.size()) == std::string::npos) {
    std::abort();
  }
  return 0;
}
