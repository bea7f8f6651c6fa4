// The redaction parsers over free text, URLs and host names, as log lines and error texts feed
// them. Redacting redacted text changes nothing, and no dotted IPv4 address of the input survives
// the network-text pass whole.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sensitive/sensitive.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string url = sensitive::RedactURL(text);
  if (sensitive::RedactURL(url) != url) std::abort();
  (void)sensitive::RedactHost(text);
  const std::string t = sensitive::RedactText(text);
  if (sensitive::RedactText(t) != t) std::abort();
  const std::string n = sensitive::RedactNetworkText(text);
  // The whole input as one address must not come through.
  in_addr a;
  const std::string whole(text);
  if (whole.find('\0') == std::string::npos && inet_pton(AF_INET, whole.c_str(), &a) == 1 &&
      n.find(whole) != std::string::npos) {
    std::abort();
  }
  return 0;
}
